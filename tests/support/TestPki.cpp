#include "tests/support/TestPki.h"

namespace TamblorUpdater::testing {

namespace {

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

std::filesystem::path testPkiDirectory() { return TAMBLOR_TEST_PKI_DIR; }

std::filesystem::path trustedRootsFile() {
  return std::filesystem::path(TAMBLOR_TEST_PREFIX) / "share/tamblor/trusted-signers.pem";
}

std::filesystem::path untrustedRootsFile() { return testPkiDirectory() / "untrusted-root.pem"; }

platform::SigningIdentity developerIdentity() { return identity("developer", true); }
platform::SigningIdentity noTeamIdentity() { return identity("no-team", true); }
platform::SigningIdentity noCodeSigningIdentity() { return identity("no-code-signing", true); }
platform::SigningIdentity untrustedIdentity() { return identity("untrusted-developer", false); }

void signBundle(const std::filesystem::path& bundle, const platform::SigningIdentity& identity,
                const std::optional<std::string>& identifier) {
  platform::signBundle(bundle, identity, identifier);
}

}  // namespace TamblorUpdater::testing
