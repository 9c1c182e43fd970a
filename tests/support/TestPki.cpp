/*
 * Finds the test PKI that a fixture writes to a build-time directory, and builds signing
 * identities from its files. Each identity is a name's .key and .pem pair, with chain.pem added
 * for leaves that chain to the trusted root. testPkiDirectory throws when chain.pem is missing, so
 * each identity and the untrusted roots file fail early in tests run without the fixture. The
 * trusted roots file comes from the install prefix and is not checked.
 */
#include "tests/support/TestPki.h"

#include <stdexcept>

namespace TamblorUpdater::testing {

namespace {

// Example: identity("developer", true) gives developer.key, developer.pem and chain.pem in the PKI
// directory.
platform::SigningIdentity identity(const char* name, bool withChain) {
  const std::filesystem::path directory = testPkiDirectory();
  platform::SigningIdentity result{
      .privateKey = directory / (std::string(name) + ".key"),
      .certificate = directory / (std::string(name) + ".pem"),
      .chain = std::nullopt,
  };
  if (withChain) result.chain = directory / "chain.pem";
  return result;
}

}  // namespace

std::filesystem::path testPkiDirectory() {
  const std::filesystem::path directory = TAMBLOR_TEST_PKI_DIR;
  // Unit tests run without the test_pki fixture: one that signs is not a unit test.
  if (!std::filesystem::exists(directory / "chain.pem")) {
    throw std::runtime_error("the test PKI is not made (" + directory.string() +
                             "): a test that uses it needs the fixture test_pki, which the "
                             "e2e and sweep tiers have (tests/CMakeLists.txt)");
  }
  return directory;
}

// Built from the install prefix without calling testPkiDirectory, so it does not need the fixture.
std::filesystem::path trustedRootsFile() {
  return std::filesystem::path(TAMBLOR_TEST_PREFIX) / "share/tamblor/trusted-signers.pem";
}

std::filesystem::path untrustedRootsFile() { return testPkiDirectory() / "untrusted-root.pem"; }

platform::SigningIdentity developerIdentity() { return identity("developer", true); }
platform::SigningIdentity noTeamIdentity() { return identity("no-team", true); }
platform::SigningIdentity noCodeSigningIdentity() { return identity("no-code-signing", true); }
platform::SigningIdentity untrustedIdentity() { return identity("untrusted-developer", false); }
platform::SigningIdentity otherTeamIdentity() { return identity("other-team", true); }
platform::SigningIdentity expiredIdentity() { return identity("expired-developer", true); }
platform::SigningIdentity notYetValidIdentity() { return identity("future-developer", true); }

// Forwards to the platform's signing; the header supplies the defaults of developerIdentity and
// the bundle's own identifier.
void signBundle(const std::filesystem::path& bundle, const platform::SigningIdentity& identity,
                const std::optional<std::string>& identifier) {
  platform::signBundle(bundle, identity, identifier);
}

}  // namespace TamblorUpdater::testing
