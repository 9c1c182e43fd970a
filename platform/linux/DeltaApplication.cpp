/*
 * Builds a new bundle in a staging folder from a delta and the installed bundle. makeFromDelta
 * opens the installed bundle and the staging folder's parent, and applyDelta makes the staging
 * folder and removes it again on any failure. buildTarget checks the new manifest's CMS signature
 * and checks every operation against both manifests. It then makes the target's folders and links,
 * copies unchanged and moved files, and decodes each group of operations through GroupWriter,
 * which splits the decoded stream into its member files and checks each digest. Last it writes the
 * manifest and signature it received. StagingTree makes every item relative to a folder
 * descriptor.
 */
#include "platform/linux/DeltaApplication.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/linux/Cms.h"
#include "platform/linux/DescriptorOperations.h"
#include "platform/linux/FileDescriptor.h"
#include "platform/linux/SealedTree.h"
#include "platform/linux/TrustedRoots.h"

namespace TamblorUpdater::platform {

// The message carries a fixed prefix, while detail_ keeps the bare reason for callers that add
// their own wording.
DeltaError::DeltaError(const std::string& reason)
    : PlatformError("The delta is damaged: " + reason), detail_(reason) {}

namespace delta {

namespace {

namespace fs = std::filesystem;

// Upper bound on one copy request: a 3 GiB file takes at least three copy_file_range calls.
constexpr std::size_t kCopyChunk = std::size_t{1} << 30;

// Only files, keyed by path; the pointers lead into manifest.items, so the map is usable only
// while that manifest lives unchanged.
std::map<std::string, const sealed::Item*> filesOf(const sealed::Manifest& manifest) {
  std::map<std::string, const sealed::Item*> files;
  for (const sealed::Item& item : manifest.items)
    if (item.kind == sealed::Kind::file) files.emplace(item.path, &item);
  return files;
}

// The manifest holds digests as lowercase hex text, so the binary digest is converted before
// comparing; a null item, meaning the path is not listed, never matches.
bool matches(const sealed::Item* item, const Sha256Digest& digest, std::uint64_t size) {
  return item != nullptr && item->size == size && item->digest == lowercaseHex(digest);
}

const sealed::Item* find(const std::map<std::string, const sealed::Item*>& files,
                         const std::string& path) {
  const auto found = files.find(path);
  return found == files.end() ? nullptr : found->second;
}

// Where each target file comes from: an operation, or (none) the same base file.
std::map<std::string, const Operation*> sourcesOfFiles(const std::vector<Operation>& operations,
                                                       const sealed::Manifest& base,
                                                       const sealed::Manifest& target) {
  const auto baseFiles = filesOf(base);
  const auto targetFiles = filesOf(target);
  std::map<std::string, const Operation*> sources;
  // Every operation except an added one must name a base file that the installed manifest lists
  // with the very size and digest the delta expects.
  for (const Operation& operation : operations) {
    const std::string where = oneLine(operation.path);
    if (operation.kind != OperationKind::added &&
        !matches(find(baseFiles, operation.basePath), operation.baseDigest, operation.baseSize))
      throw DeltaError("its base file " + oneLine(operation.basePath) +
                       " is not in the installed build's manifest");
    // A removed path must be absent from the new build; it gets no entry in sources.
    if (operation.kind == OperationKind::removed) {
      if (targetFiles.contains(operation.path))
        throw DeltaError("it removes " + where + ", which the new build has");
      continue;
    }
    if (!matches(find(targetFiles, operation.path), operation.resultDigest, operation.resultSize))
      throw DeltaError("its result " + where + " is not in the new build's manifest");
    // A second operation with the same result path is refused, so each path has at most one
    // operation.
    if (!sources.emplace(operation.path, &operation).second)
      throw DeltaError("it makes " + where + " twice");
  }
  // A target file that no operation makes must be in the base with the same size and digest, and
  // maps to nullptr, so afterwards every target file has exactly one entry in sources.
  for (const auto& [path, item] : targetFiles) {
    if (sources.contains(path)) continue;
    const sealed::Item* same = find(baseFiles, path);
    if (same == nullptr || same->size != item->size || same->digest != item->digest)
      throw DeltaError("it leaves out " + oneLine(path));
    sources.emplace(path, nullptr);
  }
  return sources;
}

// Only the size is compared here, through fstat; contents are checked by callers where they need
// it. Running out of descriptors passes through unchanged rather than as a DeltaError.
FileDescriptor openInstalled(int installed, const std::string& path, std::uint64_t size) {
  FileDescriptor file;
  try {
    file = sealed::openFileBeneath(installed, path);
  } catch (const sealed::ItemError& error) {
    if (error.resourceExhausted() || isOutOfDescriptors(error.errnum())) throw;
    throw DeltaError("the installed file " + oneLine(path) + " cannot be read: " + error.reason());
  }
  struct stat status {};
  if (::fstat(file.get(), &status) != 0) throw sealed::ItemError(path, errno);
  if (static_cast<std::uint64_t>(status.st_size) != size)
    throw DeltaError("the installed file " + oneLine(path) + " is not the delta's base");
  return file;
}

// A base file's bytes, checked against the digest the delta expects before they are used.
std::string readBase(int installed, const std::string& path, const Sha256Digest& digest,
                     std::uint64_t size) {
  std::string bytes;
  try {
    bytes = sealed::readFileBeneath(installed, path, static_cast<std::size_t>(size));
  } catch (const sealed::ItemError& error) {
    if (isOutOfDescriptors(error.errnum())) throw;
    throw DeltaError("the installed file " + oneLine(path) + " cannot be read: " + error.reason());
  }
  // A short read or a different SHA-256 is refused, so the bytes returned are exactly the base the
  // delta was made against.
  if (bytes.size() != size || sha256Of(bytes) != digest)
    throw DeltaError("the installed file " + oneLine(path) + " is not the delta's base");
  return bytes;
}

// The staging copy: every item made relative to its folder's descriptor, never through a
// link, and made with the modes the copy tool gives.
class StagingTree {
 public:
  // folder_ is borrowed, not owned: the caller keeps that descriptor open for the tree's whole
  // use.
  StagingTree(int folder, std::string path) : folder_(folder), path_(std::move(path)) {}

