/*
 * Seals a bundle's tree of folders, files and symbolic links into a line-based manifest, and
 * checks a tree on disk against one. For sealing, listItems walks the tree in walk order,
 * hashFiles fills in each file's size and SHA-256 digest on a worker pool, and encodeManifest
 * writes escaped records. For checking, a ManifestReader streams records from memory or a file,
 * refusing malformed or misordered ones and, when given a digest, confirming the bytes it read
 * matched it. compareWithDisk then matches names, kinds, sizes, modes and link targets folder by
 * folder, and checkFileContents hashes file contents in batches on a pool. Both sides rely on path
 * lists being strictly ascending by walkOrderLess and on files being opened through openBeneath.
 */
#include "platform/linux/SealedTree.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <deque>
#include <exception>
#include <memory>
#include <span>

#include "platform/CodeSignature.h"
#include "platform/Hex.h"
#include "platform/PlatformError.h"
#include "platform/linux/WorkerPool.h"

namespace TamblorUpdater::platform::sealed {

namespace {

// Written into each new manifest's header; a reader accepts only this number and reports any lower
// positive number as outdated.
constexpr int kManifestFormat = 2;
constexpr std::string_view kManifestHeaderWord = "tamblor-seal ";
// Bounds manifest paths and link targets.
constexpr std::size_t kMaxPathBytes = 4096;
// Deepest folder nesting walked, and the most components a manifest path may have.
constexpr std::size_t kMaxDepth = 256;
// The kernel's own bound on links followed while resolving one path.
constexpr int kMaxLinkHops = 40;
constexpr unsigned kMaxHashThreads = 16;
// Set-user-ID, set-group-ID and sticky bits: a sealed item found on disk with any of them is
// refused.
constexpr mode_t kSpecialBits = S_ISUID | S_ISGID | S_ISVTX;
constexpr mode_t kExecuteBits = S_IXUSR | S_IXGRP | S_IXOTH;

// ---------------------------------------------------------------------------------
// Manifest text.

bool passesUnescaped(unsigned char byte) { return byte > 0x20 && byte < 0x7F && byte != '%'; }

// Bytes from 0x21 to 0x7E other than '%' pass unchanged; every other byte becomes '%' and two
// uppercase hex digits, so an escaped field holds no space or line break and records split cleanly
// on spaces. A space becomes "%20".
void appendEscaped(std::string& out, std::string_view field) {
  for (const char c : field) {
    const auto byte = static_cast<unsigned char>(c);
    if (passesUnescaped(byte)) {
      out += c;
    } else {
      out += '%';
      appendHex(out, byte, HexLetters::uppercase);
    }
  }
}

// Uppercase only, matching appendEscaped, so each byte has a single escaped spelling and a
// lowercase escape is refused.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Undoes appendEscaped, refusing a raw byte it would have escaped; for "a%20b", i reaches the '%'
// at 1, reads '2' and '0', appends byte 32, and moves on to 'b'.
std::optional<std::string> unescape(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (std::size_t i = 0; i < field.size(); ++i) {
    const auto byte = static_cast<unsigned char>(field[i]);
    if (byte == '%') {
      // Two characters must follow the '%': "%4" has size 2, so 0 + 2 >= 2 refuses it, while "%41"
      // passes.
      if (i + 2 >= field.size()) return std::nullopt;
      const int high = hexValue(field[i + 1]);
      const int low = hexValue(field[i + 2]);
      if (high < 0 || low < 0) return std::nullopt;
      out += static_cast<char>(high * 16 + low);
      i += 2;
    } else if (passesUnescaped(byte)) {
      out += field[i];
    } else {
      return std::nullopt;
    }
  }
  return out;
}

// The fields of a record, up to one more than any record has, so that a record with too
// many is told apart; the count says how many there were, to that bound.
struct Fields {
  // One more than the five fields of a file record, the most any record has.
  static constexpr std::size_t kMost = 6;
  std::array<std::string_view, kMost> values;
  std::size_t count = 0;
  std::string_view operator[](std::size_t index) const { return values[index]; }
};

// Splits on single spaces and keeps empty fields, so "d  a" gives three fields and fails the count
// check. After kMost fields the rest is left unsplit, which leaves the count at 6 for any longer
// line.
Fields splitFields(std::string_view line) {
  Fields fields;
  std::size_t start = 0;
  while (fields.count < Fields::kMost) {
    const std::size_t blank = line.find(' ', start);
    // With no blank left, blank - start runs past the end and substr takes the rest of the line.
    fields.values[fields.count++] = line.substr(start, blank - start);
    if (blank == std::string_view::npos) break;
    start = blank + 1;
  }
  return fields;
}

// True when `path` is `folder` or below it; every path is below the bundle's "".
bool isAtOrBelow(std::string_view path, std::string_view folder) {
  if (folder.empty()) return true;
  // The byte after the prefix must be a slash, so "ab" is not below "a" while "a" and "a/b" are.
  return path.starts_with(folder) && (path.size() == folder.size() || path[folder.size()] == '/');
}

// Refusing empty, "." and ".." components also rules out leading, trailing and doubled slashes, so
// every path has one spelling and cannot climb above the bundle root.
bool isWellFormedPath(std::string_view path) {
  if (path.empty() || path.size() > kMaxPathBytes) return false;
  if (path.find('\0') != std::string_view::npos) return false;
  std::size_t components = 0;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = path.find('/', start);
    const std::string_view name = path.substr(start, slash - start);
    if (name.empty() || name == "." || name == "..") return false;
    if (++components > kMaxDepth) return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

// Sixty-four lowercase hex digits; uppercase is refused so the text compares equal to a digest
// from lowercaseHex, which checkFileContents compares as strings.
bool isDigestText(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// Decimal without leading zeros, so that every size has one spelling.
std::optional<std::uint64_t> parseSize(std::string_view text) {
  // Leading zeros are refused, so "07" fails while "0" and "7" pass; from_chars also refuses signs
  // and values that overflow 64 bits.
  if (text.empty() || (text.size() > 1 && text.front() == '0')) return std::nullopt;
  std::uint64_t size = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), size);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return size;
}

// The number after "tamblor-seal " on the first line, if it is one.
std::optional<int> manifestFormat(std::string_view bytes) {
  // With no line break, find gives npos and the whole text counts as the line.
  const std::string_view line = bytes.substr(0, bytes.find('\n'));
  if (!line.starts_with(kManifestHeaderWord)) return std::nullopt;
  const std::string_view number = line.substr(kManifestHeaderWord.size());
  int format = 0;
  const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), format);
  // A zero-led number such as "02" is refused; an empty one fails in from_chars first, so front is
  // never read on it.
  if (error != std::errc() || end != number.data() + number.size() || number.front() == '0')
    return std::nullopt;
  return format;
}

