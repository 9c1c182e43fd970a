#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include "TamblorUpdater/WaitClock.h"

// Waiting for the application that started the update to exit.
namespace TamblorUpdater {

inline constexpr std::chrono::seconds kParentExitDeadline{60};
inline constexpr std::chrono::milliseconds kParentPollInterval{200};

// Returns once the process is gone; raises InstallerError::parentStillRunning when it
// still exists at the deadline, 60 seconds on. The process is tested at once, then after
// every 0.2-second sleep, which its exit cuts short; one that exists under another user
// counts as running. The deadline is looked at only after a test found the process, so a
// process gone at the moment of a test counts as gone even past the deadline.
void waitForProcessToExit(std::int32_t pid);

// The same wait in the clock's time.
void waitForProcessToExit(std::int32_t pid, WaitClock& clock);

// The same wait with its own deadline, timeout from now, that also ends as soon as
// giveUp, asked after every test that found the process, says so: returns true once the
// process is gone, false when the wait gave up.
bool waitForProcessToExit(std::int32_t pid, WaitClock::duration timeout,
                          const std::function<bool()>& giveUp, WaitClock& clock);
bool waitForProcessToExit(std::int32_t pid, WaitClock::duration timeout,
                          const std::function<bool()>& giveUp);

}  // namespace TamblorUpdater
