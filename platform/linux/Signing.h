#pragma once

#include <filesystem>
#include <optional>
#include <string>

// Making code signatures, for the signing tool and the tests: only the Linux backend
// signs bundles itself.
namespace TamblorUpdater::platform {

// A signing identity: PEM private key (RSA, ECDSA or Ed25519), its certificate, and
// optionally the intermediates to carry in the signature.
struct SigningIdentity {
  std::filesystem::path privateKey;
  std::filesystem::path certificate;
  std::optional<std::filesystem::path> chain;
};

// Signs the bundle, replacing any earlier signature. Nested bundles (folders below it
// holding Contents/Info.plist) are signed on their own first, each with its own
// CFBundleIdentifier. The identifier defaults to the bundle's CFBundleIdentifier.
// Raises PlatformError, sealing nothing, when an item is a special file, carries a
// setuid, setgid or sticky bit, or is a link leading outside the bundle.
void signBundle(const std::filesystem::path& bundle, const SigningIdentity& identity,
                const std::optional<std::string>& identifier = std::nullopt);

}  // namespace TamblorUpdater::platform
