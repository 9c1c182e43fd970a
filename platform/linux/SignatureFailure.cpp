#include "platform/linux/SignatureFailure.h"

namespace TamblorUpdater::platform {

SignatureFailure::SignatureFailure(SignatureStatus status, std::string_view detail)
    : PlatformError(std::string(describeSignatureStatus(status)) + ": " + std::string(detail)),
      status_(status),
      detail_(detail) {}

}  // namespace TamblorUpdater::platform
