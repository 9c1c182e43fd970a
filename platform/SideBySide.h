#pragma once

#include <functional>

// Two pieces of work that read different things, run at once.
namespace TamblorUpdater::platform {

// Runs `aside` on a thread of a worker pool while `here` runs on the calling thread, and
// returns once both have ended. With one usable processor, or no thread to be had, one
// after the other: `aside` first. The failure thrown is that of `aside` when it failed
// (then `here` may not have run), else that of `here`: each should catch what its caller
// wants to report in its own order.
void runSideBySide(const std::function<void()>& aside, const std::function<void()>& here);

}  // namespace TamblorUpdater::platform
