#pragma once

#include <chrono>

#include "TamblorUpdater/ParentWait.h"

namespace TamblorUpdater {

// How long each helper tool may take before it is ended and its step fails, and how long
// the run waits on the two other things it does not control (the application's exit, a
// mounted volume's answer): long enough that a legitimate update, however large, on a
// slow machine never meets them; short enough that a tool or volume that stops (or is
// stopped) does not hold the run, and the installation's lock, for ever.
struct ToolDeadlines {
  std::chrono::seconds attach;
  std::chrono::seconds detach;
  std::chrono::seconds copy;
  std::chrono::seconds launch;
  // For the application to exit, when the plan names no time of its own.
  std::chrono::seconds parentExit;
  // For a mounted volume to answer a question (platform/VolumeWatchdog.h): one that leaves
  // it unanswered this long has stopped answering, and the run fails the image's gate.
  std::chrono::seconds volumeAnswer;
};

inline constexpr ToolDeadlines kToolDeadlines{
    // Mounting reads an image's header, not its contents: a kernel mount or a FUSE
    // daemon's start takes seconds, even on a loaded machine.
    .attach = std::chrono::minutes(5),
    .detach = std::chrono::minutes(2),
    // A 1 GiB, 20,000-file bundle, read through a FUSE daemon that serves one request at
    // a time and written to a slow disk (5 MB/s, 20 ms a file), takes about 10 minutes.
    .copy = std::chrono::minutes(30),
    // The launch tool only starts the application.
    .launch = std::chrono::seconds(30),
    .parentExit = kParentExitDeadline,
    .volumeAnswer = std::chrono::seconds(30),
};

// The program's deadlines, kToolDeadlines. Defined on their own (ToolDeadlines.cpp, a
// library of its own), so that a build of the updater made for tests only can link
// shorter ones: the installed program has no setting, variable or option that changes
// them.
const ToolDeadlines& toolDeadlines();

}  // namespace TamblorUpdater