  void makeFolder(const std::string& path) {
    const auto [parent, name] = parentOf(path);
    // The fchmodat gives 0755 whatever the process umask removed from the mkdirat mode.
    if (::mkdirat(parent.get(), name.c_str(), 0755) != 0 ||
        ::fchmodat(parent.get(), name.c_str(), 0755, AT_SYMLINK_NOFOLLOW) != 0)
      throw PlatformError::fromErrno("create", display(path), errno);
  }

  void makeLink(const std::string& path, const std::string& linkTarget) {
    const auto [parent, name] = parentOf(path);
    if (::symlinkat(linkTarget.c_str(), parent.get(), name.c_str()) != 0)
      throw PlatformError::fromErrno("create", display(path), errno);
  }

  FileDescriptor makeFile(const std::string& path, bool executable) {
    const auto [parent, name] = parentOf(path);
    // O_EXCL makes an existing entry fail instead of being reused; the file starts at 0600 and
    // only then gets its final mode, independent of umask.
    FileDescriptor file(openAt(parent.get(), name.c_str(),
                               O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file.valid() || ::fchmod(file.get(), executable ? 0755 : 0644) != 0)
      throw PlatformError::fromErrno("create", display(path), errno);
    return file;
  }

  fs::path display(const std::string& path) const { return fs::path(path_) / path; }

 private:
  // Without a slash, folder_ is duplicated so that the returned descriptor can close without
  // closing folder_. Otherwise the parent is opened beneath folder_ and must already exist, so a
  // folder has to be made before anything inside it.
  std::pair<FileDescriptor, std::string> parentOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
      FileDescriptor self(::fcntl(folder_, F_DUPFD_CLOEXEC, 0));
      if (!self.valid()) throw PlatformError::fromErrno("open", fs::path(path_), errno);
      return {std::move(self), path};
    }
    FileDescriptor parent;
    try {
      parent =
          sealed::openBeneath(folder_, path.substr(0, slash), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } catch (const sealed::ItemError& error) {
      throw PlatformError("open", display(path.substr(0, slash)), error.reason());
    }
    return {std::move(parent), path.substr(slash + 1)};
  }

