#include "TamblorUpdater/StagedUpdate.h"

#include <exception>
#include <optional>

#include "TamblorUpdater/DeltaStagingSource.h"
#include "TamblorUpdater/HiddenItems.h"
#include "TamblorUpdater/ImageStagingSource.h"
#include "TamblorUpdater/InstallerError.h"
#include "TamblorUpdater/PlanLocations.h"
#include "TamblorUpdater/RecordedVolumes.h"
#include "TamblorUpdater/ScopeGuard.h"
#include "TamblorUpdater/StagingSource.h"
#include "TamblorUpdater/Verification.h"
#include "platform/FileManager.h"
#include "platform/ReadOnlyFile.h"
#include "platform/SideBySide.h"
#include "platform/Uuid.h"

namespace TamblorUpdater {

struct StagedUpdate::Resources {
  UpdateObserver* observer = nullptr;
  std::filesystem::path target;
  std::string token;
  // Opened once, so that the bytes the source reads are the bytes hashed, whatever
  // becomes of the image's name meanwhile.
  std::optional<platform::ReadOnlyFile> imageFile;
  std::unique_ptr<StagingSource> source;
  std::filesystem::path staging;
  // Recorded before their gates, when the file system gives that proof: the installed
  // application only while it still runs, the staging copy before it is validated.
  std::optional<platform::TreeSnapshot> installedSnapshot;
  std::optional<platform::TreeSnapshot> stagingSnapshot;
  // Who removes the staging copy (InstallationLock::owner).
  platform::UserFiles* owner = nullptr;
  // Until the swap has made the staging copy the installed application, or left the
  // previous one under its name.
  bool stagingOwned = false;

