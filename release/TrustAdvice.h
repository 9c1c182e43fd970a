#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "platform/CodeSignature.h"

namespace TamblorUpdater::tools {

// What a release was signed with, and the roots its signature must chain to.
struct TrustQuestion {
  std::filesystem::path certificate;
  std::optional<std::filesystem::path> chain;
  std::filesystem::path trustFile;
};

// One line on a signature that does not chain to the trust file, saying what to do: it
// names the trust file. Without a chain it names the certificate's issuer, which is no
// root of the file, and asks for the chain with --chain should the issuer be an
// intermediate; with a chain, or a self-signed certificate, it names the root the
// identity leads to, which the file lacks: another vendor's identity.
std::string untrustedAdvice(const TrustQuestion& question,
                            const platform::SignatureFailure& failure);

}  // namespace TamblorUpdater::tools
