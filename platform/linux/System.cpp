#include "platform/System.h"

#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

namespace TamblorUpdater::platform {

bool processExists(pid_t pid) {
  // Signal 0 tests existence and permission only; EPERM means it exists under another user.
  return ::kill(pid, 0) == 0 || errno == EPERM;
}

void writeToStandardError(std::string_view bytes) noexcept {
  while (!bytes.empty()) {
    const ssize_t written = ::write(STDERR_FILENO, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

void sleepFor(std::chrono::nanoseconds duration) {
  if (duration <= std::chrono::nanoseconds::zero()) return;
  timespec wake{};
  ::clock_gettime(CLOCK_MONOTONIC, &wake);
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(duration);
  wake.tv_sec += static_cast<time_t>(seconds.count());
  wake.tv_nsec += static_cast<long>((duration - seconds).count());
  if (wake.tv_nsec >= 1'000'000'000L) {
    wake.tv_sec += 1;
    wake.tv_nsec -= 1'000'000'000L;
  }
  // An absolute wake-up time, so that interruptions neither lengthen nor cut the sleep.
  while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &wake, nullptr) == EINTR) {
  }
}

}  // namespace TamblorUpdater::platform
