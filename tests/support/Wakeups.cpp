/*
 * Lets a test wait for a condition by sleeping until something happens: one inotify descriptor
 * reports changes in every watched folder, and one pidfd per watched process reports that
 * process's end. All of them are polled together. waitUntil checks the condition again after each
 * wake-up, each tick and at the deadline. When inotify cannot be had, the tick is forced down to
 * 20 ms, so the waits become plain polling. FileRead keeps its own inotify descriptor and only
 * reads it when asked.
 */
#include "tests/support/Wakeups.h"

#include <poll.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <vector>

namespace TamblorUpdater::testing {

namespace {

// Without inotify (the user's instances all taken by other tests on a shared machine),
// the folders are looked at this often instead.
constexpr std::chrono::milliseconds kWithoutInotify{20};

}  // namespace

Wakeups::Wakeups(std::optional<std::chrono::milliseconds> tick)
    : tick_(tick), changes_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
  // Without inotify, the tick is the smaller of the one asked for and 20 ms: 50 ms becomes 20, 5
  // ms stays 5, and no tick becomes 20.
  if (!changes_.valid()) tick_ = std::min(tick.value_or(kWithoutInotify), kWithoutInotify);
}

void Wakeups::watchFolder(const std::filesystem::path& folder) {
  // Folder changes are then covered by the forced tick alone.
  if (!changes_.valid()) return;
  ::inotify_add_watch(
      changes_.get(), folder.c_str(),
      IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_ATTRIB);
}

void Wakeups::watchProcess(pid_t pid) {
  // A pid already watched keeps its one descriptor.
  if (processes_.contains(pid)) return;
  // Any failure of pidfd_open is taken as the process having ended, so the next wait returns at
  // once instead of blocking on a process that cannot be watched.
  platform::FileDescriptor process(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!process.valid()) {
    processEnded_ = true;  // gone already
    return;
  }
  processes_.emplace(pid, std::move(process));
}

bool Wakeups::waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds bound) {
  // The deadline is fixed once, so wake-ups never stretch the bound.
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    // The condition is checked before the deadline, so one that holds at the last moment still
    // counts.
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    waitForWakeup(deadline);
  }
}

void Wakeups::waitForWakeup(std::chrono::steady_clock::time_point deadline) {
  if (processEnded_) {
    // The flag is consumed: one recorded end gives exactly one return without blocking.
    processEnded_ = false;
    return;
  }
  std::vector<pollfd> watched;
  if (changes_.valid()) watched.push_back({.fd = changes_.get(), .events = POLLIN, .revents = 0});
  for (const auto& [pid, process] : processes_) {
    watched.push_back({.fd = process.get(), .events = POLLIN, .revents = 0});
  }
  // Rounded up, so 0.4 ms left waits 1 ms rather than 0 and does not spin; a deadline already
  // passed is clamped to 0 below.
  auto timeout =
      std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (tick_) timeout = std::min(timeout, *tick_);
  // A timeout or a poll error just returns; waitUntil then checks the condition and the deadline
  // again.
  if (::poll(watched.data(), watched.size(),
             static_cast<int>(std::max<long>(timeout.count(), 0))) <= 0) {
    return;
  }
  if (changes_.valid()) {
    // Drained: what matters is that something happened, not what.
    char events[4096];
    // The descriptor is non-blocking, so the loop stops once the queue is empty.
    while (::read(changes_.get(), events, sizeof events) > 0) {
    }
  }
  // An ended process stays readable: no longer watched once it has woken the wait.
  std::erase_if(processes_, [&](const auto& entry) {
    return std::any_of(watched.begin(), watched.end(), [&](const pollfd& p) {
      return p.fd == entry.second.get() && (p.revents & (POLLIN | POLLHUP)) != 0;
    });
  });
}

FileRead::FileRead(const std::filesystem::path& file)
    : watch_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
  // Unlike Wakeups, there is no fallback here: if the file cannot be watched, construction throws.
  if (!watch_.valid() || ::inotify_add_watch(watch_.get(), file.c_str(), IN_CLOSE_NOWRITE) < 0) {
    throw std::runtime_error("cannot watch " + file.string() + " for reads");
  }
}

bool FileRead::happened() {
  alignas(inotify_event) char events[4096];
  while (::read(watch_.get(), events, sizeof events) > 0) seen_ = true;
  return seen_;
}

}  // namespace TamblorUpdater::testing
