#include "TamblorUpdater/InstallationLock.h"

#include <cstdint>
#include <string>

#include "TamblorUpdater/HiddenItems.h"
#include "TamblorUpdater/PlanLocations.h"
#include "TamblorUpdater/UpdateObserver.h"
#include "platform/FileManager.h"
#include "platform/RecordFile.h"
#include "platform/Users.h"

namespace TamblorUpdater {

namespace {

constexpr std::chrono::milliseconds kLockPollInterval{200};

// The slot of the plan's image among the waiting marks: FNV-1a of its checksum, as the
// checksum gate compares it.
std::uint32_t waitingSlot(const InstallPlan& plan) {
  std::uint32_t hash = 2166136261u;
  for (const char c : expectedImageDigest(plan)) {
    hash = (hash ^ static_cast<unsigned char>(c)) * 16777619u;
  }
  return hash;
}

}  // namespace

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

InstallationLock lockInstallation(const InstallPlan& plan) {
  return lockInstallation(plan, std::stop_token{});
}

InstallationLock lockInstallation(const InstallPlan& plan, std::stop_token stop) {
  try {
    MonotonicClock clock;
    return lockInstallation(plan, clock, std::move(stop));
  } catch (const PlatformError& failure) {
    if (!failure.resourceExhausted()) throw;
    raiseOutOfResourcesWhile("locking the application's folder", failure);
  }
}

InstallationLock lockInstallation(const InstallPlan& plan, WaitClock& clock) {
  return lockInstallation(plan, clock, {});
}

InstallationLock lockInstallation(const InstallPlan& plan, WaitClock& clock, std::stop_token stop) {
  // Nothing is made beside what is not an application.
  std::filesystem::path target = installedApplication(plan);
  const std::filesystem::path folder = target.parent_path();
  const auto deadline = clock.now() + kInstallationLockDeadline;
  platform::RecordFile record = asReplacementStep([&] {
    return platform::RecordFile(folder, recordLocation(target).filename().string(),
                                lessPrivilegedOwner(target));
  });
  bool marked = false;
  while (!asReplacementStep([&] { return record.tryToLock(); })) {
    // Tried again while another run looks for it.
    if (!marked) marked = record.tryToMarkWaiting(waitingSlot(plan));
    if (stop.stop_requested()) throw stoppedUpdate();
    if (clock.now() >= deadline) {
      const std::string holder = record.holder();
      throw InstallerError::installationFailed(
          "Another update is still running in " + folder.string() + ": " +
          (holder.empty() ? "someone" : holder) + " holds " + record.path().string() + ".")
          .withOutcome(formats::UpdateOutcome::anotherUpdateRunning);
    }
    clock.sleepFor(kLockPollInterval);
  }
  record.stopWaiting();
  return InstallationLock{.record = InstallationRecord(std::move(record)),
                          .target = std::move(target)};
}

bool anotherUpdateWaits(const InstallationLock& lock, const InstallPlan& plan) {
  return lock.record.othersWaiting(waitingSlot(plan));
}

}  // namespace TamblorUpdater
