#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "platform/CodeSignature.h"
#include "platform/PropertyList.h"
#include "platform/ReadOnlyFile.h"
#include "platform/TreeSnapshot.h"

// Verification: the disk image checksum, a bundle's Info.plist identity, its code
// signature, and the comparison against what the plan expects.
namespace TamblorUpdater {

// SHA-256 of the file as 64 lowercase hexadecimal digits, read in 1 MiB chunks.
// Raises the platform's open or read failure (PlatformError); anything but a regular file
// fails as a read.
std::string sha256(const std::filesystem::path& of);

// The same digest of a file already open, read from where it stands to its end.
std::string sha256(platform::ReadOnlyFile& file);

struct ApplicationMetadata {
  std::string bundleIdentifier;  // CFBundleIdentifier
  std::string version;           // CFBundleShortVersionString
  std::string build;             // CFBundleVersion
};

// Reads <bundle>/Contents/Info.plist, refusing one larger than the limit. Raises
// InstallerError::invalidApplication only.
ApplicationMetadata applicationMetadata(
    const std::filesystem::path& at,
    std::size_t infoPlistSizeLimit = platform::kMaxPropertyListSize);

// The signing identifier and the team identifier, each when the signature names it.
using SignatureInfo = platform::CodeSigner;

// Strictly validates the bundle's code signature against the installed layout's trusted
// roots and reads its identifiers. Raises InstallerError::invalidApplication only.
SignatureInfo signatureInfo(const std::filesystem::path& at,
                            platform::SealedItems items = platform::SealedItems::compared);

// Accepts the bundle or raises InstallerError::invalidApplication naming the first
// mismatch; version and build are compared only when given.
void validateApplication(const std::filesystem::path& at, const std::string& bundleIdentifier,
                         const std::string& teamIdentifier,
                         const std::optional<std::string>& version = std::nullopt,
                         const std::optional<std::string>& build = std::nullopt);

// validateApplication again, with the same expectations, for a bundle that passed it after
// the snapshot was taken: while the snapshot shows every item unchanged, the sealed items
// are not read again (its identity, its version and build and its signatures are); else
// the full validation. Fails exactly where validateApplication fails on the bundle as it
// is. True when the snapshot proved the bundle unchanged, false when it was validated in
// full.
bool revalidateApplication(const platform::TreeSnapshot& validatedSince,
                           const std::filesystem::path& at, const std::string& bundleIdentifier,
                           const std::string& teamIdentifier,
                           const std::optional<std::string>& version = std::nullopt,
                           const std::optional<std::string>& build = std::nullopt);

}  // namespace TamblorUpdater
