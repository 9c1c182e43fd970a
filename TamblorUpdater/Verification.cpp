#include "TamblorUpdater/Verification.h"

#include "platform/PlatformError.h"

namespace TamblorUpdater {

std::string sha256(const std::filesystem::path& of) { throw PlatformError("sha256", of, "not built yet"); }
ApplicationMetadata applicationMetadata(const std::filesystem::path& at) { throw PlatformError("applicationMetadata", at, "not built yet"); }
SignatureInfo signatureInfo(const std::filesystem::path& at) { throw PlatformError("signatureInfo", at, "not built yet"); }
void validateApplication(const std::filesystem::path& at, const std::string&, const std::string&,
                         const std::optional<std::string>&, const std::optional<std::string>&) {
  throw PlatformError("validateApplication", at, "not built yet");
}

}  // namespace TamblorUpdater