// ---------------------------------------------------------------------------------
// Walking.

std::string joinPath(const std::string& prefix, std::string_view name) {
  // The root's prefix is empty: "" and "a" give "a", while "a" and "b" give "a/b".
  return prefix.empty() ? std::string(name) : prefix + "/" + std::string(name);
}

std::string displayOf(const std::string& displayRoot, const std::string& path) {
  return path.empty() ? displayRoot : displayRoot + "/" + path;
}

// Starts at 256 bytes and doubles while the result fills the buffer, since a full buffer may hold
// a cut-off target; sizes go 256, 512 up to 8192, and a target still filling 8192 bytes is
// refused.
std::string readLinkAt(int directory, const char* name, const std::string& display) {
  std::string target(256, '\0');
  while (true) {
    const ssize_t size = ::readlinkat(directory, name, target.data(), target.size());
    if (size < 0) throw PlatformError::fromErrno("read link", display, errno);
    if (static_cast<std::size_t>(size) < target.size()) {
      target.resize(static_cast<std::size_t>(size));
      return target;
    }
    if (target.size() > kMaxPathBytes) throw PlatformError("read link", display, "target too long");
    target.resize(target.size() * 2);
  }
}

Kind kindOf(mode_t mode) {
  if (S_ISDIR(mode)) return Kind::directory;
  if (S_ISREG(mode)) return Kind::file;
  if (S_ISLNK(mode)) return Kind::link;
  return Kind::other;
}

// Describes the entry itself, not what a link at that name points to.
struct stat statAt(int directory, const char* name, const std::string& display) {
  struct stat status {};
  if (::fstatat(directory, name, &status, AT_SYMLINK_NOFOLLOW) != 0)
    throw PlatformError::fromErrno("list", display, errno);
  return status;
}

