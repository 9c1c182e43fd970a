#pragma once

namespace TamblorUpdater::testing {

// Moves the calling thread, and every thread and process it starts from then on, into a
// mount namespace of its own whose mounts propagate nowhere: what a test mounts there is
// seen and held by nobody else. The copies it gets of other people's image mounts (FUSE,
// squashfs, loop devices) are let go of at once, so that it never keeps one of theirs
// alive after they unmount it. Call it from the main thread before starting any other.
// Needs root.
void enterPrivateMountNamespace();

}  // namespace TamblorUpdater::testing
