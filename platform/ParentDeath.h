#pragma once

namespace TamblorUpdater::platform {

// Ends this process (SIGKILL) as soon as its parent ends, so that a tool started for one
// job of its parent's does not carry on alone once the parent is gone. The parent is the
// one this process has when the call is made; if it ended between this process's start and
// the call, this process ends at once. The watch is this process's own: a child it forks
// does not inherit it, and it follows this process across exec only into a program that
// is not set-user-ID or set-group-ID. Raises PlatformError when the watch cannot be set.
void endWithParent();

}  // namespace TamblorUpdater::platform
