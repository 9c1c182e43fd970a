// The deadlines of the updater built for tests only (TamblorUpdater-short-deadlines, never
// installed): the program's own, except that the one named by TAMBLOR_TEST_SHORT_DEADLINE
// ("attach", "detach", "copy", "launch", "parentExit" or "volumeAnswer") is five seconds,
// so that a test sees a stopped tool, application or volume given up on without waiting
// out the real deadline.
#include <cstdlib>
#include <string_view>

#include "TamblorUpdater/ToolDeadlines.h"

namespace TamblorUpdater {

const ToolDeadlines& toolDeadlines() {
  static const ToolDeadlines deadlines = [] {
    ToolDeadlines shortened = kToolDeadlines;
    const char* named = std::getenv("TAMBLOR_TEST_SHORT_DEADLINE");
    const std::string_view step = named ? named : "";
    constexpr std::chrono::seconds kShort{5};
    if (step == "attach") shortened.attach = kShort;
    if (step == "detach") shortened.detach = kShort;
    if (step == "copy") shortened.copy = kShort;
    if (step == "launch") shortened.launch = kShort;
    if (step == "parentExit") shortened.parentExit = kShort;
    if (step == "volumeAnswer") shortened.volumeAnswer = kShort;
    return shortened;
  }();
  return deadlines;
}

}  // namespace TamblorUpdater