// O_NOFOLLOW with O_DIRECTORY makes the open fail if the name is no longer a real folder, such as
// one replaced by a link after it was stat'ed.
FileDescriptor openChildDirectory(int directory, const char* name, const std::string& display) {
  FileDescriptor child(openAt(directory, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!child.valid()) throw PlatformError::fromErrno("list", display, errno);
  return child;
}

// Passes the name of every entry of the folder open on `directory` but "." and ".." to
// `take`, until `take` returns false.
template <typename Take>
void forEachEntry(int directory, const std::string& display, Take&& take) {
  // fdopendir takes over the descriptor it is given, so a duplicate leaves `directory` open for
  // the caller.
  const int streamFd = ::dup(directory);
  if (streamFd < 0) throw PlatformError::fromErrno("list", display, errno);
  const DirectoryStream stream(::fdopendir(streamFd));
  if (!stream) {
    const int error = errno;
    ::close(streamFd);
    throw PlatformError::fromErrno("list", display, error);
  }
  // The duplicate shares its position with `directory`, which may have been read before.
  ::rewinddir(stream.get());
  while (true) {
    // readdir returns null both at the end and on error; only errno, cleared before the call,
    // tells them apart.
    errno = 0;
    const dirent* entry = ::readdir(stream.get());
    if (entry == nullptr) {
      if (errno != 0) throw PlatformError::fromErrno("list", display, errno);
      return;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (!take(name)) return;
  }
}

// Appends every item below the folder open on `directory` in walk order: a folder's item, then all
// it holds, before its next sibling. Paths are relative to the bundle, `displayRoot` is used only
// in messages, and the entry whose path equals kSignatureFolder is skipped.
void listDirectory(int directory, const std::string& prefix, std::size_t depth,
                   const std::string& displayRoot, std::vector<Item>& items) {
  const std::string display = displayOf(displayRoot, prefix);
  if (depth > kMaxDepth) throw PlatformError("list", display, "folders nested too deep");
  std::vector<std::string> names;
  forEachEntry(directory, display, [&](std::string_view name) {
    if (joinPath(prefix, name) != kSignatureFolder) names.emplace_back(name);
    return true;
  });
  // Bytewise, which with a folder's items following it makes the walk order.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    Item item;
    item.path = joinPath(prefix, name);
    const std::string itemDisplay = displayOf(displayRoot, item.path);
    const struct stat status = statAt(directory, name.c_str(), itemDisplay);
    item.kind = kindOf(status.st_mode);
    // Kept on the item, though encodeManifest writes no special bits.
    item.specialBits = status.st_mode & kSpecialBits;
    if (item.kind == Kind::file) {
      // Provisional: hashFiles replaces it with the number of bytes actually hashed.
      item.size = static_cast<std::uint64_t>(status.st_size);
      item.executable = (status.st_mode & kExecuteBits) != 0;
    } else if (item.kind == Kind::link) {
      item.linkTarget = readLinkAt(directory, name.c_str(), itemDisplay);
    }
    if (item.kind != Kind::directory) {
      items.push_back(std::move(item));
      continue;
    }
    const std::string childPrefix = item.path;
    // The folder goes in before its contents; childPrefix copies its path first because the item
    // is moved away.
    items.push_back(std::move(item));
    const FileDescriptor child = openChildDirectory(directory, name.c_str(), itemDisplay);
    listDirectory(child.get(), childPrefix, depth + 1, displayRoot, items);
  }
}

std::string_view describeKind(Kind kind) {
  switch (kind) {
    case Kind::directory:
      return "folder";
    case Kind::file:
      return "file";
    case Kind::link:
      return "symbolic link";
    case Kind::other:
      break;
  }
  return "special file";
}

// The walk of compareWithDisk. The reader's next item waits in pending_: a folder's
// sealed items come right after it, each followed by what it holds, so each folder takes
// those below it as it goes and looks each up on disk by name. Then it counts its entries:
// no more than it holds sealed, all of them found, means nothing else is there.
class DiskComparison {
 public:
  // Keeps references to the caller's arguments, which must outlive it, and primes pending_ with
  // the first record.
  DiskComparison(const std::string& displayRoot, ManifestReader& reader,
                 const std::function<void(const Item&)>& sealedItem)
      : displayRoot_(displayRoot), reader_(reader), sealedItem_(sealedItem) {
    pending_ = reader_.next();
  }

  // Takes each pending record that is a direct child of `prefix` and checks it on disk, a child
  // folder recursing and consuming its own records, then counts the folder's entries. Each taken
  // name was found and none repeats, so an equal count means nothing else is there; with three
  // sealed entries, a fourth on disk stops the listing at entries = 4 and leads to throwUnsealed.
  void compareDirectory(int directory, const std::string& prefix, std::size_t depth) {
    const std::string display = displayOf(displayRoot_, prefix);
    if (depth > kMaxDepth) throw PlatformError("list", display, "folders nested too deep");
    std::size_t sealedEntries = 0;
    // Ends at the first record not below `prefix`, which belongs to an ancestor's later entry and
    // stays pending for it.
    while (pending_ != nullptr && pending_->path != prefix && isAtOrBelow(pending_->path, prefix)) {
      // Deeper down, below a folder the manifest does not list.
      if (parentOf(pending_->path) != prefix)
        throw SignatureFailure(SignatureProblem::itemMissing, pending_->path);
      // next() reuses one Item, so the record is moved out and the reader advanced before
      // compareItem recurses and reads further records.
      const Item sealed = std::move(*pending_);
      if (sealedItem_) sealedItem_(sealed);
      pending_ = reader_.next();
      ++sealedEntries;
      compareItem(directory, prefix, sealed, depth);
    }
    std::size_t entries = 0;
    forEachEntry(directory, display, [&](std::string_view name) {
      // Never sealed, since the reader refuses paths in it, so it is checked on its own and left
      // out of the count.
      if (isSignatureFolder(prefix, name)) {
        compareSignatureFolder(directory);
        return true;
      }
      // Returning false once the count passes the sealed number stops the listing early, so a
      // folder with many extra entries is not read to its end.
      return ++entries <= sealedEntries;
    });
    // Fewer entries than sealed means the folder changed after its items were found; throwUnsealed
    // then reports an unsealed name if it lists one, or the change.
    if (entries != sealedEntries) throwUnsealed(directory, prefix, display);
  }

 private:
  // Empty for a top-level path: parentOf("a") is "" and parentOf("a/b") is "a".
  static std::string_view parentOf(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
  }

  // Matches `name` inside `prefix` against kSignatureFolder by its parent path and last component.
  static bool isSignatureFolder(std::string_view prefix, std::string_view name) {
    return parentOf(kSignatureFolder) == prefix &&
           kSignatureFolder.substr(kSignatureFolder.rfind('/') + 1) == name;
  }

  // The folder holds more than it holds sealed: names the first such entry it lists. Only
  // on this failure are the folder's sealed names held, read again from the manifest.
  [[noreturn]] void throwUnsealed(int directory, const std::string& prefix,
                                  const std::string& display) const {
    std::vector<std::string> sealedNames;
    // A second reader over the same source, so reader_'s position is left untouched.
    ManifestReader again(reader_.source());
    while (const Item* item = again.next()) {
      // Direct children of `prefix` only, cut to their last component: under "a", "a/b" gives "b"
      // and "a/b/c" is skipped.
      if (item->path != prefix && parentOf(item->path) == prefix)
        sealedNames.push_back(prefix.empty() ? item->path : item->path.substr(prefix.size() + 1));
    }
    // Names in one folder come bytewise in walk order.
    forEachEntry(directory, display, [&](std::string_view name) {
      if (!isSignatureFolder(prefix, name) &&
          !std::binary_search(sealedNames.begin(), sealedNames.end(), name))
        throw SignatureFailure(SignatureProblem::itemNotSealed, joinPath(prefix, name));
      return true;
    });
    // Every listed name was sealed, so the counts differed only because entries came or went
    // between the two listings.
    throw PlatformError("list", display, "the folder changed while it was read");
  }

  void compareItem(int directory, const std::string& prefix, const Item& sealed,
                   std::size_t depth) {
    // The last component: prefix "a" and path "a/b" give "b", looked up relative to the open
    // folder so nothing above it is resolved again.
    const std::string name = prefix.empty() ? sealed.path : sealed.path.substr(prefix.size() + 1);
    const std::string display = displayOf(displayRoot_, sealed.path);
    struct stat status {};
    if (::fstatat(directory, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) throw SignatureFailure(SignatureProblem::itemMissing, sealed.path);
      throw PlatformError::fromErrno("list", display, errno);
    }
    const Kind kind = kindOf(status.st_mode);
    // No manifest record has Kind::other, so a device, pipe or socket at a sealed name is refused
    // before kinds are compared.
    if (kind == Kind::other) throw SignatureFailure(SignatureProblem::specialFile, sealed.path);
    // Checked before the kind, so a setuid item is reported as such even when its kind also
    // changed.
    if ((status.st_mode & kSpecialBits) != 0)
      throw SignatureFailure(SignatureProblem::specialPermissions, sealed.path);
    if (kind != sealed.kind)
      throw SignatureFailure(SignatureProblem::itemKindChanged,
                             sealed.path + " (sealed as a " +
                                 std::string(describeKind(sealed.kind)) + ", found a " +
                                 std::string(describeKind(kind)) + ")");
    switch (kind) {
      case Kind::file:
        // Only size and executable bit here; contents are hashed separately by checkFileContents.
        if (static_cast<std::uint64_t>(status.st_size) != sealed.size)
          throw SignatureFailure(SignatureProblem::itemModified, sealed.path + " (size)");
        if (((status.st_mode & kExecuteBits) != 0) != sealed.executable)
          throw SignatureFailure(SignatureProblem::itemModified, sealed.path + " (executable bit)");
        return;
      case Kind::link:
        if (readLinkAt(directory, name.c_str(), display) != sealed.linkTarget)
          throw SignatureFailure(SignatureProblem::itemModified, sealed.path + " (link target)");
        return;
      // The recursion consumes the folder's own records, so on return pending_ is past them.
      case Kind::directory: {
        const FileDescriptor child = openChildDirectory(directory, name.c_str(), display);
        compareDirectory(child.get(), sealed.path, depth + 1);
        return;
      }
      case Kind::other:
        break;
    }
  }

  // The signature folder, in the Contents folder open on `contents`: a real folder with
  // the manifest and the signature, regular files, and nothing else.
  void compareSignatureFolder(int contents) const {
    const std::string path(kSignatureFolder);
    const std::string display = displayOf(displayRoot_, path);
    const std::string name = path.substr(path.rfind('/') + 1);
    const struct stat status = statAt(contents, name.c_str(), display);
    if (!S_ISDIR(status.st_mode))
      throw SignatureFailure(SignatureProblem::malformed, path + ": not a folder");
    if ((status.st_mode & kSpecialBits) != 0)
      throw SignatureFailure(SignatureProblem::specialPermissions, path);
    const FileDescriptor folder = openChildDirectory(contents, name.c_str(), display);
    forEachEntry(folder.get(), display, [&](std::string_view entry) {
      const std::string entryPath = path + "/" + std::string(entry);
      if (entry != kManifestName && entry != kSignatureName)
        throw SignatureFailure(SignatureProblem::itemNotSealed, entryPath);
      const struct stat file =
          statAt(folder.get(), std::string(entry).c_str(), displayOf(displayRoot_, entryPath));
      // A special file is named as such before the regular-file test calls anything else
      // malformed.
      if (kindOf(file.st_mode) == Kind::other)
        throw SignatureFailure(SignatureProblem::specialFile, entryPath);
      if (!S_ISREG(file.st_mode))
        throw SignatureFailure(SignatureProblem::malformed, entryPath + ": not a regular file");
      if ((file.st_mode & kSpecialBits) != 0)
        throw SignatureFailure(SignatureProblem::specialPermissions, entryPath);
      return true;
    });
  }

  // References to the constructor's arguments; pending_ points into the reader's reused item, or
  // is null once the manifest is done.
  const std::string& displayRoot_;
  ManifestReader& reader_;
  const std::function<void(const Item&)>& sealedItem_;
  Item* pending_ = nullptr;
};

// Splits on every slash and keeps empty parts: "a/b" gives {"a","b"}, "" gives {""}, and "a/"
// gives {"a",""}; linkStaysInside skips the empty ones.
std::vector<std::string> components(std::string_view path) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t slash = std::min(path.find('/', start), path.size());
    parts.emplace_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return parts;
}

