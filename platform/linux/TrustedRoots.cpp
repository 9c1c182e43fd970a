/*
 * Binds the signature checks to the running installation's trust file by passing
 * installedTrustedRoots to the overloads that take an explicit roots path.
 */
#include "platform/linux/TrustedRoots.h"

#include "platform/InstalledLayout.h"
#include "platform/linux/InstallDirs.h"

namespace TamblorUpdater::platform {

std::filesystem::path installedTrustedRoots() {
  // Worked out again on each call from installedLayout().
  return installedLayout().prefix / installDirs::kData / kTrustedRootsName;
}

CodeSigner validateSignature(const std::filesystem::path& bundle, SealedItems items) {
  return validateSignature(bundle, installedTrustedRoots(), items);
}

CodeSigner signerOf(const std::filesystem::path& bundle) {
  return signerOf(bundle, installedTrustedRoots());
}

}  // namespace TamblorUpdater::platform
