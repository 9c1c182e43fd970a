#include "TamblorUpdater/ParentWait.h"

#include "TamblorUpdater/InstallerError.h"
#include "platform/System.h"

namespace TamblorUpdater {

namespace {

// The monotonic clock, its sleeps cut short when the process exits, so that the exit is
// noticed at once rather than at the next look.
class ProcessExitClock final : public WaitClock {
 public:
  explicit ProcessExitClock(std::int32_t pid) : exit_(pid) {}
  time_point now() override { return std::chrono::steady_clock::now(); }
  void sleepFor(duration interval) override { exit_.sleepFor(interval); }

 private:
  platform::ProcessExitWatch exit_;
};

}  // namespace

void waitForProcessToExit(std::int32_t pid) {
  ProcessExitClock clock(pid);
  waitForProcessToExit(pid, clock);
}

void waitForProcessToExit(std::int32_t pid, WaitClock& clock) {
  waitForProcessToExit(pid, kParentExitDeadline, {}, clock);
}

bool waitForProcessToExit(std::int32_t pid, WaitClock::duration timeout,
                          const std::function<bool()>& giveUp) {
  ProcessExitClock clock(pid);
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
