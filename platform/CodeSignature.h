#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/PropertyList.h"

// Static code signatures of bundles, as the updater checks them. On Linux a bundle is
// signed by sealing every item under it in a manifest kept in Contents/_CodeSignature/
// and signing the manifest's bytes with a detached CMS signature (SHA-256) that carries
// the signer's certificate chain (platform/linux/Signing.h makes them).
namespace TamblorUpdater::platform {

// 0 is success; every failure has its own negative value and a one-line description.
using SignatureStatus = std::int32_t;

inline constexpr SignatureStatus kSignatureSuccess = 0;
inline constexpr SignatureStatus kSignatureNotABundle = -71001;
inline constexpr SignatureStatus kSignatureNotSigned = -71002;
inline constexpr SignatureStatus kSignatureMalformed = -71003;
inline constexpr SignatureStatus kSignatureInvalid = -71004;
inline constexpr SignatureStatus kSignatureUntrusted = -71005;
inline constexpr SignatureStatus kSignatureNoCodeSigningUsage = -71006;
inline constexpr SignatureStatus kSignatureItemMissing = -71007;
inline constexpr SignatureStatus kSignatureItemModified = -71008;
inline constexpr SignatureStatus kSignatureItemKindChanged = -71009;
inline constexpr SignatureStatus kSignatureItemNotSealed = -71010;
inline constexpr SignatureStatus kSignatureLinkEscapes = -71011;
inline constexpr SignatureStatus kSignatureNestedCodeInvalid = -71012;
inline constexpr SignatureStatus kSignatureUnreadable = -71013;
inline constexpr SignatureStatus kSignatureSpecialFile = -71014;
inline constexpr SignatureStatus kSignatureSpecialPermissions = -71015;
inline constexpr SignatureStatus kSignatureFormatOutdated = -71016;

// The one-line description of a status ("unknown status" for values not listed above).
std::string_view describeSignatureStatus(SignatureStatus status);

// The code of one bundle, as created by createStaticCode.
class StaticCode;
struct StaticCodeRelease {
  void operator()(StaticCode* code) const noexcept;
};
using StaticCodeHandle = std::unique_ptr<StaticCode, StaticCodeRelease>;

// Creates the static code object of the bundle directory at `bundle` (a directory with a
// Contents directory). Its signature will be judged against the roots this platform
// trusts for code signing. Returns kSignatureNotABundle, and leaves `code` empty, when
// the location is not a bundle.
SignatureStatus createStaticCode(const std::filesystem::path& bundle, StaticCodeHandle& code);

// Strict validation: the CMS signature verifies over the manifest, which is in the
// current format, and chains to a trusted root through a leaf certificate that allows
// code signing; Contents/_CodeSignature holds the manifest and the signature and nothing
// else; every other item of the bundle is sealed, present, of its sealed kind and
// unchanged (a file's size and executable bit are compared before any file is read); no
// item is a special file or carries a setuid, setgid or sticky bit; no symbolic link
// leads outside the bundle; and every nested bundle that carries its own signature passes
// the same validation. Memory stays bounded by the manifest whatever is on disk. On
// failure, `errorDescription` (when given) receives one line naming what failed.
SignatureStatus checkStaticCodeValidity(StaticCode& code, std::string* errorDescription);

// Keys of the signing information.
inline constexpr std::string_view kSigningInformationIdentifier = "identifier";
inline constexpr std::string_view kSigningInformationTeamIdentifier = "teamid";

// The signing information: a dictionary holding the signing identifier when the bundle
// is signed, and the team identifier (the leaf certificate's OU) only when the
// certificate chain is trusted and allows code signing. After a successful validity
// check it reports what that check established.
SignatureStatus copySigningInformation(StaticCode& code,
                                       std::optional<PropertyListValue>& information);

}  // namespace TamblorUpdater::platform
