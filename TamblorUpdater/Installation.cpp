#include "TamblorUpdater/Installation.h"

#include "platform/PlatformError.h"

namespace TamblorUpdater {

std::filesystem::path install(const InstallPlan& plan) { throw PlatformError("install", plan.targetAppPath, "not built yet"); }
void launchApplication(const std::filesystem::path&) {}
void rollback(const std::filesystem::path&, const std::optional<std::filesystem::path>&) {}

}  // namespace TamblorUpdater
