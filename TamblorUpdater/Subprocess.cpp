#include "TamblorUpdater/Subprocess.h"

#include "platform/PlatformError.h"
#include "platform/Process.h"
#include "platform/Unicode.h"

namespace TamblorUpdater {

ProcessResult run(const std::filesystem::path& executable,
                  const std::vector<std::string>& arguments,
                  const platform::ProcessOptions& options) {
  return platform::runProcess(executable, arguments, options);
}

void passOnToolExhaustion(const ProcessResult& result, std::string_view fallback) {
  if (result.status == platform::kOutOfResourcesExitStatus) {
    throw PlatformError::outOfResources(messageFromOutput(result.standardError, fallback));
  }
}

std::string messageFromOutput(std::string_view output, std::string_view fallback) {
  if (!platform::isValidUtf8(output)) return std::string(fallback);
  const std::string_view trimmed = platform::trimWhiteSpace(output);
  return std::string(trimmed.empty() ? fallback : trimmed);
}

}  // namespace TamblorUpdater
