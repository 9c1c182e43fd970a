#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/PlatformError.h"

// Static code signatures of bundles, as the updater checks them. On Linux a bundle is
// signed by sealing every item under it in a manifest kept in Contents/_CodeSignature/
// and signing the manifest's bytes with a detached CMS signature (SHA-256) that carries
// the signer's certificate chain (platform/linux/Signing.h makes them).
namespace TamblorUpdater::platform {

// What a signature check found. Each problem has its own negative number, which reports
// show where they have nothing better to say, and a one-line description.
enum class SignatureProblem : std::int32_t {
  notABundle = -71001,
  notSigned = -71002,
  malformed = -71003,
  invalid = -71004,
  untrusted = -71005,
  noCodeSigningUsage = -71006,
  itemMissing = -71007,
  itemModified = -71008,
  itemKindChanged = -71009,
  itemNotSealed = -71010,
  linkEscapes = -71011,
  nestedCodeInvalid = -71012,
  unreadable = -71013,
  specialFile = -71014,
  specialPermissions = -71015,
  formatOutdated = -71016,
};

// The one-line description of the problem.
std::string_view describeSignatureProblem(SignatureProblem problem);

// The one failure of this header: a bundle's signature could not be read or failed a
// check. Its description is the problem's description, then ": " and the detail (what
// failed, or the step that could not be made) when there is one. When the system refused
// the check a resource or an item, errnum() is the errno it gave, 0 otherwise.
class SignatureFailure : public PlatformError {
 public:
  SignatureFailure(SignatureProblem problem, std::string_view detail, int errnum = 0);

  SignatureProblem problem() const noexcept { return problem_; }
  const std::string& detail() const noexcept { return detail_; }

 private:
  SignatureProblem problem_;
  std::string detail_;
};

// Who signed a bundle.
struct CodeSigner {
  // The signing identifier, when the bundle is signed.
  std::optional<std::string> identifier;
  // The leaf certificate's OU, only when its chain is trusted and it allows code signing.
  std::optional<std::string> teamIdentifier;
};

// Strictly validates the signature of the bundle at `bundle` (a directory with a Contents
// directory) against the roots this platform trusts for code signing, and returns who
// signed it. Strict: the CMS signature verifies over the manifest, which is in the
// current format, and chains to a trusted root through a leaf certificate that allows
// code signing; Contents/_CodeSignature holds the manifest and the signature and nothing
// else; every other item of the bundle is sealed, present, of its sealed kind and
// unchanged (a file's size and executable bit are compared before any file is read); no
// item is a special file or carries a setuid, setgid or sticky bit; no symbolic link
// leads outside the bundle; and every nested bundle that carries its own signature passes
// the same validation. Memory stays bounded by the manifest whatever is on disk. Raises
// SignatureFailure: notABundle when the location is not a bundle, otherwise the first
// check that failed (unreadable when a check could not be made).
//
// With SealedItems::provenUnchanged, for a bundle that passed this validation and whose
// every item has been proven unchanged since (platform/TreeSnapshot.h), the items are
// neither listed nor hashed again; everything else is checked as before, the signatures
// of the nested bundles included.
enum class SealedItems { compared, provenUnchanged };
CodeSigner validateSignature(const std::filesystem::path& bundle,
                             SealedItems items = SealedItems::compared);

// What the bundle's signature names, without checking what it seals: the identifier when
// the manifest decodes, the team only when the signer's chain is trusted and allows code
// signing; nothing for an unsigned bundle. Raises SignatureFailure when the location is
// not a bundle (notABundle) or its signature files cannot be read (malformed).
CodeSigner signerOf(const std::filesystem::path& bundle);

// The SHA-256 (64 lowercase hexadecimal digits) of the bundle's signed manifest, which
// names the build exactly: a delta is made from, and fits, the build of one manifest.
// Nothing of the signature is checked. Raises SignatureFailure as signerOf does, and
// notSigned for an unsigned bundle.
std::string sealedManifestSha256(const std::filesystem::path& bundle);

}  // namespace TamblorUpdater::platform
