/*
 * Hands out the program's fixed deadlines from a translation unit of their own.
 */
#include "TamblorUpdater/ToolDeadlines.h"

namespace TamblorUpdater {

// Returns the constant itself, so a test build linking a different definition changes every caller
// at once.
const ToolDeadlines& toolDeadlines() { return kToolDeadlines; }

}  // namespace TamblorUpdater
