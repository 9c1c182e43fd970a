#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "platform/linux/Signing.h"

// The test PKI made by the test_pki fixture (tests/support/make-test-pki.sh), and
// signing of test bundles with it.
namespace TamblorUpdater::testing {

// The OU of the developer certificates.
inline constexpr char kTestTeamIdentifier[] = "TAMBLORT01";
// The OU of another developer under the same trusted root.
inline constexpr char kOtherTeamIdentifier[] = "OTHERTEAM1";

std::filesystem::path testPkiDirectory();

// The roots the test executables trust: their installed layout's trust file, which holds
// the test root.
std::filesystem::path trustedRootsFile();
// A roots file holding only the root nobody else trusts.
std::filesystem::path untrustedRootsFile();

// Code-signing leaf of kTestTeamIdentifier, chaining to the trusted root.
platform::SigningIdentity developerIdentity();
// Code-signing leaf without an OU, chaining to the trusted root.
platform::SigningIdentity noTeamIdentity();
// A TLS server leaf of kTestTeamIdentifier (no code-signing usage), trusted root.
platform::SigningIdentity noCodeSigningIdentity();
// Code-signing leaf of kTestTeamIdentifier chaining to the untrusted root.
platform::SigningIdentity untrustedIdentity();
// Code-signing leaf of kOtherTeamIdentifier, chaining to the trusted root.
platform::SigningIdentity otherTeamIdentity();
// Code-signing leaves of kTestTeamIdentifier, trusted root, valid only in 2020 and in 2100.
platform::SigningIdentity expiredIdentity();
platform::SigningIdentity notYetValidIdentity();

// Signs the bundle with the identity, replacing any earlier signature. The identifier
// defaults to the bundle's CFBundleIdentifier.
void signBundle(const std::filesystem::path& bundle,
                const platform::SigningIdentity& identity = developerIdentity(),
                const std::optional<std::string>& identifier = std::nullopt);

}  // namespace TamblorUpdater::testing
