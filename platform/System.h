#pragma once

#include <sys/types.h>

#include <chrono>
#include <string_view>

namespace TamblorUpdater::platform {

// True while a process with the identifier exists, including one that belongs to
// another user and so cannot be signalled.
bool processExists(pid_t pid);

// Writes the bytes to standard error, unbuffered, retrying short and interrupted writes.
// Never fails: what cannot be written is dropped.
void writeToStandardError(std::string_view bytes) noexcept;

// Blocks the calling thread for the duration (resumed after interruptions).
void sleepFor(std::chrono::nanoseconds duration);

}  // namespace TamblorUpdater::platform
