#include "TamblorUpdater/Subprocess.h"

#include "platform/PlatformError.h"

namespace TamblorUpdater {

ProcessResult run(const std::filesystem::path& executable, const std::vector<std::string>&) {
  throw PlatformError("run", executable, "not built yet");
}
std::string text(std::string_view, std::string_view fallback) { return std::string(fallback); }

}  // namespace TamblorUpdater