  Resources() = default;
  Resources(const Resources&) = delete;
  Resources& operator=(const Resources&) = delete;
  // The later acquired first: the staging copy, then what the source holds.
  ~Resources() {
    if (stagingOwned) {
      ignoringFailure([&] { owner ? owner->removeItem(staging) : platform::removeItem(staging); });
    }
    source.reset();
  }
};

StagedUpdate::StagedUpdate(std::unique_ptr<Resources> resources)
    : resources_(std::move(resources)) {}
StagedUpdate::~StagedUpdate() = default;
StagedUpdate::StagedUpdate(StagedUpdate&&) noexcept = default;
StagedUpdate& StagedUpdate::operator=(StagedUpdate&&) noexcept = default;

const std::filesystem::path& StagedUpdate::target() const { return resources_->target; }
const std::filesystem::path& StagedUpdate::staging() const { return resources_->staging; }
const std::string& StagedUpdate::token() const { return resources_->token; }
UpdateObserver* StagedUpdate::observer() const { return resources_->observer; }
const platform::TreeSnapshot* StagedUpdate::stagingRecord() const {
  return resources_->stagingSnapshot ? &*resources_->stagingSnapshot : nullptr;
}
void StagedUpdate::disownStaging() noexcept { resources_->stagingOwned = false; }

StagedUpdate prepareStaged(const InstallPlan& plan, InstallationLock& lock, platform::UserFiles& as,
                           std::optional<platform::ReadOnlyFile> download, UpdateObserver* observer,
                           std::stop_token stop, bool appRuns) {
  const std::filesystem::path installed = checkedTarget(plan);
  if (installed != lock.target) throw InstallerError::invalidArguments();
  const std::filesystem::path image = downloadLocation(plan);
  const auto stopIfAsked = [&] {
    if (stop.stop_requested()) throw stoppedUpdate();
  };
  auto staged = std::make_unique<StagedUpdate::Resources>();
  staged->observer = observer;
  staged->target = installed;
  const std::filesystem::path& target = staged->target;
  // The image's checksum and the installed application's validation read different
  // files: they run side by side, and their failures are reported in the gates' order.
  std::string digest;
  std::exception_ptr checksumFailure;
  std::exception_ptr installedFailure;
  const auto checksum = [&] {
    try {
      digest = observePhase(observer, UpdatePhase::checksum, [&] {
        // Opened by the plan's user, who may not borrow root's reach.
        if (download) {
          staged->imageFile.emplace(std::move(*download));
          // Whoever read it before (the wait's own check) left it anywhere.
          staged->imageFile->rewind();
        } else {
          staged->imageFile.emplace(as.openForReading(image));
        }
        return sha256(*staged->imageFile);
      });
    } catch (...) {
      checksumFailure = std::current_exception();
    }
  };
  platform::runSideBySide(checksum, [&] {
    try {
      observePhase(observer, UpdatePhase::validateInstalled, [&] {
        // What the application may still change is recorded before it is validated.
        if (appRuns) staged->installedSnapshot = platform::TreeSnapshot::take(target);
        validateApplication(target, plan.expectedBundleIdentifier, plan.expectedTeamIdentifier);
      });
    } catch (...) {
      installedFailure = std::current_exception();
    }
  });
  if (checksumFailure) std::rethrow_exception(checksumFailure);
  if (digest != expectedImageDigest(plan)) throw InstallerError::checksumMismatch();
  // What stopped runs of this installation left mounted goes: under the installation's
  // lock, no live run is using it. Only once the image passed its gate: a run for any
  // other image is nobody's update of this installation.
  detachRecordedVolumes(lock.record);
  if (installedFailure) std::rethrow_exception(installedFailure);
  stopIfAsked();

  if (plan.deltaPath) {
    staged->source = std::make_unique<DeltaStagingSource>();
  } else {
    staged->source = std::make_unique<ImageStagingSource>();
  }
  staged->source->makeCopy(
      StagingContext{.plan = plan,
                     .lock = lock,
                     .target = target,
                     .as = as,
                     .observer = observer,
                     .stop = stop,
                     .download = *staged->imageFile,
                     .reserve = [&] {
                       stopIfAsked();
                       staged->token = platform::randomUuidString();
                       const std::string stagingName = stagingNameOf(staged->token);
                       recordHiddenItem(lock, stagingName);
                       recordHiddenItem(lock, backupNameOf(staged->token));
                       staged->staging = target.parent_path() / stagingName;
                       staged->stagingOwned = true;
                       StagingPlace place{.staging = staged->staging,
                                          .token = staged->token,
                                          .owner = lessPrivilegedOwner(target)};
                       if (place.owner) {
                         // The run's rules leave no other user's application to a run with more
                         // privilege.
                         lock.owner = &as;
                         staged->owner = &as;
                       }
                       return place;
                     }});
  stopIfAsked();
  observePhase(observer, UpdatePhase::validateCopy, [&] {
    // While the app runs, recorded and flushed before it is validated: the swap at the
    // quit then flushes nothing, and the gate after it need not read the copy again. After
    // the quit the flush goes beside the validation instead, which costs the downtime
    // less than the gate it saves.
    if (appRuns) staged->stagingSnapshot = platform::TreeSnapshot::take(staged->staging);
    const auto validateCopy = [&] {
      validateApplication(staged->staging, plan.expectedBundleIdentifier,
                          plan.expectedTeamIdentifier, plan.expectedVersion, plan.expectedBuild);
    };
    if (staged->stagingSnapshot) {
      validateCopy();
    } else {
      // Otherwise flushed beside the validation rather than in the swap, in the downtime; a
      // failure shows again there.
      platform::runSideBySide(
          [&] { ignoringFailure([&] { platform::flushFileSystemOf(staged->staging); }); },
          validateCopy);
    }
  });
  return StagedUpdate(std::move(staged));
}

StagedUpdate prepare(const InstallPlan& plan, InstallationLock& lock, platform::UserFiles& as,
                     UpdateObserver* observer) {
  return prepareStaged(plan, lock, as, std::nullopt, observer, {}, false);
}

StagedUpdate prepare(const InstallPlan& plan, InstallationLock& lock, platform::UserFiles& as,
                     platform::ReadOnlyFile download, UpdateObserver* observer) {
  return prepareStaged(plan, lock, as, std::move(download), observer, {}, false);
}

StagedUpdate prepareWhileAppRuns(const InstallPlan& plan, InstallationLock& lock,
                                 platform::UserFiles& as, UpdateObserver* observer,
                                 std::stop_token stop) {
  return prepareStaged(plan, lock, as, std::nullopt, observer, std::move(stop), true);
}

void recheck(const StagedUpdate& staged, const InstallPlan& plan) {
  const StagedUpdate::Resources& resources = *staged.resources_;
  observePhase(resources.observer, UpdatePhase::recheck, [&] {
    if (checkedTarget(plan) != resources.target) throw InstallerError::invalidArguments();
    if (resources.installedSnapshot) {
      revalidateApplication(*resources.installedSnapshot, resources.target,
                            plan.expectedBundleIdentifier, plan.expectedTeamIdentifier);
    } else {
      validateApplication(resources.target, plan.expectedBundleIdentifier,
                          plan.expectedTeamIdentifier);
    }
  });
}

}  // namespace TamblorUpdater