// Binary search, so `items` must be sorted by walkOrderLess, as listDirectory leaves them.
const Item* findItem(const std::vector<Item>& items, const std::string& path) {
  const auto found = std::lower_bound(
      items.begin(), items.end(), path,
      [](const Item& item, const std::string& wanted) { return walkOrderLess(item.path, wanted); });
  return found != items.end() && found->path == path ? &*found : nullptr;
}

std::string joinComponents(const std::vector<std::string>& parts) {
  std::string path;
  for (const std::string& part : parts) {
    if (!path.empty()) path += '/';
    path += part;
  }
  return path;
}

// ---------------------------------------------------------------------------------
// Hashing.

enum class FileSizes {
  record,   // each file's size becomes the number of bytes hashed (signing)
  enforce,  // reads no more than the sealed size and one byte; a file of another length
            // gets an empty digest, which matches none (validation)
};

// Sets the file's digest (and, when recording, its size). With enforced sizes, reads no
// more than the sealed size and one byte, so a file grown since it was listed costs no
// more than the sealed one, and a file of another length gets an empty digest. Raises
// ItemError.
void hashOneFile(int bundle, Item& item, FileSizes sizes) {
  const FileDescriptor file = openFileBeneath(bundle, item.path);
  ::posix_fadvise(file.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  const bool enforce = sizes == FileSizes::enforce;
  // With a sealed size of 10, at most 11 bytes are read: a file now 12 bytes long stops at 11 and
  // one now 8 long at 8, and either total differs from 10, so the digest is emptied.
  const std::uint64_t limit = enforce ? item.size + 1 : UINT64_MAX;
  Sha256 hash;
  const auto update = [&hash](std::string_view piece) { hash.update(piece); };
  const auto failure = [&item](int errnum) { return ItemError(item.path, errnum); };
  const auto storage = std::make_unique_for_overwrite<char[]>(kReadPieceSize);
  const std::span buffer(storage.get(), kReadPieceSize);
  std::uint64_t total = 0;
  while (total < limit) {
    // Each read asks for no more than remains below the limit, so the last one may be shorter than
    // the buffer.
    const auto want =
        static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), limit - total));
    const std::size_t got = readPieces(file.get(), buffer.first(want), update, failure);
    total += got;
    if (got < want) break;  // the end of the file
  }
  // An empty digest never equals 64 sealed hex digits, so checkFileContents reports the change as
  // modified contents.
  if (enforce && total != item.size) {
    item.digest.clear();
    return;
  }
  // In record mode this replaces the size from the listing with what was actually hashed.
  item.size = total;
  item.digest = lowercaseHex(hash.finish());
}

