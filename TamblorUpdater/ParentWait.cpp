#include "TamblorUpdater/ParentWait.h"

#include "TamblorUpdater/InstallerError.h"
#include "platform/System.h"

namespace TamblorUpdater {

void waitForProcessToExit(std::int32_t pid) {
  MonotonicClock clock;
  waitForProcessToExit(pid, clock);
}

void waitForProcessToExit(std::int32_t pid, WaitClock& clock) {
  waitForProcessToExit(pid, kParentExitDeadline, {}, clock);
}

bool waitForProcessToExit(std::int32_t pid, WaitClock::duration timeout,
                          const std::function<bool()>& giveUp) {
  MonotonicClock clock;
  return waitForProcessToExit(pid, timeout, giveUp, clock);
}

bool waitForProcessToExit(std::int32_t pid, WaitClock::duration timeout,
                          const std::function<bool()>& giveUp, WaitClock& clock) {
  const WaitClock::time_point deadline = clock.now() + timeout;
  while (platform::processExists(pid)) {
    if (giveUp && giveUp()) return false;
    if (clock.now() >= deadline) throw InstallerError::parentStillRunning();
    clock.sleepFor(kParentPollInterval);
  }
  return true;
}

}  // namespace TamblorUpdater
