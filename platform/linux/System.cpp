#include "platform/System.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "platform/PlatformError.h"

namespace TamblorUpdater::platform {

std::filesystem::path runningExecutable() {
  std::error_code error;
  std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) throw PlatformError::fromErrno("Cannot resolve", "/proc/self/exe", error.value());
  return executable;
}

pid_t thisProcessId() { return ::getpid(); }

std::string machineIdentifier() {
  std::ifstream file("/etc/machine-id");
  std::string id;
  if (std::getline(file, id) && !id.empty()) return id;
  std::array<char, 256> host{};
  ::gethostname(host.data(), host.size() - 1);
  return host.data();
}

bool processExists(pid_t pid) {
  // Signal 0 tests existence and permission only; EPERM means it exists under another user.
  return ::kill(pid, 0) == 0 || errno == EPERM;
}

namespace {

bool writeWhole(int stream, std::string_view bytes) noexcept {
  while (!bytes.empty()) {
    const ssize_t written = ::write(stream, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

}  // namespace

void writeToStandardError(std::string_view bytes) noexcept { writeWhole(STDERR_FILENO, bytes); }

bool writeToStandardOutput(std::string_view bytes) noexcept {
  return writeWhole(STDOUT_FILENO, bytes);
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

ProcessExitWatch::ProcessExitWatch(pid_t pid)
    : descriptor_(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))) {}

ProcessExitWatch::~ProcessExitWatch() {
  if (descriptor_ >= 0) ::close(descriptor_);
}

void ProcessExitWatch::sleepFor(std::chrono::nanoseconds duration) {
  // Once it has exited it may still exist for a moment, until its parent reaps it: the
  // caller then looks again soon rather than after the whole interval.
  constexpr std::chrono::milliseconds kUntilReaped{10};
  if (exited_) {
    platform::sleepFor(std::min<std::chrono::nanoseconds>(duration, kUntilReaped));
    return;
  }
  const auto deadline = std::chrono::steady_clock::now() + duration;
  while (descriptor_ >= 0) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    // The descriptor turns readable when the process exits.
    pollfd watch{.fd = descriptor_, .events = POLLIN, .revents = 0};
    const int ready = ::poll(&watch, 1, static_cast<int>(left.count()));
    if (ready == 0 || (ready < 0 && errno == EINTR)) continue;
    ::close(descriptor_);
    descriptor_ = -1;
    if (ready > 0) {
      exited_ = true;
      return;
    }
  }
  platform::sleepFor(deadline - std::chrono::steady_clock::now());
}

}  // namespace TamblorUpdater::platform