// hashOneFile, with any failure but running out of resources made the file's own.
void hashOrBlameFile(int bundle, Item& item, FileSizes sizes) {
  // ItemError derives from PlatformError, so it is rethrown first, before the PlatformError branch
  // would wrap it again.
  try {
    hashOneFile(bundle, item, sizes);
  } catch (const ItemError&) {
    throw;
  } catch (const PlatformError& error) {
    // Running out of resources says nothing about this file, so it passes on unchanged rather than
    // being blamed on it.
    if (error.resourceExhausted()) throw;
    throw ItemError(item.path, 0, error.what());
  } catch (const std::exception& error) {
    // The library failed rather than the file: still this file's failure.
    throw ItemError(item.path, 0, error.what());
  }
}

// The files one hashing task takes: enough small ones that handing them out costs little
// beside their hashing, few enough bytes that the threads share the work.
constexpr std::size_t kFilesPerTask = 32;
// Four MiB of file data.
constexpr std::uint64_t kBytesPerTask = std::uint64_t{4} << 20;

// Read from a manifest at once: a few pieces of the page cache.
constexpr std::size_t kManifestReadSize = std::size_t{64} << 10;

}  // namespace

// Bytewise, except that '/' sorts before every other byte, so a folder's contents come right after
// it: "a" < "a/b" < "a-b", where plain byte order would put "a-b" before "a/b". A path that is a
// prefix of another comes first.
bool walkOrderLess(std::string_view a, std::string_view b) {
  const std::size_t common = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < common; ++i) {
    if (a[i] == b[i]) continue;
    if (a[i] == '/') return true;
    if (b[i] == '/') return false;
    return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
  }
  return a.size() < b.size();
}

// The full message is "path: reason"; errnum is 0 where the failure carries no system error.
ItemError::ItemError(std::string path, int errnum, std::string reason)
    : PlatformError(path + ": " + reason, reason, errnum, isOutOfDescriptors(errnum)),
      path_(std::move(path)) {}

// The reason is the system's text for errnum.
ItemError::ItemError(std::string path, int errnum)
    : ItemError(std::move(path), errnum, std::strerror(errnum)) {}