  int folder_;
  std::string path_;
};

// With null offsets copy_file_range reads and writes at both descriptors' own offsets, so `from`
// must still be at offset 0. Each round asks for at most min(size - copied, 1 GiB) bytes.
void copyFile(int from, int to, std::uint64_t size, const fs::path& display) {
  std::uint64_t copied = 0;
  bool kernelCopy = true;
  std::string buffer;
  while (copied < size) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(size - copied, kCopyChunk));
    ssize_t got = -1;
    if (kernelCopy) {
      got = ::copy_file_range(from, nullptr, to, nullptr, want, 0);
      // These errors mean the kernel cannot copy between this pair. The same piece is then retried
      // with read and write, and kernel copying is not tried again for this file.
      if (got < 0 &&
          (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL)) {
        kernelCopy = false;
        continue;
      }
    } else {
      buffer.resize(kReadPieceSize);
      got = ::read(from, buffer.data(), std::min(want, buffer.size()));
      if (got > 0)
        writeAll(to, std::string_view(buffer.data(), static_cast<std::size_t>(got)), display);
    }
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw PlatformError::fromErrno("copy", display, errno);
    // End of input before `size` bytes means the installed file is shorter than its manifest said.
    if (got == 0) throw DeltaError("the installed file " + display.filename().string() + " shrank");
    copied += static_cast<std::uint64_t>(got);
  }
}

// Hands the group's content to its members' files in turn, each checked as it ends.
class GroupWriter {
 public:
  // The constructor already opens the first member's file, and finishes at once any empty files at
  // the front.
  GroupWriter(StagingTree& tree, const std::vector<Operation>& operations,
              const std::vector<std::uint32_t>& members,
              const std::map<std::string, const sealed::Item*>& targetFiles)
      : tree_(tree), operations_(operations), members_(members), targetFiles_(targetFiles) {
    openNext();
  }

  // Bytes are split across files in member order. With members of 3 and 2 bytes, a write of 4
  // fills and checks the first, then puts 1 byte into the second, leaving left_ at 1.
  void write(std::string_view bytes) {
    while (!bytes.empty()) {
      if (!file_) throw DeltaError("a group holds more than its files");
      const auto piece = static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), left_));
      writeAll(file_->get(), bytes.substr(0, piece), tree_.display(current().path));
      hash_->update(bytes.substr(0, piece));
      left_ -= piece;
      bytes.remove_prefix(piece);
      if (left_ == 0) finishFile();
    }
  }

  // An open file here means the decoded stream ended before all members were filled.
  void finish() {
    if (file_) throw DeltaError("a group holds less than its files");
  }

 private:
  // next_ has already moved past the member being written, hence the minus one.
  const Operation& current() const { return operations_[members_[next_ - 1]]; }

  // A zero-size member is finished at once, so the digest of empty content is checked against it,
  // and finishFile then opens the next member.
  void openNext() {
    while (next_ < members_.size()) {
      const Operation& operation = operations_[members_[next_++]];
      file_ = tree_.makeFile(operation.path, targetFiles_.at(operation.path)->executable);
      hash_.emplace();
      left_ = operation.resultSize;
      if (left_ != 0) return;
      finishFile();
      return;
    }
  }

  void finishFile() {
    const Operation& operation = current();
    if (hash_->finish() != operation.resultDigest)
      throw DeltaError("the new contents of " + oneLine(operation.path) +
                       " do not match their digest");
    file_.reset();
    hash_.reset();
    openNext();
  }

  StagingTree& tree_;
  const std::vector<Operation>& operations_;
  const std::vector<std::uint32_t>& members_;
  const std::map<std::string, const sealed::Item*>& targetFiles_;
  std::size_t next_ = 0;
  std::optional<FileDescriptor> file_;
  std::optional<Sha256> hash_;
  std::uint64_t left_ = 0;
};

