#include "platform/CodeSignature.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "platform/PlatformError.h"
#include "platform/PropertyList.h"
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

// Running out of descriptors or threads says nothing of the signature: such a failure
// passes through as it is, to be reported as what it is. Called in a handler.
void passOnExhaustion(const PlatformError& failure) {
  if (failure.resourceExhausted()) throw;
}

// A failure to open or read a file of the signature folder: its absence is
// SignatureProblem::notSigned, anything else SignatureProblem::malformed. Called in a
// handler.
[[noreturn]] void throwSignatureFileFailure(const sealed::ItemError& error,
                                            const std::string& path) {
  passOnExhaustion(error);
  if (error.errnum() == ENOENT || error.errnum() == ENOTDIR)
    throw SignatureFailure(SignatureProblem::notSigned, path);
  throw SignatureFailure(SignatureProblem::malformed, error.what());
}

// Both files of the signature folder, whole.
struct SignatureFiles {
  std::string manifest;
  std::string signature;
};

SignatureFiles readSignatureFiles(int bundle) {
  SignatureFiles files;
  const struct {
    std::string_view name;
    std::size_t limit;
    std::string* into;
  } parts[] = {{sealed::kManifestName, kMaxManifestSize, &files.manifest},
               {sealed::kSignatureName, kMaxSignatureSize, &files.signature}};
  for (const auto& part : parts) {
    const std::string path = sealed::signatureFilePath(part.name);
    try {
      *part.into = sealed::readFileBeneath(bundle, path, part.limit);
    } catch (const sealed::ItemError& error) {
      throwSignatureFileFailure(error, path);
    }
  }
  return files;
}

// The manifest, open, and the signature's bytes.
struct OpenSignature {
  FileDescriptor manifest;
  std::string signature;
};

OpenSignature openSignature(int bundle) {
  OpenSignature files;
  const std::string manifestPath = sealed::signatureFilePath(sealed::kManifestName);
  try {
    files.manifest = sealed::openFileBeneath(bundle, manifestPath);
  } catch (const sealed::ItemError& error) {
    throwSignatureFileFailure(error, manifestPath);
  }
  const std::string signaturePath = sealed::signatureFilePath(sealed::kSignatureName);
  try {
    files.signature = sealed::readFileBeneath(bundle, signaturePath, kMaxSignatureSize);
  } catch (const sealed::ItemError& error) {
    throwSignatureFileFailure(error, signaturePath);
  }
  return files;
}

