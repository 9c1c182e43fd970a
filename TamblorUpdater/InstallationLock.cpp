#include "TamblorUpdater/InstallationLock.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "TamblorUpdater/HiddenItems.h"
#include "TamblorUpdater/PlanLocations.h"
#include "TamblorUpdater/ScopeGuard.h"
#include "TamblorUpdater/UpdateObserver.h"
#include "TamblorUpdater/Verification.h"
#include "formats/BuildNumber.h"
#include "platform/FileManager.h"
#include "platform/RecordFile.h"
#include "platform/Users.h"

namespace TamblorUpdater {

namespace {

constexpr std::chrono::milliseconds kLockPollInterval{200};
// The record's entry of the holder's build.
constexpr std::string_view kHolderBuild = "update-build";

// The slot of the plan's image among the waiting marks: FNV-1a of its checksum, as the
// checksum gate compares it.
std::uint32_t waitingSlot(const InstallPlan& plan) {
  std::uint32_t hash = 2166136261u;
  for (const char c : expectedImageDigest(plan)) {
    hash = (hash ^ static_cast<unsigned char>(c)) * 16777619u;
  }
  return hash;
}

// Noted once the installation is held, so that those who wait can tell a newer update.
void noteHolderBuild(InstallationRecord& record, const InstallPlan& plan) {
  ignoringFailure([&] {
    const std::vector<std::string> noted = record.values(kHolderBuild);
    if (noted == std::vector<std::string>{plan.expectedBuild}) return;
    record.forget(kHolderBuild, noted);
    record.add(kHolderBuild, plan.expectedBuild);
  });
}

// Whether the plan's build is newer than the one its holder noted; false when either is
// no build number, or the holder noted none.
bool newerThanHolder(const InstallPlan& plan, const InstallationRecord& record) {
  std::vector<std::string> noted;
  ignoringFailure([&] { noted = record.values(kHolderBuild); });
  return noted.size() == 1 && formats::isBuildNumber(noted.front()) &&
         formats::isBuildNumber(plan.expectedBuild) &&
         formats::compareBuildNumbers(plan.expectedBuild, noted.front()) > 0;
}

}  // namespace

ImageCheck checksumOfImage(const InstallPlan& plan, platform::UserFiles& as) {
  return [&plan, &as] {
    try {
      platform::ReadOnlyFile image = as.openForReading(fileLocation(plan.dmgPath));
      return sha256(image) == expectedImageDigest(plan);
    } catch (...) {
      return false;
    }
  };
}

ImageCheck checksumOfImage(const InstallPlan& plan, platform::ReadOnlyFile& image) {
  return [&plan, &image] {
    bool passed = false;
    ignoringFailure([&] {
      image.rewind();
      passed = sha256(image) == expectedImageDigest(plan);
    });
    ignoringFailure([&] { image.rewind(); });
    return passed;
  };
}

InstallerError stoppedUpdate() {
  return InstallerError::installationFailed("The update was stopped.");
}

std::optional<platform::ProcessUser> lessPrivilegedOwner(const std::filesystem::path& target) {
  const std::optional<platform::ProcessUser> owner = platform::ownerOf(target);
  if (!owner || !platform::hasMorePrivilegeThan(owner->user)) return std::nullopt;
  return owner;
}

void removeFromFolder(const InstallationLock& lock, const std::filesystem::path& item) {
  // Whatever the owner put at the name reaches nothing that the owner may not remove.
  if (lock.owner != nullptr) {
    lock.owner->removeItem(item);
  } else {
    platform::removeItem(item);
  }
}

InstallationLock lockInstallation(const InstallPlan& plan, const ImageCheck& imagePassed,
                                  std::stop_token stop) {
  try {
    MonotonicClock clock;
    return lockInstallation(plan, clock, imagePassed, std::move(stop));
  } catch (const PlatformError& failure) {
    if (!failure.resourceExhausted()) throw;
    raiseOutOfResourcesWhile("locking the application's folder", failure);
  }
}

InstallationLock lockInstallation(const InstallPlan& plan, WaitClock& clock,
                                  const ImageCheck& imagePassed, std::stop_token stop) {
  // Nothing is made beside what is not an application.
  std::filesystem::path target = installedApplication(plan);
  const std::filesystem::path folder = target.parent_path();
  const auto deadline = clock.now() + kInstallationLockDeadline;
  InstallationRecord record(asReplacementStep([&] {
    return platform::RecordFile(folder, recordLocation(target).filename().string(),
                                lessPrivilegedOwner(target));
  }));
  platform::RecordFile& file = record.file();
  std::optional<bool> passed;
  bool marked = false;
  while (!asReplacementStep([&] { return file.tryToLock(); })) {
    // Looked at again while another run looks for it, and while the holder may change.
    if (imagePassed && !passed) passed = imagePassed();
    const bool mayAskToGiveWay = passed.value_or(false) && newerThanHolder(plan, record);
    if (mayAskToGiveWay && !marked) {
      marked = file.tryToMarkWaiting(waitingSlot(plan));
    } else if (!mayAskToGiveWay && marked) {
      file.stopWaiting();
      marked = false;
    }
    if (stop.stop_requested()) throw stoppedUpdate();
    if (clock.now() >= deadline) {
      const std::string holder = file.holder();
      throw InstallerError::installationFailed(
          "Another update is still running in " + folder.string() + ": " +
          (holder.empty() ? "someone" : holder) + " holds " + file.path().string() + ".")
          .withOutcome(formats::UpdateOutcome::anotherUpdateRunning);
    }
    clock.sleepFor(kLockPollInterval);
  }
  file.stopWaiting();
  noteHolderBuild(record, plan);
  return InstallationLock{.record = std::move(record), .target = std::move(target)};
}

bool anotherUpdateWaits(const InstallationLock& lock, const InstallPlan& plan) {
  return lock.record.othersWaiting(waitingSlot(plan));
}

}  // namespace TamblorUpdater
