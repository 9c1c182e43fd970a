#include "TamblorUpdater/Plan.h"

#include "platform/PlatformError.h"

namespace TamblorUpdater {

InstallPlan decodeInstallPlan(std::string_view) { throw PlatformError("not built yet"); }
std::string encodeInstallStatus(const InstallStatus&) { return {}; }
void writeStatus(const InstallStatus&, std::string_view) noexcept {}

}  // namespace TamblorUpdater