bool isDirectoryAt(int directory, const char* name) {
  struct stat status {};
  return ::fstatat(directory, name, &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(status.st_mode);
}

// Raises SignatureFailure for the first check the bundle fails; a PlatformError that
// escapes means the check itself could not be made.
//
// The manifest is never held whole, nor its items: a bundle's size in files costs no
// memory. It is read from its file once for the signature, then again for the walk and
// again for the hashing, each time compared with the SHA-256 of the bytes the signature
// was checked over, so that a manifest changed in between fails.
CodeSigner validateBundle(int bundle, const std::string& display,
                          const std::filesystem::path& trustedRoots, SealedItems items, int level) {
  const OpenSignature files = openSignature(bundle);
  const sealed::ManifestSource readManifest =
      [file = sealed::manifestInFile(
           files.manifest.get(), sealed::signatureFilePath(sealed::kManifestName),
           kMaxManifestSize)](std::uint64_t offset, std::span<char> into) {
        try {
          return file(offset, into);
        } catch (const sealed::ItemError& error) {
          passOnExhaustion(error);
          throw SignatureFailure(SignatureProblem::malformed, error.what());
        }
      };
  Sha256 signedBytes;
  std::uint64_t offset = 0;
  CodeSigner signer = cms::verifyDetached(
      [&](std::span<char> into) {
        const std::size_t count = readManifest(offset, into);
        signedBytes.update(std::string_view(into.data(), count));
        offset += count;
        return count;
      },
      files.signature, trustedRoots);
  const Sha256Digest signedDigest = signedBytes.finish();

  // Everything that the listing shows, before any file is read: an item grown to any size
  // costs no more than a look at its size. Links and nested bundles are few, and are kept
  // for the checks that follow.
  sealed::ManifestReader walk(readManifest, signedDigest);
  std::vector<Item> links;
  std::vector<std::string> nestedPaths;
  const auto keep = [&](const Item& item) {
    if (item.kind == Kind::link) links.push_back(item);
    if (item.kind == Kind::directory && item.path.ends_with(kNestedSignatureSuffix))
      nestedPaths.push_back(item.path.substr(0, item.path.size() - kNestedSignatureSuffix.size()));
  };
  const bool compared = items == SealedItems::compared;
  try {
    if (compared) {
      sealed::compareWithDisk(bundle, display, walk, keep);
    } else {
      // Proven as they were when compared: only the manifest is read.
      while (const Item* item = walk.next()) keep(*item);
    }
  } catch (const SignatureFailure&) {
    throw;
  } catch (const PlatformError& error) {
    passOnExhaustion(error);
    throw SignatureFailure(SignatureProblem::unreadable, error.what());
  }
  // In walk order, as the manifest lists them: what linkStaysInside looks links up in.
  for (const Item& link : links)
    if (!sealed::linkStaysInside(links, link))
      throw SignatureFailure(SignatureProblem::linkEscapes, link.path);

  if (compared) {
    sealed::ManifestReader contents(readManifest, signedDigest);
    try {
      sealed::checkFileContents(bundle, contents);
    } catch (const sealed::ItemError& error) {
      passOnExhaustion(error);
      throw SignatureFailure(SignatureProblem::unreadable, error.what());
    }
  }

  for (const std::string& nestedPath : nestedPaths) {
    if (level + 1 > kMaxNestedLevels)
      throw SignatureFailure(SignatureProblem::nestedCodeInvalid,
                             nestedPath + ": nested too deeply");
    try {
      const FileDescriptor nested =
          sealed::openBeneath(bundle, nestedPath, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      validateBundle(nested.get(), display + "/" + nestedPath, trustedRoots, items, level + 1);
    } catch (const sealed::ItemError& error) {
      passOnExhaustion(error);
      throw SignatureFailure(SignatureProblem::nestedCodeInvalid, error.what());
    } catch (const SignatureFailure& inner) {
      throw SignatureFailure(SignatureProblem::nestedCodeInvalid, nestedPath + ": " + inner.what());
    }
  }

  signer.identifier = walk.identifier();
  return signer;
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
    bytes = sealed::readFileBeneath(bundle, std::string(kInfoPlistPath), kMaxManifestSize);
  } catch (const sealed::ItemError& error) {
    throw PlatformError::fromErrno("read", display / kInfoPlistPath,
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
    sealed::hashFiles(directory.get(), manifest.items);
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

// The bundle's folder, or notABundle.
FileDescriptor openBundle(const std::filesystem::path& bundle) {
  FileDescriptor directory(::open(bundle.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!directory.valid()) {
    if (isOutOfDescriptors(errno)) throw PlatformError::fromErrno("open", bundle, errno);
    throw SignatureFailure(SignatureProblem::notABundle, {}, errno);
  }
  if (!isDirectoryAt(directory.get(), "Contents"))
    throw SignatureFailure(SignatureProblem::notABundle, {});
  return directory;
}

}  // namespace

CodeSigner validateSignature(const std::filesystem::path& bundle,
                             const std::filesystem::path& trustedRoots, SealedItems items) {
  const FileDescriptor directory = openBundle(bundle);
  try {
    return validateBundle(directory.get(), bundle.string(), trustedRoots, items, 0);
  } catch (const SignatureFailure&) {
    throw;
  } catch (const PlatformError& error) {
    passOnExhaustion(error);
    throw SignatureFailure(SignatureProblem::unreadable, error.what());
  }
}

CodeSigner signerOf(const std::filesystem::path& bundle,
                    const std::filesystem::path& trustedRoots) {
  const FileDescriptor directory = openBundle(bundle);
  try {
    SignatureFiles files;
    try {
      files = readSignatureFiles(directory.get());
    } catch (const SignatureFailure& failure) {
      if (failure.problem() == SignatureProblem::notSigned) return {};
      throw;
    }
    std::optional<std::string> identifier;
    try {
      identifier = sealed::decodeManifest(files.manifest).identifier;
    } catch (const SignatureFailure&) {
      // Undecodable: no identifier.
    }
    CodeSigner signer;
    try {
      signer = cms::verifyDetached(files.manifest, files.signature, trustedRoots);
    } catch (const SignatureFailure&) {
      // Invalid or untrusted: no team.
    }
    signer.identifier = std::move(identifier);
    return signer;
  } catch (const SignatureFailure&) {
    throw;
  } catch (const PlatformError& error) {
    passOnExhaustion(error);
    throw SignatureFailure(SignatureProblem::unreadable, error.what());
  }
}

std::string sealedManifestSha256(const std::filesystem::path& bundle) {
  const FileDescriptor directory = openBundle(bundle);
  try {
    return lowercaseHex(sha256Of(readSignatureFiles(directory.get()).manifest));
  } catch (const SignatureFailure&) {
    throw;
  } catch (const PlatformError& error) {
    passOnExhaustion(error);
    throw SignatureFailure(SignatureProblem::unreadable, error.what());
  }
}

void signBundle(const std::filesystem::path& bundle, const SigningIdentity& identity,
                const std::optional<std::string>& identifier) {
  signOne(bundle, identity, identifier, 0);
}

}  // namespace TamblorUpdater::platform
