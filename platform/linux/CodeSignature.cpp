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
#include "platform/linux/SignatureFailure.h"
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

struct SignatureFiles {
  std::string manifest;
  std::string signature;
};

// Both files of the signature folder. Their absence is kSignatureNotSigned; anything else
// that keeps them from being read, kSignatureMalformed.
SignatureFiles readSignatureFiles(int bundle) {
  SignatureFiles files;
  const struct {
    std::string_view name;
    std::size_t limit;
    std::string* into;
  } parts[] = {{sealed::kManifestName, kMaxManifestSize, &files.manifest},
               {sealed::kSignatureName, kMaxSignatureSize, &files.signature}};
  for (const auto& part : parts) {
    const std::string path = signatureFile(part.name);
    try {
      *part.into = sealed::readFileBeneath(bundle, path, part.limit);
    } catch (const sealed::ItemError& error) {
      if (error.errnum() == ENOENT || error.errnum() == ENOTDIR)
        throw SignatureFailure(kSignatureNotSigned, path);
      throw SignatureFailure(kSignatureMalformed, error.what());
    }
  }
  return files;
}

bool isDirectoryAt(int directory, const char* name) {
  struct stat status {};
  return ::fstatat(directory, name, &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(status.st_mode);
}

// Raises SignatureFailure for the first check the bundle fails; a PlatformError that
// escapes means the check itself could not be made.
cms::Signer validateBundle(int bundle, const std::string& display,
                           const std::filesystem::path& trustedRoots, int level) {
  SignatureFiles files = readSignatureFiles(bundle);
  cms::Signer signer = cms::verifyDetached(files.manifest, files.signature, trustedRoots);
  sealed::Manifest manifest = sealed::decodeManifest(files.manifest);
  // A large bundle's metadata is held about once: the manifest's text goes as soon as it
  // is decoded, the walk holds little beside it, and the files are hashed in place in the
  // decoded items.
  std::string().swap(files.manifest);

  // Everything that the listing shows, before any file is read: an item grown to any size
  // costs no more than a look at its size.
  try {
    sealed::compareWithDisk(bundle, display, manifest);
  } catch (const SignatureFailure&) {
    throw;
  } catch (const PlatformError& error) {
    throw SignatureFailure(kSignatureUnreadable, error.what());
  }
  for (const Item& item : manifest.items)
    if (item.kind == Kind::link && !sealed::linkStaysInside(manifest.items, item))
      throw SignatureFailure(kSignatureLinkEscapes, item.path);

  // The sealed digests, in the manifest's order, make way for the computed ones.
  std::vector<std::string> sealedDigests;
  sealedDigests.reserve(manifest.items.size());
  for (Item& item : manifest.items)
    if (item.kind == Kind::file) sealedDigests.push_back(std::move(item.digest));
  try {
    sealed::hashFiles(bundle, manifest.items, sealed::FileSizes::enforce);
  } catch (const sealed::ItemError& error) {
    throw SignatureFailure(kSignatureUnreadable, error.what());
  }
  std::size_t nextDigest = 0;
  for (const Item& item : manifest.items)
    if (item.kind == Kind::file && item.digest != sealedDigests[nextDigest++])
      throw SignatureFailure(kSignatureItemModified, item.path + " (contents)");

  for (const Item& item : manifest.items) {
    if (item.kind != Kind::directory || !item.path.ends_with(kNestedSignatureSuffix)) continue;
    const std::string nestedPath =
        item.path.substr(0, item.path.size() - kNestedSignatureSuffix.size());
    if (level + 1 > kMaxNestedLevels)
      throw SignatureFailure(kSignatureNestedCodeInvalid, nestedPath + ": nested too deeply");
    try {
      const FileDescriptor nested =
          sealed::openBeneath(bundle, nestedPath, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      validateBundle(nested.get(), display + "/" + nestedPath, trustedRoots, level + 1);
    } catch (const sealed::ItemError& error) {
      throw SignatureFailure(kSignatureNestedCodeInvalid, error.what());
    } catch (const SignatureFailure& inner) {
      throw SignatureFailure(kSignatureNestedCodeInvalid, nestedPath + ": " + inner.what());
    }
  }

  signer.identifier = std::move(manifest.identifier);
  return signer;
}

PropertyListValue signingDictionary(const cms::Signer& signer) {
  PropertyListValue::Dictionary entries;
  if (signer.identifier)
    entries.emplace_back(kSigningInformationIdentifier, PropertyListValue{*signer.identifier});
  if (signer.teamIdentifier)
    entries.emplace_back(kSigningInformationTeamIdentifier,
                         PropertyListValue{*signer.teamIdentifier});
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
  std::string bytes;
  try {
    bytes = sealed::readFileBeneath(bundle, "Contents/Info.plist", kMaxManifestSize);
  } catch (const sealed::ItemError& error) {
    throw PlatformError::fromErrno("read", display / "Contents/Info.plist",
                                   error.errnum() == EINVAL ? EISDIR : error.errnum());
  }
  const PropertyListValue info = parsePropertyList(bytes);
  const PropertyListValue* identifier = info.find("CFBundleIdentifier");
  if (identifier == nullptr || identifier->string() == nullptr)
    throw PlatformError("sign", display, "Info.plist has no CFBundleIdentifier text");
  return *identifier->string();
}

void writeNewFile(int directory, const char* name, std::string_view bytes,
                  const std::filesystem::path& display) {
  const FileDescriptor file(
      openAt(directory, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!file.valid()) throw PlatformError::fromErrno("write", display, errno);
  writeAll(file.get(), bytes, display);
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
  try {
    sealed::hashFiles(directory.get(), manifest.items, sealed::FileSizes::record);
  } catch (const sealed::ItemError& failure) {
    throw PlatformError("sign", bundle / failure.path(), failure.reason());
  }

  const std::string manifestBytes = sealed::encodeManifest(manifest);
  const std::string signature = cms::signDetached(manifestBytes, identity);

  const std::filesystem::path folder = bundle / sealed::kSignatureFolder;
  if (::mkdirat(directory.get(), std::string(sealed::kSignatureFolder).c_str(), 0755) != 0)
    throw PlatformError::fromErrno("sign", folder, errno);
  FileDescriptor folderFd;
  try {
    folderFd = sealed::openBeneath(directory.get(), std::string(sealed::kSignatureFolder),
                                   O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } catch (const sealed::ItemError& failure) {
    throw PlatformError::fromErrno("sign", folder, failure.errnum());
  }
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

  // The signer, or the failure, of the one validation; a failure to check is
  // kSignatureUnreadable.
  const cms::Signer& validate() {
    if (std::holds_alternative<std::monostate>(validation_)) {
      try {
        validation_ = validateBundle(directory_.get(), bundle_.string(), trustedRoots_, 0);
      } catch (const SignatureFailure& failure) {
        validation_ = failure;
      } catch (const PlatformError& error) {
        validation_ = SignatureFailure(kSignatureUnreadable, error.what());
      }
    }
    if (const auto* failure = std::get_if<SignatureFailure>(&validation_)) throw *failure;
    return std::get<cms::Signer>(validation_);
  }

  // After a successful validation, what it established; otherwise what the signature
  // names, with the team only when the signer's chain is trusted. Nothing when the
  // signature files cannot be read.
  std::optional<PropertyListValue> signingInformation() {
    if (const auto* signer = std::get_if<cms::Signer>(&validation_))
      return signingDictionary(*signer);
    SignatureFiles files;
    try {
      files = readSignatureFiles(directory_.get());
    } catch (const SignatureFailure& failure) {
      if (failure.status() == kSignatureNotSigned) return signingDictionary({});
      return std::nullopt;
    }
    std::optional<std::string> identifier;
    try {
      identifier = sealed::decodeManifest(files.manifest).identifier;
    } catch (const SignatureFailure&) {
      // Undecodable: no identifier.
    }
    cms::Signer signer;
    try {
      signer = cms::verifyDetached(files.manifest, files.signature, trustedRoots_);
    } catch (const SignatureFailure&) {
      // Invalid or untrusted: no team.
    }
    signer.identifier = std::move(identifier);
    return signingDictionary(signer);
  }

 private:
  FileDescriptor directory_;
  std::filesystem::path bundle_;
  std::filesystem::path trustedRoots_;
  std::variant<std::monostate, cms::Signer, SignatureFailure> validation_;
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
  try {
    code.validate();
  } catch (const SignatureFailure& failure) {
    if (errorDescription != nullptr) *errorDescription = failure.what();
    return failure.status();
  }
  return kSignatureSuccess;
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
