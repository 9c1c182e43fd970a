/*
 * Runs prepare, then commit on its staged update, returning commit's result: the previous bundle's
 * backup location.
 */
#include "TamblorUpdater/Installation.h"

namespace TamblorUpdater {

std::filesystem::path install(const InstallPlan& plan, InstallationLock& lock,
                              platform::UserFiles& as, UpdateObserver* observer) {
  StagedUpdate staged = prepare(plan, lock, as, observer);
  return commit(staged, plan, lock);
}

}  // namespace TamblorUpdater
