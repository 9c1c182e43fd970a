/*
 * Computes the image's SHA-256 and checks an application bundle: the identity, version and build
 * in its Info.plist, then its code signature against the expected bundle identifier and team.
 * applicationMetadata and signatureInfo each turn platform failures into
 * InstallerError::invalidApplication. Resource exhaustion while reading Info.plist is let through
 * unchanged. checkApplication runs them in a fixed order, so the first mismatch found is the one
 * reported. revalidateApplication runs a lighter check beside a snapshot comparison. Unless both
 * succeed, it falls back to the full validateApplication.
 */
#include "TamblorUpdater/Verification.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "TamblorUpdater/InstallerError.h"
#include "platform/CodeSignature.h"
#include "platform/FileManager.h"
#include "platform/PlatformError.h"
#include "platform/PropertyList.h"
#include "platform/ReadOnlyFile.h"
#include "platform/Sha256.h"
#include "platform/SideBySide.h"
#include "platform/Unicode.h"

namespace TamblorUpdater {

namespace {

// 1 MiB per read, in a buffer on the heap rather than on the stack.
constexpr std::size_t kChecksumChunkSize = 1'048'576;

// Shared by an unparsable property list and a missing or non-string key, so all of them report the
// same text.
const std::string kInvalidMetadata = "Info.plist has missing or invalid version metadata.";

std::optional<std::string> textEntry(const platform::PropertyListValue& dictionary,
                                     std::string_view key) {
  const platform::PropertyListValue* value = dictionary.find(key);
  // An absent entry and a non-string one (an integer CFBundleVersion, say) both count as missing.
  // An empty string is kept as found.
  if (value == nullptr || value->string() == nullptr) return std::nullopt;
  return *value->string();
}

}  // namespace

std::string sha256(const std::filesystem::path& of) {
  // Closed after the digest text is built.
  platform::ReadOnlyFile file(of);
  // The ReadOnlyFile overload reads from the file's current position, which here is its start.
  return sha256(file);
}

std::string sha256(platform::ReadOnlyFile& file) {
  platform::Sha256 hash;
  const auto chunk = std::make_unique<char[]>(kChecksumChunkSize);
  // Each piece is hashed as it lands; only an empty read ends the loop.
  while (file.read(std::span(chunk.get(), kChecksumChunkSize),
                   [&hash](std::string_view piece) { hash.update(piece); }) != 0) {
  }
  // finish yields the raw digest; lowercaseHex turns it into the 64 lowercase hexadecimal digits.
  return platform::lowercaseHex(hash.finish());
}

ApplicationMetadata applicationMetadata(const std::filesystem::path& at,
                                        std::size_t infoPlistSizeLimit) {
  std::string bytes;
  try {
    // Through no link that another user may have planted, as the signature is read.
    bytes = platform::readFileInBundle(at, platform::kInfoPlistPath, infoPlistSizeLimit);
  } catch (const PlatformError& error) {
    // Rethrown untouched so observePhase can name the phase. Any other read failure, the size
    // limit included, becomes invalidApplication with the platform's message appended.
    if (error.resourceExhausted()) throw;
    throw InstallerError::invalidApplication(std::string("Could not read Info.plist: ") +
                                             error.what());
  }
  platform::PropertyListValue root;
  try {
    root = platform::parsePropertyList(bytes);
  } catch (const PlatformError&) {
    // The parser's own message is dropped: every malformed property list gives kInvalidMetadata.
    throw InstallerError::invalidApplication(kInvalidMetadata);
  }
  auto bundleIdentifier = textEntry(root, "CFBundleIdentifier");
  auto version = textEntry(root, "CFBundleShortVersionString");
  auto build = textEntry(root, "CFBundleVersion");
  // All three must be present as strings. Their values are neither trimmed nor checked for
  // emptiness, so " 2.0 " and "" pass as read.
  if (!bundleIdentifier || !version || !build)
    throw InstallerError::invalidApplication(kInvalidMetadata);
  return ApplicationMetadata{.bundleIdentifier = std::move(*bundleIdentifier),
                             .version = std::move(*version),
                             .build = std::move(*build)};
}

SignatureInfo signatureInfo(const std::filesystem::path& at, platform::SealedItems items) {
  try {
    return platform::validateSignature(at, items);
  } catch (const platform::SignatureFailure& failure) {
    // notABundle is reported only by its numeric code and with no outcome set. Every other problem
    // carries the platform's message and the signatureRejected outcome.
    if (failure.problem() == platform::SignatureProblem::notABundle)
      throw InstallerError::invalidApplication(
          "Could not read code signature (" +
          std::to_string(static_cast<std::int32_t>(failure.problem())) + ").");
    throw InstallerError::invalidApplication(std::string("Code signature validation failed: ") +
                                             failure.what())
        .withOutcome(formats::UpdateOutcome::signatureRejected);
  }
}

namespace {

void checkApplication(const std::filesystem::path& at, const std::string& bundleIdentifier,
                      const std::string& teamIdentifier, const std::optional<std::string>& version,
                      const std::optional<std::string>& build, platform::SealedItems items) {
  // Read with the default size limit, platform::kMaxPropertyListSize.
  const ApplicationMetadata metadata = applicationMetadata(at);
  // Texts from the plan and the bundle are shown with their control characters escaped,
  // so that the report stays one line and cannot drive the terminal.
  const auto shown = platform::escapedControlCharacters;
  // Identity, then version, then build, then the signature. Each mismatch carries the
  // identityMismatch outcome, and the first one found stops the check.
  if (!platform::canonicallyEqual(metadata.bundleIdentifier, bundleIdentifier))
    throw InstallerError::invalidApplication("Bundle identifier does not match (expected " +
                                             shown(bundleIdentifier) + ", found " +
                                             shown(metadata.bundleIdentifier) + ").")
        .withOutcome(formats::UpdateOutcome::identityMismatch);
  if (version && !platform::canonicallyEqual(metadata.version, *version))
    throw InstallerError::invalidApplication("Version does not match the feed (expected " +
                                             shown(*version) + ", found " +
                                             shown(metadata.version) + ").")
        .withOutcome(formats::UpdateOutcome::identityMismatch);
  if (build && !platform::canonicallyEqual(metadata.build, *build))
    throw InstallerError::invalidApplication("Build number does not match the feed (expected " +
                                             shown(*build) + ", found " + shown(metadata.build) +
                                             ").")
        .withOutcome(formats::UpdateOutcome::identityMismatch);

  // Read only once the metadata matches. A signature that names no identifier or no team counts as
  // a mismatch, not as a separate error.
  const SignatureInfo signature = signatureInfo(at, items);
  const bool identityMatches =
      signature.identifier && platform::canonicallyEqual(*signature.identifier, bundleIdentifier) &&
      signature.teamIdentifier &&
      platform::canonicallyEqual(*signature.teamIdentifier, teamIdentifier);
  if (!identityMatches)
    throw InstallerError::invalidApplication(
        "Developer ID identity does not match the installed app.")
        .withOutcome(formats::UpdateOutcome::identityMismatch);
}

}  // namespace

void validateApplication(const std::filesystem::path& at, const std::string& bundleIdentifier,
                         const std::string& teamIdentifier,
                         const std::optional<std::string>& version,
                         const std::optional<std::string>& build) {
  // SealedItems::compared: unlike revalidateApplication's provenUnchanged, this reads the sealed
  // items again.
  checkApplication(at, bundleIdentifier, teamIdentifier, version, build,
                   platform::SealedItems::compared);
}

bool revalidateApplication(const platform::TreeSnapshot& validatedSince,
                           const std::filesystem::path& at, const std::string& bundleIdentifier,
                           const std::string& teamIdentifier,
                           const std::optional<std::string>& version,
                           const std::optional<std::string>& build) {
  // In either order, a bundle proven unchanged since its validation passes it again; the
  // checks below read no sealed item and only give the trust file its say on the
  // signatures. Side by side, since the machine may be busy.
  bool unchanged = false;
  bool checked = false;
  // Each lambda writes only its own flag, and both flags are read once runSideBySide has returned.
  platform::runSideBySide([&] { unchanged = validatedSince.unchanged(at); },
                          [&] {
                            try {
                              checkApplication(at, bundleIdentifier, teamIdentifier, version, build,
                                               platform::SealedItems::provenUnchanged);
                              // Set only when every check passed; an InstallerError leaves it
                              // false.
                              checked = true;
                            } catch (const InstallerError&) {
                              // The failure to report is the one the full validation meets
                              // first.
                            }
                          });
  // Both must hold. A passing check on a changed bundle, or an unchanged bundle whose check
  // failed, goes on to the full validation, which raises the error that validation meets first.
  if (checked && unchanged) return true;
  validateApplication(at, bundleIdentifier, teamIdentifier, version, build);
  // Reached only when the full validation passed, since a failure there throws.
  return false;
}

}  // namespace TamblorUpdater
