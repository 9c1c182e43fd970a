/*
 * Makes the staging copy from a disk image. It attaches the download as a recorded volume under a
 * watchdog, finds and validates the application in it, and runs the copy tool into the reserved
 * staging place. When the installed application has a less privileged owner, the copy is written
 * through a handover folder's passed descriptor and handed to that owner only after it succeeds.
 * Each step runs inside observePhase, so the observer sees attach, find, validateImage and copy,
 * and the destructor adds detach.
 */
#include "TamblorUpdater/ImageStagingSource.h"

#include <chrono>
#include <string>

#include "TamblorUpdater/HiddenItems.h"
#include "TamblorUpdater/InstallerError.h"
#include "TamblorUpdater/ScopeGuard.h"
#include "TamblorUpdater/Subprocess.h"
#include "TamblorUpdater/ToolDeadlines.h"
#include "TamblorUpdater/Verification.h"
#include "platform/HandoverFolder.h"
#include "platform/InstalledLayout.h"

namespace TamblorUpdater {

namespace {

// The step name labels the copy tool's deadline, and the limit comes from toolDeadlines().copy.
ToolDeadline copyDeadline() {
  return {.step = "copying the new app", .limit = toolDeadlines().copy};
}

}  // namespace

ImageStagingSource::~ImageStagingSource() {
  // The watchdog is dropped before the detach. The detach's failure is swallowed because a
  // destructor must not throw.
  watchdog_.reset();
  if (volume_) {
    observePhase(observer_, UpdatePhase::detach,
                 [&] { ignoringFailure([&] { volume_->detach(); }); });
  }
}

void ImageStagingSource::makeCopy(const StagingContext& context) {
  const InstallPlan& plan = context.plan;
  // The observer is kept so the destructor can report the detach phase.
  observer_ = context.observer;
  observePhase(observer_, UpdatePhase::attach, [&] {
    // The watchdog watches the mount point through the download's descriptor, with the
    // volumeAnswer limit.
    volume_.emplace(context.lock.record, context.download);
    watchdog_.emplace(volume_->mounted().mountPoint, context.download.descriptor(),
                      toolDeadlines().volumeAnswer);
  });
  // Whatever a reader of a volume that stopped answering met, the image failed its gate.
  try {
    const std::filesystem::path candidate = observePhase(observer_, UpdatePhase::find, [&] {
      return findApplication(volume_->mounted().mountPoint, plan.expectedBundleIdentifier);
    });
    observePhase(observer_, UpdatePhase::validateImage, [&] {
      validateApplication(candidate, plan.expectedBundleIdentifier, plan.expectedTeamIdentifier,
                          plan.expectedVersion, plan.expectedBuild);
    });

    // The staging place is reserved only after the candidate has passed the gate.
    const StagingPlace place = context.reserve();
    const std::string stagingName = place.staging.filename().string();
    const std::filesystem::path folder = context.target.parent_path();
    // Another user's application gets a copy of its owner's, made where that user, who
    // may change the names of the folder, cannot reach it until it is theirs.
    std::optional<platform::HandoverFolder> handover;
    if (place.owner) {
      const std::string handoverName = handoverNameOf(place.token);
      // The name is recorded before the folder exists. If recording raises, no folder is made.
      recordHiddenItem(context.lock, handoverName);
      handover.emplace(folder, handoverName);
    }
    const ProcessResult copy = observePhase(observer_, UpdatePhase::copy, [&] {
      // With a handover folder, the tool writes to the passed descriptor's path plus the staging
      // name. Otherwise it writes straight to the staging path.
      ProcessResult copied =
          handover ? run(platform::installedLayout().copyTool,
                         {candidate.string(), platform::passedDescriptorPath() + "/" + stagingName},
                         {.passedDescriptor = handover->descriptor()}, copyDeadline())
                   : run(platform::installedLayout().copyTool,
                         {candidate.string(), place.staging.string()}, {}, copyDeadline());
      passOnToolExhaustion(copied, "ditto failed.");
      return copied;
    });
    if (copy.status != 0) {
      std::string message = messageFromOutput(copy.standardError, "ditto failed.");
      if (handover) {
        // The tool names the copy as it was handed the folder.
        const std::string given = platform::passedDescriptorPath() + "/";
        const std::string handedFolder = (folder / handoverNameOf(place.token)).string();
        // Each "D/" (given) becomes "F/" (handedFolder). The search resumes past the inserted
        // text, handedFolder.size() + 1 characters on, so the inserted path is never rewritten
        // again.
        for (std::size_t at = 0; (at = message.find(given, at)) != std::string::npos;
             at += handedFolder.size() + 1) {
          message.replace(at, given.size(), handedFolder + "/");
        }
      }
      throw InstallerError::installationFailed(message);
    }
    // Ownership passes only after a successful copy.
    if (handover) handover->handOver(stagingName, *place.owner);
  } catch (...) {
    // If the watchdog took the volume down, any failure above is reported as invalidDiskImage
    // instead.
    if (watchdog_ && watchdog_->tookDown()) {
      throw InstallerError::invalidDiskImage("the mounted image did not answer for " +
                                             std::to_string(toolDeadlines().volumeAnswer.count()) +
                                             " seconds.");
    }
    throw;
  }
  // This reset runs on the success path only. On failure the destructor resets the watchdog.
  watchdog_.reset();  // the volume is read no more
}

}  // namespace TamblorUpdater
