#pragma once

#include <sys/types.h>

#include <chrono>

namespace TamblorUpdater::platform {

// True while a process with the identifier exists, including one that belongs to
// another user and so cannot be signalled.
bool processExists(pid_t pid);

// Blocks the calling thread for the duration (resumed after interruptions).
void sleepFor(std::chrono::nanoseconds duration);

}  // namespace TamblorUpdater::platform
