#include "platform/linux/TrustedRoots.h"

#include "platform/InstalledLayout.h"
#include "platform/linux/InstallDirs.h"

namespace TamblorUpdater::platform {

std::filesystem::path installedTrustedRoots() {
  return installedLayout().prefix / installDirs::kData / "trusted-signers.pem";
}

SignatureStatus createStaticCode(const std::filesystem::path& bundle, StaticCodeHandle& code) {
  return createStaticCodeTrusting(bundle, installedTrustedRoots(), code);
}

}  // namespace TamblorUpdater::platform
