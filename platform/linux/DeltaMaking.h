#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "platform/linux/DeltaFormat.h"

// Making the delta between two signed builds of a bundle (the release tool's side).
namespace TamblorUpdater::platform::delta {

struct DeltaRequest {
  std::filesystem::path base;    // the earlier build, signed, as users have it installed
  std::filesystem::path target;  // the new build, signed
  std::string fromBuild;
  std::string toBuild;
  // What a group may hold: its prefix and the window that reaches back over it. Kept
  // well under kGroupMemoryLimit, so that an updater applying the delta stays small.
  std::uint64_t groupBudget = std::uint64_t{96} << 20;
  int level = 19;
};

// Writes the delta from request.base to request.target to `sink`. A target file whose
// contents the base holds at another path is moved (copied from there); one the base holds
// at the same path with other contents is patched, its base file part of its group's
// prefix when that makes it smaller than sent whole; others are added whole. Files are
// read below each bundle without following links. Raises PlatformError (an unreadable
// bundle or signature, a file that does not match its bundle's manifest) or DeltaError.
void makeDelta(const DeltaRequest& request, const DeltaSink& sink);

}  // namespace TamblorUpdater::platform::delta