// Order matters: the signature over the new manifest is checked before that manifest is decoded or
// any item is made.
CodeSigner buildTarget(const DeltaSource& source, int installed, int stagingFolder,
                       const fs::path& staging, const fs::path& trustedRoots) {
  std::string baseManifestBytes;
  try {
    baseManifestBytes = sealed::readFileBeneath(
        installed, sealed::signatureFilePath(sealed::kManifestName), kManifestSizeLimit);
  } catch (const sealed::ItemError& error) {
    if (isOutOfDescriptors(error.errnum())) throw;
    throw DeltaError("the installed build's manifest cannot be read: " + error.reason());
  }
  DeltaReader reader(source, baseManifestBytes);
  CodeSigner signer =
      cms::verifyDetached(reader.targetManifest(), reader.signature(), trustedRoots);
  const sealed::Manifest base = sealed::decodeManifest(baseManifestBytes);
  sealed::Manifest target;
  try {
    target = sealed::decodeManifest(reader.targetManifest());
  } catch (const SignatureFailure& failure) {
    throw DeltaError("its manifest is malformed: " + failure.detail());
  }
  signer.identifier = target.identifier;
  const auto sources = sourcesOfFiles(reader.operations(), base, target);
  const auto targetFiles = filesOf(target);

  StagingTree tree(stagingFolder, staging.string());
  // Items are made in manifest order, which has to list each folder before its contents for
  // StagingTree to find parents.
  for (const sealed::Item& item : target.items) {
    switch (item.kind) {
      case sealed::Kind::directory:
        tree.makeFolder(item.path);
        break;
      case sealed::Kind::link:
        tree.makeLink(item.path, item.linkTarget);
        break;
      case sealed::Kind::file: {
        const Operation* operation = sources.at(item.path);
        // Files that an operation adds or patches are skipped here and come later from the groups;
        // only moved and unchanged files are copied.
        if (operation != nullptr && operation->kind != OperationKind::moved) break;
        const std::string& from = operation != nullptr ? operation->basePath : item.path;
        const FileDescriptor in = openInstalled(installed, from, item.size);
        if (operation != nullptr) {
          // A moved file's bytes are checked before they are copied.
          Sha256 hash;
          // pread leaves the descriptor's offset at 0, which copyFile below relies on.
          std::string piece(kReadPieceSize, '\0');
          for (std::uint64_t offset = 0; offset < item.size;) {
            const ssize_t got =
                ::pread(in.get(), piece.data(), piece.size(), static_cast<off_t>(offset));
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0)
              throw DeltaError("the installed file " + oneLine(from) + " cannot be read");
            hash.update(std::string_view(piece.data(), static_cast<std::size_t>(got)));
            offset += static_cast<std::uint64_t>(got);
          }
          if (hash.finish() != operation->baseDigest)
            throw DeltaError("the installed file " + oneLine(from) + " is not the delta's base");
        }
        const FileDescriptor out = tree.makeFile(item.path, item.executable);
        copyFile(in.get(), out.get(), item.size, tree.display(item.path));
        break;
      }
      // Nothing is made for other kinds.
      case sealed::Kind::other:
        break;
    }
  }

  const std::vector<Operation>& operations = reader.operations();
  while (const auto members = reader.nextGroup()) {
    std::string prefix;
    // The prefix joins the base bytes of the group's patch members in member order: patch A with a
    // 10-byte base, added B, then patch C with a 5-byte base give a 15-byte prefix, A's bytes
    // first.
    for (const std::uint32_t member : *members) {
      const Operation& operation = operations[member];
      if (operation.encoding == Encoding::patch)
        prefix += readBase(installed, operation.basePath, operation.baseDigest, operation.baseSize);
    }
    GroupWriter writer(tree, operations, *members, targetFiles);
    reader.decodeGroup(prefix, [&](std::string_view bytes) { writer.write(bytes); });
    writer.finish();
  }

  // The signature folder comes last, holding the same manifest and signature bytes that were
  // verified above.
  tree.makeFolder(std::string(sealed::kSignatureFolder));
  for (const auto& [name, bytes] : {std::pair{sealed::kManifestName, &reader.targetManifest()},
                                    std::pair{sealed::kSignatureName, &reader.signature()}}) {
    const std::string path = sealed::signatureFilePath(name);
    writeAll(tree.makeFile(path, false).get(), *bytes, tree.display(path));
  }
  return signer;
}

}  // namespace

