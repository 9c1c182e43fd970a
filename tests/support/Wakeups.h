#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>

#include "platform/linux/FileDescriptor.h"

namespace TamblorUpdater::testing {

// What wakes a test that waits for a condition, so that it looks again when something
// has happened rather than on a timer: a change in a watched folder (inotify) or the end
// of a watched process (pidfd).
class Wakeups {
 public:
  // The tick is for a condition that a part has no event for (a lock taken): it is then
  // looked at that often too.
  explicit Wakeups(std::optional<std::chrono::milliseconds> tick = std::nullopt);

  // Names made, written, renamed or removed in the folder; nothing when it does not exist.
  void watchFolder(const std::filesystem::path& folder);
  // The end of the process, a child or not; at once when it has gone already.
  void watchProcess(pid_t pid);

  // Looks at the condition now and after each wake-up until it holds or the bound has
  // passed, which only a failing test reaches; returns whether it holds.
  bool waitUntil(const std::function<bool()>& condition,
                 std::chrono::milliseconds bound = std::chrono::minutes(1));

 private:
  // Blocks until a wake-up or the deadline.
  void waitForWakeup(std::chrono::steady_clock::time_point deadline);

  std::optional<std::chrono::milliseconds> tick_;
  platform::FileDescriptor changes_;  // inotify
  std::map<pid_t, platform::FileDescriptor> processes_;
  bool processEnded_ = false;
};

// Whether a file has been read and closed since construction (inotify): for a step that
// reads a file and leaves no other trace. Looked at without waiting; pair it with a
// Wakeups tick.
class FileRead {
 public:
  explicit FileRead(const std::filesystem::path& file);
  bool happened();

 private:
  platform::FileDescriptor watch_;
  bool seen_ = false;
};

}  // namespace TamblorUpdater::testing
