#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

namespace TamblorUpdater::platform {

// The running program's executable file, where the system finds it now. Raises
// PlatformError when that cannot be told.
std::filesystem::path runningExecutable();

// This process's identifier.
pid_t thisProcessId();

// A name of this machine that stays the same across restarts: its machine id, or its
// host name where it has none.
std::string machineIdentifier();

// True while a process with the identifier exists, including one that belongs to
// another user and so cannot be signalled.
bool processExists(pid_t pid);

// Writes the bytes to standard error, unbuffered, retrying short and interrupted writes.
// Never fails: what cannot be written is dropped.
void writeToStandardError(std::string_view bytes) noexcept;

// Writes the bytes to standard output, retrying short and interrupted writes: false when
// they could not all be written.
bool writeToStandardOutput(std::string_view bytes) noexcept;

// Blocks the calling thread for the duration (resumed after interruptions).
void sleepFor(std::chrono::nanoseconds duration);

// A process watched for its end, so that a sleep can end the moment it exits rather than
// at the next look. Watches nothing when the process cannot be watched (gone already, or
// a kernel without pidfd): the sleep then lasts its whole duration.
class ProcessExitWatch {
 public:
  explicit ProcessExitWatch(pid_t pid);
  ~ProcessExitWatch();
  ProcessExitWatch(const ProcessExitWatch&) = delete;
  ProcessExitWatch& operator=(const ProcessExitWatch&) = delete;

  // Blocks for the duration, or until the process has exited, whichever comes first;
  // after its exit, for 10 ms at most, until its parent has reaped it.
  void sleepFor(std::chrono::nanoseconds duration);

 private:
  int descriptor_ = -1;
  bool exited_ = false;
};

}  // namespace TamblorUpdater::platform
