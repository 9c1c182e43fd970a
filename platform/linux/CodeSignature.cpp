#include "platform/CodeSignature.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <variant>

#include "platform/PlatformError.h"
#include "platform/linux/Cms.h"
#include "platform/linux/FileDescriptor.h"
#include "platform/linux/SealedTree.h"
#include "platform/linux/Signing.h"
#include "platform/linux/TrustedRoots.h"

namespace TamblorUpdater::platform {

namespace {

using sealed::Item;
using sealed::Kind;

constexpr std::size_t kMaxManifestSize = std::size_t{64} << 20;
constexpr std::size_t kMaxSignatureSize = std::size_t{1} << 20;
constexpr int kMaxNestedLevels = 16;
constexpr std::string_view kNestedSignatureSuffix = "/Contents/_CodeSignature";

std::string signatureFile(std::string_view name) {
  return std::string(sealed::kSignatureFolder) + "/" + std::string(name);
}

struct Outcome {
  SignatureStatus status = kSignatureSuccess;
  std::string description;
  std::string identifier;
  std::optional<std::string> teamIdentifier;
};

Outcome failed(SignatureStatus status, std::string_view detail) {
  Outcome outcome;
  outcome.status = status;
  outcome.description = std::string(describeSignatureStatus(status)) + ": " + std::string(detail);
  return outcome;
}

struct SignatureFiles {
  std::string manifest;
  std::string signature;
};

// Both files of the signature folder, or the failure that stands for their absence.
std::variant<SignatureFiles, Outcome> readSignatureFiles(int bundle) {
  SignatureFiles files;
  const struct {
    std::string_view name;
    std::size_t limit;
    std::string* into;
  } parts[] = {{sealed::kManifestName, kMaxManifestSize, &files.manifest},
               {sealed::kSignatureName, kMaxSignatureSize, &files.signature}};
  for (const auto& part : parts) {
    const std::string path = signatureFile(part.name);
    int error = 0;
    auto bytes = sealed::readFileBeneath(bundle, path, part.limit, error);
    if (!bytes) {
      if (error == ENOENT || error == ENOTDIR) return failed(kSignatureNotSigned, path);
      return failed(kSignatureMalformed, path + ": " +
                                             (error == EFBIG    ? "too large"
                                              : error == EINVAL ? "not a regular file"
                                                                : std::strerror(error)));
    }
    *part.into = std::move(*bytes);
  }
  return files;
}

bool isDirectoryAt(int directory, const char* name) {
  struct stat status {};
  return ::fstatat(directory, name, &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(status.st_mode);
}

Outcome validateBundle(int bundle, const std::string& display,
                       const std::filesystem::path& trustedRoots, int level) {
  auto read = readSignatureFiles(bundle);
  if (auto* failure = std::get_if<Outcome>(&read)) return std::move(*failure);
  SignatureFiles& files = std::get<SignatureFiles>(read);

  const cms::Verdict verdict = cms::verifyDetached(files.manifest, files.signature, trustedRoots);
  if (verdict.status != kSignatureSuccess) return failed(verdict.status, verdict.reason);

  if (const auto format = sealed::outdatedManifestFormat(files.manifest))
    return failed(kSignatureFormatOutdated, "manifest format " + std::to_string(*format) +
                                                "; re-sign the bundle with tamblor-codesign sign");
  sealed::Manifest manifest;
  if (auto reason = sealed::decodeManifest(files.manifest, manifest))
    return failed(kSignatureMalformed, *reason);
  // A large bundle's metadata is held about once: the manifest's text goes as soon as it
  // is decoded, the walk holds little beside it, and the files are hashed in place in the
  // decoded items.
  std::string().swap(files.manifest);

  // Everything that the listing shows, before any file is read: an item grown to any size
  // costs no more than a look at its size.
  try {
    if (auto mismatch = sealed::compareWithDisk(bundle, display, manifest))
      return failed(mismatch->status, mismatch->detail);
  } catch (const PlatformError& error) {
    return failed(kSignatureUnreadable, error.what());
  }
  for (const Item& item : manifest.items)
    if (item.kind == Kind::link && !sealed::linkStaysInside(manifest.items, item))
      return failed(kSignatureLinkEscapes, item.path);

  // The sealed digests, in the manifest's order, make way for the computed ones.
  std::vector<std::string> sealedDigests;
  sealedDigests.reserve(manifest.items.size());
  for (Item& item : manifest.items)
    if (item.kind == Kind::file) sealedDigests.push_back(std::move(item.digest));
  if (auto failure = sealed::hashFiles(bundle, manifest.items, sealed::FileSizes::enforce))
    return failed(kSignatureUnreadable,
                  manifest.items[failure->index].path + ": " + failure->reason);
  std::size_t nextDigest = 0;
  for (const Item& item : manifest.items)
    if (item.kind == Kind::file && item.digest != sealedDigests[nextDigest++])
      return failed(kSignatureItemModified, item.path + " (contents)");

  for (const Item& item : manifest.items) {
    if (item.kind != Kind::directory || !item.path.ends_with(kNestedSignatureSuffix)) continue;
    const std::string nestedPath =
        item.path.substr(0, item.path.size() - kNestedSignatureSuffix.size());
    if (level + 1 > kMaxNestedLevels)
      return failed(kSignatureNestedCodeInvalid, nestedPath + ": nested too deeply");
    const FileDescriptor nested(
        sealed::openBeneath(bundle, nestedPath, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!nested.valid())
      return failed(kSignatureNestedCodeInvalid, nestedPath + ": " + std::strerror(errno));
    const Outcome inner =
        validateBundle(nested.get(), display + "/" + nestedPath, trustedRoots, level + 1);
    if (inner.status != kSignatureSuccess)
      return failed(kSignatureNestedCodeInvalid, nestedPath + ": " + inner.description);
  }

  Outcome outcome;
  outcome.identifier = std::move(manifest.identifier);
  outcome.teamIdentifier = verdict.teamIdentifier;
  return outcome;
}

PropertyListValue signingDictionary(const std::optional<std::string>& identifier,
                                    const std::optional<std::string>& teamIdentifier) {
  PropertyListValue::Dictionary entries;
  if (identifier)
    entries.emplace_back(kSigningInformationIdentifier, PropertyListValue{*identifier});
  if (teamIdentifier)
    entries.emplace_back(kSigningInformationTeamIdentifier, PropertyListValue{*teamIdentifier});
  return PropertyListValue{std::move(entries)};
}

// ---------------------------------------------------------------------------------
// Signing.

FileDescriptor openBundleForSigning(const std::filesystem::path& bundle) {
  FileDescriptor directory(::open(bundle.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!directory.valid()) throw PlatformError::fromErrno("sign", bundle, errno);
  if (!isDirectoryAt(directory.get(), "Contents"))
    throw PlatformError("sign", bundle, "not a bundle (no Contents folder)");
  return directory;
}

std::string bundleIdentifier(int bundle, const std::filesystem::path& display) {
  int error = 0;
  const auto bytes =
      sealed::readFileBeneath(bundle, "Contents/Info.plist", kMaxManifestSize, error);
  if (!bytes)
    throw PlatformError::fromErrno("read", display / "Contents/Info.plist",
                                   error == EINVAL ? EISDIR : error);
  const PropertyListValue info = parsePropertyList(*bytes);
  const PropertyListValue* identifier = info.find("CFBundleIdentifier");
  if (identifier == nullptr || identifier->string() == nullptr)
    throw PlatformError("sign", display, "Info.plist has no CFBundleIdentifier text");
  return *identifier->string();
}

void writeNewFile(int directory, const char* name, std::string_view bytes,
                  const std::filesystem::path& display) {
  const FileDescriptor file(
      ::openat(directory, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!file.valid()) throw PlatformError::fromErrno("write", display, errno);
  while (!bytes.empty()) {
    const ssize_t written = ::write(file.get(), bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      throw PlatformError::fromErrno("write", display, errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

bool isInside(const std::string& path, const std::string& folder) {
  return path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/';
}

// Refuses what a seal cannot stand for: the copy tool refuses special files and drops
// special bits, and a link leading outside would make the bundle depend on its place.
void refuseUnsealable(const std::filesystem::path& bundle, const std::vector<Item>& items) {
  for (const Item& item : items) {
    if (item.kind == Kind::other)
      throw PlatformError("sign", bundle / item.path, "cannot seal a special file");
    if (item.specialBits != 0)
      throw PlatformError("sign", bundle / item.path,
                          "cannot seal an item with a setuid, setgid or sticky bit");
    if (item.kind == Kind::link && !sealed::linkStaysInside(items, item))
      throw PlatformError("sign", bundle / item.path, "the link leads outside the bundle");
  }
}

void signOne(const std::filesystem::path& bundle, const SigningIdentity& identity,
             const std::optional<std::string>& identifier, int level) {
  if (level > kMaxNestedLevels) throw PlatformError("sign", bundle, "bundles nested too deeply");
  const FileDescriptor directory = openBundleForSigning(bundle);

  // Nested bundles first, each of them signing its own nested ones.
  // Before anything is changed, so that a refused bundle keeps any earlier signature.
  std::vector<Item> items = sealed::listItems(directory.get(), bundle.string());
  refuseUnsealable(bundle, items);
  std::vector<std::string> nestedBundles;
  for (const Item& item : items) {
    if (item.kind != Kind::directory) continue;
    const std::string infoPath = item.path + "/Contents/Info.plist";
    const auto info = std::lower_bound(items.begin(), items.end(), infoPath,
                                       [](const Item& other, const std::string& path) {
                                         return sealed::walkOrderLess(other.path, path);
                                       });
    const bool hasInfo = info != items.end() && info->path == infoPath && info->kind == Kind::file;
    const bool insideAnother =
        std::any_of(nestedBundles.begin(), nestedBundles.end(),
                    [&](const std::string& outer) { return isInside(item.path, outer); });
    if (hasInfo && !insideAnother) nestedBundles.push_back(item.path);
  }
  for (const std::string& nested : nestedBundles)
    signOne(bundle / nested, identity, std::nullopt, level + 1);

  const std::string name = identifier ? *identifier : bundleIdentifier(directory.get(), bundle);
  std::error_code error;
  std::filesystem::remove_all(bundle / sealed::kSignatureFolder, error);
  if (error) throw PlatformError("sign", bundle / sealed::kSignatureFolder, error.message());

  sealed::Manifest manifest{.identifier = name, .items = {}};
  manifest.items = sealed::listItems(directory.get(), bundle.string());
  refuseUnsealable(bundle, manifest.items);
  if (auto failure = sealed::hashFiles(directory.get(), manifest.items, sealed::FileSizes::record))
    throw PlatformError("sign", bundle / manifest.items[failure->index].path, failure->reason);

  const std::string manifestBytes = sealed::encodeManifest(manifest);
  const std::string signature = cms::signDetached(manifestBytes, identity);

  const std::filesystem::path folder = bundle / sealed::kSignatureFolder;
  if (::mkdirat(directory.get(), std::string(sealed::kSignatureFolder).c_str(), 0755) != 0)
    throw PlatformError::fromErrno("sign", folder, errno);
  const FileDescriptor folderFd(sealed::openBeneath(
      directory.get(), std::string(sealed::kSignatureFolder), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folderFd.valid()) throw PlatformError::fromErrno("sign", folder, errno);
  writeNewFile(folderFd.get(), std::string(sealed::kManifestName).c_str(), manifestBytes,
               folder / sealed::kManifestName);
  writeNewFile(folderFd.get(), std::string(sealed::kSignatureName).c_str(), signature,
               folder / sealed::kSignatureName);
}

}  // namespace

class StaticCode {
 public:
  StaticCode(FileDescriptor directory, std::filesystem::path bundle,
             std::filesystem::path trustedRoots)
      : directory_(std::move(directory)),
        bundle_(std::move(bundle)),
        trustedRoots_(std::move(trustedRoots)) {}

  Outcome validate() {
    if (!validated_) {
      try {
        validated_ = validateBundle(directory_.get(), bundle_.string(), trustedRoots_, 0);
      } catch (const PlatformError& error) {
        validated_ = failed(kSignatureUnreadable, error.what());
      }
    }
    return *validated_;
  }

  // After a successful validation, what it established; otherwise what the signature
  // names, with the team only when the signer's chain is trusted.
  std::optional<PropertyListValue> signingInformation() {
    if (validated_ && validated_->status == kSignatureSuccess)
      return signingDictionary(validated_->identifier, validated_->teamIdentifier);
    auto read = readSignatureFiles(directory_.get());
    const auto* files = std::get_if<SignatureFiles>(&read);
    if (files == nullptr) {
      const Outcome& failure = std::get<Outcome>(read);
      if (failure.status == kSignatureNotSigned)
        return signingDictionary(std::nullopt, std::nullopt);
      return std::nullopt;
    }
    std::optional<std::string> identifier;
    sealed::Manifest manifest;
    if (!sealed::decodeManifest(files->manifest, manifest)) identifier = manifest.identifier;
    const cms::Verdict verdict =
        cms::verifyDetached(files->manifest, files->signature, trustedRoots_);
    return signingDictionary(
        identifier, verdict.status == kSignatureSuccess ? verdict.teamIdentifier : std::nullopt);
  }

 private:
  FileDescriptor directory_;
  std::filesystem::path bundle_;
  std::filesystem::path trustedRoots_;
  std::optional<Outcome> validated_;
};

void StaticCodeRelease::operator()(StaticCode* code) const noexcept { delete code; }

std::string_view describeSignatureStatus(SignatureStatus status) {
  switch (status) {
    case kSignatureSuccess:
      return "no error";
    case kSignatureNotABundle:
      return "the location is not a bundle folder";
    case kSignatureNotSigned:
      return "the code is not signed at all";
    case kSignatureMalformed:
      return "the signature data is malformed";
    case kSignatureInvalid:
      return "the signature does not verify";
    case kSignatureUntrusted:
      return "the signing certificate does not chain to a trusted root";
    case kSignatureNoCodeSigningUsage:
      return "the signing certificate does not allow code signing";
    case kSignatureItemMissing:
      return "a sealed item is missing";
    case kSignatureItemModified:
      return "a sealed item was modified";
    case kSignatureItemKindChanged:
      return "a sealed item changed kind";
    case kSignatureItemNotSealed:
      return "an item is not sealed";
    case kSignatureLinkEscapes:
      return "a symbolic link leads outside the bundle";
    case kSignatureNestedCodeInvalid:
      return "nested code is not validly signed";
    case kSignatureUnreadable:
      return "an item could not be read";
    case kSignatureSpecialFile:
      return "an item is a device, FIFO or socket";
    case kSignatureSpecialPermissions:
      return "an item carries a setuid, setgid or sticky bit";
    case kSignatureFormatOutdated:
      return "the signature's format is no longer accepted";
    default:
      return "unknown status";
  }
}

SignatureStatus createStaticCodeTrusting(const std::filesystem::path& bundle,
                                         const std::filesystem::path& trustedRoots,
                                         StaticCodeHandle& code) {
  code.reset();
  FileDescriptor directory(::open(bundle.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!directory.valid() || !isDirectoryAt(directory.get(), "Contents"))
    return kSignatureNotABundle;
  code.reset(new StaticCode(std::move(directory), bundle, trustedRoots));
  return kSignatureSuccess;
}

SignatureStatus checkStaticCodeValidity(StaticCode& code, std::string* errorDescription) {
  const Outcome outcome = code.validate();
  if (outcome.status != kSignatureSuccess && errorDescription != nullptr)
    *errorDescription = oneLine(outcome.description);
  return outcome.status;
}

SignatureStatus copySigningInformation(StaticCode& code,
                                       std::optional<PropertyListValue>& information) {
  information.reset();
  try {
    information = code.signingInformation();
  } catch (const PlatformError&) {
    return kSignatureUnreadable;
  }
  return information ? kSignatureSuccess : kSignatureMalformed;
}

void signBundle(const std::filesystem::path& bundle, const SigningIdentity& identity,
                const std::optional<std::string>& identifier) {
  signOne(bundle, identity, identifier, 0);
}

}  // namespace TamblorUpdater::platform