// RESOLVE_BENEATH refuses any resolution leaving `bundle`, such as ".." above it or an absolute
// path, and RESOLVE_NO_SYMLINKS refuses a link at any component, not just the last; interrupted
// calls are retried.
FileDescriptor openBeneath(int bundle, const std::string& path, int flags) {
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_NOFOLLOW);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  long fd;
  do {
    fd = ::syscall(SYS_openat2, bundle, path.c_str(), &how, sizeof how);
  } while (fd < 0 && errno == EINTR);
  // Kernels before 5.6: only the last component is kept from being a link.
  if (fd < 0 && errno == ENOSYS) fd = openAt(bundle, path.c_str(), flags | O_NOFOLLOW);
  if (fd < 0) throw ItemError(path, errno);
  return FileDescriptor(static_cast<int>(fd));
}

FileDescriptor openFileBeneath(int bundle, const std::string& path) {
  // O_NONBLOCK keeps a FIFO at the name from hanging the open; it stays set, which does not change
  // reads of a regular file.
  FileDescriptor file = openBeneath(bundle, path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  struct stat status {};
  if (::fstat(file.get(), &status) != 0) throw ItemError(path, errno);
  if (!S_ISREG(status.st_mode)) throw ItemError(path, EINVAL, "not a regular file");
  return file;
}

std::string readFileBeneath(int bundle, const std::string& path, std::size_t sizeLimit) {
  const FileDescriptor file = openFileBeneath(bundle, path);
  struct stat status {};
  if (::fstat(file.get(), &status) != 0) throw ItemError(path, errno);  // the size, to read it
  auto bytes = readAll(file.get(), sizeLimit, static_cast<std::size_t>(status.st_size),
                       [&path](int errnum) { return ItemError(path, errnum); });
  // readAll gives nothing when the file holds more than sizeLimit bytes.
  if (!bytes) throw ItemError(path, EFBIG, "too large");
  return std::move(*bytes);
}

// After the header and identifier, one line per record: "d path", "f path size x|- digest" or "l
// path target", with path and target escaped. Items are written in the order given, which a reader
// requires to be strictly ascending in walk order.
std::string encodeManifest(const Manifest& manifest) {
  std::string out(kManifestHeaderWord);
  out += std::to_string(kManifestFormat);
  out += "\nidentifier ";
  appendEscaped(out, manifest.identifier);
  out += '\n';
  for (const Item& item : manifest.items) {
    switch (item.kind) {
      case Kind::directory:
        out += "d ";
        appendEscaped(out, item.path);
        break;
      case Kind::file:
        out += "f ";
        appendEscaped(out, item.path);
        out += ' ';
        out += std::to_string(item.size);
        out += item.executable ? " x " : " - ";
        out += item.digest;
        break;
      case Kind::link:
        out += "l ";
        appendEscaped(out, item.path);
        out += ' ';
        appendEscaped(out, item.linkTarget);
        break;
      case Kind::other:
        // continue skips the line break too, so nothing at all is written for such an item.
        continue;
    }
    out += '\n';
  }
  return out;
}

// Only format 1 lies in [1, kManifestFormat), so such a manifest gets its own message rather than
// "unknown manifest format".
std::optional<int> outdatedManifestFormat(std::string_view bytes) {
  const auto format = manifestFormat(bytes);
  if (format && *format >= 1 && *format < kManifestFormat) return format;
  return std::nullopt;
}

// Captures only a view, so `bytes` must outlive the source; a read at or past the end returns 0,
// which the reader takes as the end.
ManifestSource manifestInMemory(std::string_view bytes) {
  return [bytes](std::uint64_t offset, std::span<char> into) -> std::size_t {
    if (offset >= bytes.size()) return 0;
    const std::string_view rest = bytes.substr(static_cast<std::size_t>(offset));
    const std::size_t count = std::min(rest.size(), into.size());
    std::memcpy(into.data(), rest.data(), count);
    return count;
  };
}

// pread leaves the descriptor's own position alone; `file` is not owned and must stay open while
// the source is used. With a limit of 100, a read at offset 64 returning 40 bytes reaches 104 and
// throws.
ManifestSource manifestInFile(int file, std::string path, std::uint64_t sizeLimit) {
  return [file, path = std::move(path), sizeLimit](std::uint64_t offset,
                                                   std::span<char> into) -> std::size_t {
    for (;;) {
      const ssize_t got = ::pread(file, into.data(), into.size(), static_cast<off_t>(offset));
      if (got < 0) {
        if (errno == EINTR) continue;
        throw ItemError(path, errno);
      }
      if (offset + static_cast<std::uint64_t>(got) > sizeLimit)
        throw ItemError(path, EFBIG, "too large");
      return static_cast<std::size_t>(got);
    }
  };
}

// Leaves the reader at the first record with the identifier checked and stored; every refusal is a
// SignatureFailure, malformed or formatOutdated.
ManifestReader::ManifestReader(ManifestSource source, std::optional<Sha256Digest> expected)
    : source_(std::move(source)), expected_(expected) {
  // The whole first line, or all there is: an earlier format is told by it alone.
  for (std::size_t from = 0; !atEnd_ && buffer_.find('\n', from) == std::string::npos;) {
    // The search resumes where the new bytes begin, so bytes already searched are not searched
    // again.
    from = buffer_.size();
    fill();
  }
  if (const auto outdated = outdatedManifestFormat(buffer_))
    throw SignatureFailure(SignatureProblem::formatOutdated,
                           "manifest format " + std::to_string(*outdated) +
                               "; re-sign the bundle with tamblor-codesign sign");
  const auto header = nextLine();
  if (!header) throw malformed("manifest does not end with a line break");
  if (manifestFormat(*header) != kManifestFormat) throw malformed("unknown manifest format");
  const auto line = nextLine();
  if (!line) throw malformed("manifest has no identifier");
  const std::string where = "manifest line " + std::to_string(lineNumber_);
  const Fields fields = splitFields(*line);
  // Exactly two fields; a space inside the identifier would have been escaped, so more fields mean
  // a malformed line.
  if (fields.count != 2 || fields[0] != "identifier") throw malformed(where + ": no identifier");
  auto identifier = unescape(fields[1]);
  // A NUL is refused even when escaped as "%00".
  if (!identifier || identifier->find('\0') != std::string::npos)
    throw malformed(where + ": invalid identifier");
  identifier_ = std::move(*identifier);
}

SignatureFailure ManifestReader::malformed(const std::string& reason) const {
  return SignatureFailure(SignatureProblem::malformed, reason);
}

// Drops consumed bytes before appending up to 64 KiB more, so the buffer holds only unread text,
// with scanned_ and taken_ shifted to match; any line view handed out earlier becomes invalid.
// When a digest is expected, each new byte is hashed exactly once, in order. A read of zero marks
// the end.
void ManifestReader::fill() {
  buffer_.erase(0, taken_);
  scanned_ -= taken_;
  taken_ = 0;
  const std::size_t filled = buffer_.size();
  buffer_.resize(filled + kManifestReadSize);
  const std::size_t got = source_(offset_, std::span(buffer_.data() + filled, kManifestReadSize));
  buffer_.resize(filled + got);
  if (expected_) hash_.update(std::string_view(buffer_).substr(filled));
  offset_ += got;
  if (got == 0) atEnd_ = true;
}

// The next line without its line break; nothing at the end.
std::optional<std::string_view> ManifestReader::nextLine() {
  for (;;) {
    // Searching from scanned_ skips bytes already searched, while the line itself starts at
    // taken_, the first unconsumed byte.
    const std::size_t end = buffer_.find('\n', scanned_);
    if (end != std::string::npos) {
      const std::string_view line = std::string_view(buffer_).substr(taken_, end - taken_);
      taken_ = scanned_ = end + 1;
      ++lineNumber_;
      return line;
    }
    scanned_ = buffer_.size();
    if (atEnd_) {
      // Trailing bytes without a line break make the manifest malformed rather than a final
      // record.
      if (taken_ < buffer_.size()) throw malformed("manifest does not end with a line break");
      return std::nullopt;
    }
    fill();
  }
}

// Returns a pointer to one Item reused for every record, valid until the next call, so callers
// move from it. At the end the hash of all bytes read is compared once with the expected digest,
// and expected_ is cleared so later calls just return null.
Item* ManifestReader::next() {
  const auto line = nextLine();
  if (!line) {
    if (expected_) {
      const bool unchanged = hash_.finish() == *expected_;
      expected_.reset();
      if (!unchanged)
        throw SignatureFailure(SignatureProblem::invalid,
                               "the manifest changed while it was being checked");
    }
    return nullptr;
  }
  // Built only for a record refused.
  const auto refused = [this](std::string_view reason) {
    return malformed("manifest line " + std::to_string(lineNumber_) + ": " + std::string(reason));
  };
  const Fields fields = splitFields(*line);
  Item& item = item_;
  // The reused item may hold an earlier record's fields, so those this record does not set are
  // cleared.
  item.linkTarget.clear();
  item.digest.clear();
  item.size = 0;
  item.executable = false;
  // Two fields for a folder, three for a link, five for a file; splitFields stops at six, so any
  // longer line also fails the count.
  std::size_t expectedFields = 2;
  if (fields[0] == "d") {
    item.kind = Kind::directory;
  } else if (fields[0] == "f") {
    item.kind = Kind::file;
    expectedFields = 5;
  } else if (fields[0] == "l") {
    item.kind = Kind::link;
    expectedFields = 3;
  } else {
    throw refused("unknown record");
  }
  if (fields.count != expectedFields) throw refused("wrong number of fields");
  auto path = unescape(fields[1]);
  // No record may name the signature folder or anything in it; compareWithDisk checks that folder
  // by its own rules.
  if (!path || !isWellFormedPath(*path) || isAtOrBelow(*path, kSignatureFolder))
    throw refused("invalid path");
  item.path = std::move(*path);
  if (item.kind == Kind::file) {
    const auto size = parseSize(fields[2]);
    if (!size) throw refused("invalid size");
    item.size = *size;
    if (fields[3] != "x" && fields[3] != "-") throw refused("invalid mode");
    item.executable = fields[3] == "x";
    if (!isDigestText(fields[4])) throw refused("invalid digest");
    item.digest = std::string(fields[4]);
  } else if (item.kind == Kind::link) {
    auto target = unescape(fields[2]);
    if (!target || target->empty() || target->size() > kMaxPathBytes ||
        target->find('\0') != std::string::npos)
      throw refused("invalid link target");
    item.linkTarget = std::move(*target);
  }
  // Strictly ascending in walk order: one order, and no item twice.
  if (previousPath_ && !walkOrderLess(*previousPath_, item.path))
    throw refused("out of order or repeated");
  previousPath_ = item.path;
  return &item_;
}

// Loads every record into memory, moving each out of the reader's reused item before the next call
// overwrites it.
Manifest decodeManifest(std::string_view bytes) {
  ManifestReader reader(manifestInMemory(bytes));
  Manifest manifest{.identifier = reader.identifier(), .items = {}};
  while (Item* item = reader.next()) manifest.items.push_back(std::move(*item));
  return manifest;
}

// Starts at depth 0 with an empty prefix, so top-level paths have no leading slash.
std::vector<Item> listItems(int bundle, const std::string& displayPath) {
  std::vector<Item> items;
  listDirectory(bundle, "", 0, displayPath, items);
  return items;
}

// Checks kinds, sizes, modes, link targets and that folders hold nothing unsealed, without reading
// file contents; sealedItem, when set, sees each record just before it is compared.
void compareWithDisk(int bundle, const std::string& displayPath, ManifestReader& reader,
                     const std::function<void(const Item&)>& sealedItem) {
  DiskComparison comparison(displayPath, reader, sealedItem);
  comparison.compareDirectory(bundle, "", 0);
}

// Resolves the link's target by name against the sealed items, following sealed links on the way,
// and tells whether it stays inside the bundle; names not in the list count as plain components.
// For "a/l" pointing to "../b/c": {"a"}, ".." gives {}, then {"b"}, {"b","c"}, so true; "../../x"
// needs a second ".." at the root and gives false.
bool linkStaysInside(const std::vector<Item>& items, const Item& link) {
  if (link.linkTarget.empty() || link.linkTarget.front() == '/') return false;
  std::vector<std::string> current = components(link.path);
  // Resolution starts from the folder holding the link.
  current.pop_back();
  std::deque<std::string> pending;
  for (std::string& part : components(link.linkTarget)) pending.push_back(std::move(part));
  int hops = 0;
  while (!pending.empty()) {
    std::string part = std::move(pending.front());
    pending.pop_front();
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (current.empty()) return false;
      current.pop_back();
      continue;
    }
    current.push_back(std::move(part));
    const Item* item = findItem(items, joinComponents(current));
    if (item == nullptr || item->kind != Kind::link) continue;
    // Past the kernel's bound the path never resolves, so it leads nowhere.
    if (++hops > kMaxLinkHops) return true;
    if (item->linkTarget.empty() || item->linkTarget.front() == '/') return false;
    // The link's own name is replaced by its target's components, placed at the front so they
    // resolve from the link's folder before the rest of the path.
    current.pop_back();
    std::vector<std::string> target = components(item->linkTarget);
    pending.insert(pending.begin(), std::make_move_iterator(target.begin()),
                   std::make_move_iterator(target.end()));
  }
  return true;
}

