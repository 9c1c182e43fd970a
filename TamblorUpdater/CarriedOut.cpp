/*
 * Keeps the expected image digest of the last plan carried out as the lock record's "installed"
 * entry, and checks it when a plan starts again. A repeat counts only when that digest matches,
 * the download is gone and the installed application still validates.
 */
#include "TamblorUpdater/CarriedOut.h"

#include <string>
#include <string_view>
#include <vector>

#include "TamblorUpdater/PlanLocations.h"
#include "TamblorUpdater/ScopeGuard.h"
#include "TamblorUpdater/Verification.h"

namespace TamblorUpdater {

namespace {

// The record's kind for the checksum of the last image a run installed to the end.
constexpr std::string_view kCarriedOut = "installed";

}  // namespace

void recordCarriedOut(const InstallPlan& plan, InstallationLock& lock) noexcept {
  ignoringFailure([&] {
    const std::string image = expectedImageDigest(plan);
    // Every value read is forgotten before the add, so values().back() in carriedOutEarlier sees
    // this plan's digest.
    lock.record.forget(kCarriedOut, lock.record.values(kCarriedOut));
    lock.record.add(kCarriedOut, image);
  });
}

bool carriedOutEarlier(const InstallPlan& plan, const InstallationLock& lock,
                       platform::UserFiles& as) {
  const std::vector<std::string> carriedOut = lock.record.values(kCarriedOut);
  if (carriedOut.empty() || carriedOut.back() != expectedImageDigest(plan)) return false;
  if (as.fileExists(downloadLocation(plan))) return false;
  try {
    validateApplication(lock.target, plan.expectedBundleIdentifier, plan.expectedTeamIdentifier,
                        plan.expectedVersion, plan.expectedBuild);
    return true;
  } catch (const InstallerError&) {
    return false;
  }
}

}  // namespace TamblorUpdater
