#include "TamblorUpdater/ParentWait.h"

#include "TamblorUpdater/InstallerError.h"
#include "platform/System.h"

namespace TamblorUpdater {

void waitForProcessToExit(std::int32_t pid) {
  MonotonicClock clock;
  waitForProcessToExit(pid, clock);
}

void waitForProcessToExit(std::int32_t pid, WaitClock& clock) {
  const WaitClock::time_point deadline = clock.now() + kParentExitDeadline;
  while (platform::processExists(pid)) {
    if (clock.now() >= deadline) throw InstallerError::parentStillRunning();
    clock.sleepFor(kParentPollInterval);
  }
}

}  // namespace TamblorUpdater
