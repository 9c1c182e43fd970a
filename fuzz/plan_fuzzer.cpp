// Plan files come from the application, which may be compromised or simply broken: any
// bytes must decode to a plan or to a FormatError. The status encoder gets the same
// bytes as message text and must always produce JSON that reads back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

#include "TamblorUpdater/Plan.h"
#include "formats/FormatError.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  try {
    const TamblorUpdater::InstallPlan plan =
        TamblorUpdater::decodeInstallPlan(bytes, "/fuzz/plan.json");
    // Decoding keeps text as it is; the members cannot be longer than the input.
    if (plan.dmgPath.size() > size || plan.statusPath.size() > size) std::abort();
  } catch (const TamblorUpdater::formats::FormatError&) {
  }

  const std::string status = TamblorUpdater::encodeInstallStatus(
      {.succeeded = false, .message = std::string(bytes), .version = std::string(bytes)});
  const nlohmann::json decoded = nlohmann::json::parse(status, nullptr, false);
  if (!decoded.is_object() || !decoded["message"].is_string()) std::abort();
  return 0;
}