// The descriptor is borrowed. Each returned reader keeps its own offset from 0 and uses pread,
// leaving the descriptor's offset untouched, and returns 0 at the end.
DeltaSource deltaInFile(int file, fs::path display) {
  return [file, display = std::move(display), offset = off_t{0}](std::span<char> into) mutable {
    for (;;) {
      const ssize_t got = ::pread(file, into.data(), into.size(), offset);
      if (got >= 0) {
        offset += got;
        return static_cast<std::size_t>(got);
      }
      if (errno != EINTR) throw PlatformError::fromErrno("read", display, errno);
    }
  };
}

CodeSigner applyDelta(const DeltaSource& source, int installed, int folder, const std::string& name,
                      const fs::path& staging, const fs::path& trustedRoots) {
  // A duplicate, so that closing it never closes the caller's folder.
  const FileDescriptor parent(::fcntl(folder, F_DUPFD_CLOEXEC, 0));
  if (!parent.valid()) throw PlatformError::fromErrno("open", staging.parent_path(), errno);
  // Made private with 0700, and mkdirat fails on an existing name, so an existing folder is never
  // reused, nor removed by the cleanup below.
  if (::mkdirat(parent.get(), name.c_str(), 0700) != 0)
    throw PlatformError::fromErrno("create", staging, errno);
  try {
    const FileDescriptor stagingFolder(
        openAt(parent.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!stagingFolder.valid()) throw PlatformError::fromErrno("open", staging, errno);
    CodeSigner signer = buildTarget(source, installed, stagingFolder.get(), staging, trustedRoots);
    // Opened to 0755 only once the whole tree is built and checked.
    if (::fchmod(stagingFolder.get(), 0755) != 0)
      throw PlatformError::fromErrno("change the mode of", staging, errno);
    return signer;
  } catch (...) {
    try {
      removeIn(parent.get(), name, staging);
    } catch (...) {
      // What caused the failure is what is reported.
    }
    throw;
  }
}

}  // namespace delta

void makeFromDelta(const ReadOnlyFile& deltaFile, const std::filesystem::path& installed,
                   int folder, const std::string& name, const std::filesystem::path& display) {
  const FileDescriptor bundle(
      openAt(AT_FDCWD, installed.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!bundle.valid()) throw PlatformError::fromErrno("open", installed, errno);
  try {
    // The delta's signature is checked against the installed trusted roots.
    delta::applyDelta(delta::deltaInFile(deltaFile.descriptor(), display), bundle.get(), folder,
                      name, display, installedTrustedRoots());
  } catch (const SignatureFailure& failure) {
    throw DeltaError(std::string("its signature: ") + failure.what());
  }
}

// Stages into the folder that holds `staging`, under its last path component.
void makeFromDelta(const ReadOnlyFile& deltaFile, const std::filesystem::path& installed,
                   const std::filesystem::path& staging) {
  const FileDescriptor folder(
      openAt(AT_FDCWD, staging.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.valid()) throw PlatformError::fromErrno("open", staging.parent_path(), errno);
  makeFromDelta(deltaFile, installed, folder.get(), staging.filename().string(), staging);
}

}  // namespace TamblorUpdater::platform