// Pointers into `items` stay valid because the vector is not resized while the pool runs.
void hashFiles(int bundle, std::vector<Item>& items) {
  std::vector<Item*> files;
  for (Item& item : items)
    if (item.kind == Kind::file) files.push_back(&item);
  WorkerPool pool(kMaxHashThreads);
  // The earliest file that fails, in the items' order, is the failure reported.
  pool.forEach(files.size(), [&files, bundle](std::size_t index) {
    hashOrBlameFile(bundle, *files[index], FileSizes::record);
  });
}

// Reads file records and hands them to the pool in batches while reading continues; each task
// rehashes its files with enforced sizes and compares each with its sealed digest.
void checkFileContents(int bundle, ManifestReader& reader) {
  WorkerPool pool(kMaxHashThreads);
  std::vector<Item> batch;
  std::uint64_t batchBytes = 0;
  // Handed out in the manifest's order, so the pool reports the earliest failure; its
  // queue holds the few batches read ahead.
  const auto submitBatch = [&] {
    pool.submit([bundle, files = std::move(batch)]() mutable {
      for (Item& file : files) {
        // Moved out first because hashing overwrites the digest, and empties it on a size change
        // so the comparison fails.
        const std::string sealedDigest = std::move(file.digest);
        hashOrBlameFile(bundle, file, FileSizes::enforce);
        if (file.digest != sealedDigest)
          throw SignatureFailure(SignatureProblem::itemModified, file.path + " (contents)");
      }
    });
    // A moved-from vector is left in an unspecified state, so it is cleared before reuse.
    batch.clear();
    batchBytes = 0;
  };
  std::exception_ptr readFailure;
  try {
    // Reading stops once a task has failed, so the rest of the manifest is not read in vain.
    while (!pool.failed()) {
      Item* item = reader.next();
      if (item == nullptr) break;
      if (item->kind != Kind::file) continue;
      // Each file counts for at most 4 MiB: one 10 MiB file fills a task alone, and three of 1.5
      // MiB reach 4.5 MiB and send the batch.
      batchBytes += std::min(item->size, kBytesPerTask);
      batch.push_back(std::move(*item));
      if (batch.size() == kFilesPerTask || batchBytes >= kBytesPerTask) submitBatch();
    }
  } catch (...) {
    readFailure = std::current_exception();
  }
  // The files read before a failure of the reader come before it.
  if (!batch.empty()) submitBatch();
  if (readFailure) pool.fail(readFailure);
  pool.wait();
}

}  // namespace TamblorUpdater::platform::sealed
