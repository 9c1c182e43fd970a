#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/CodeSignature.h"
#include "platform/linux/Signing.h"

// Detached CMS signatures over a manifest, made and checked with OpenSSL.
namespace TamblorUpdater::platform::cms {

// A DER CMS SignedData over `content` (binary mode, SHA-256), carrying the signer's
// certificate and the chain's certificates. Raises PlatformError.
std::string signDetached(std::string_view content, const SigningIdentity& identity);

// Whether a chain's certificates must be valid at the time of the check. A sealed bundle
// stays valid after its certificate expires; what a server hands out anew each time
// (a feed) counts only while its signer's certificates are valid.
enum class CertificateTimes { ignored, validNow };

// Verifies the signature over `content` and the signer's chain against the roots in the
// PEM file `trustedRoots` (none when it is absent), looking at validity dates only as
// `times` asks, requiring the leaf to allow code signing. Returns the team, if the leaf names one
// (the identifier is the manifest's to tell). Raises SignatureFailure when the signature or the
// chain fails, PlatformError when the roots cannot be read or OpenSSL fails.
CodeSigner verifyDetached(std::string_view content, std::string_view signature,
                          const std::filesystem::path& trustedRoots,
                          CertificateTimes times = CertificateTimes::ignored);

// The content of a signature, read in order: fills the start of `into` with the next
// bytes and returns how many it filled, 0 at the end.
using ContentReader = std::function<std::size_t(std::span<char> into)>;

// The same, with the content read piece by piece as it is checked, never held whole.
// Whatever `read` raises is raised once OpenSSL is done, before any other failure.
CodeSigner verifyDetached(const ContentReader& read, std::string_view signature,
                          const std::filesystem::path& trustedRoots);

}  // namespace TamblorUpdater::platform::cms
