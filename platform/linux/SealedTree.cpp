#include "platform/linux/SealedTree.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <deque>
#include <exception>
#include <memory>
#include <span>

#include "platform/CodeSignature.h"
#include "platform/PlatformError.h"
#include "platform/linux/WorkerPool.h"

namespace TamblorUpdater::platform::sealed {

namespace {

constexpr int kManifestFormat = 2;
constexpr std::string_view kManifestHeaderWord = "tamblor-seal ";
constexpr std::size_t kMaxPathBytes = 4096;
constexpr std::size_t kMaxDepth = 256;
// The kernel's own bound on links followed while resolving one path.
constexpr int kMaxLinkHops = 40;
constexpr unsigned kMaxHashThreads = 16;
constexpr mode_t kSpecialBits = S_ISUID | S_ISGID | S_ISVTX;
constexpr mode_t kExecuteBits = S_IXUSR | S_IXGRP | S_IXOTH;

// ---------------------------------------------------------------------------------
// Manifest text.

bool passesUnescaped(unsigned char byte) { return byte > 0x20 && byte < 0x7F && byte != '%'; }

void appendEscaped(std::string& out, std::string_view field) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  for (const char c : field) {
    const auto byte = static_cast<unsigned char>(c);
    if (passesUnescaped(byte)) {
      out += c;
    } else {
      out += '%';
      out += kDigits[byte >> 4];
      out += kDigits[byte & 0x0F];
    }
  }
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> unescape(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (std::size_t i = 0; i < field.size(); ++i) {
    const auto byte = static_cast<unsigned char>(field[i]);
    if (byte == '%') {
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

std::vector<std::string_view> splitFields(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t start = 0;
  while (true) {
    const std::size_t blank = line.find(' ', start);
    fields.push_back(line.substr(start, blank - start));
    if (blank == std::string_view::npos) return fields;
    start = blank + 1;
  }
}

// True when `path` is `folder` or below it; every path is below the bundle's "".
bool isAtOrBelow(std::string_view path, std::string_view folder) {
  if (folder.empty()) return true;
  return path.starts_with(folder) && (path.size() == folder.size() || path[folder.size()] == '/');
}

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

bool isDigestText(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// Decimal without leading zeros, so that every size has one spelling.
std::optional<std::uint64_t> parseSize(std::string_view text) {
  if (text.empty() || (text.size() > 1 && text.front() == '0')) return std::nullopt;
  std::uint64_t size = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), size);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return size;
}

// The number after "tamblor-seal " on the first line, if it is one.
std::optional<int> manifestFormat(std::string_view bytes) {
  const std::string_view line = bytes.substr(0, bytes.find('\n'));
  if (!line.starts_with(kManifestHeaderWord)) return std::nullopt;
  const std::string_view number = line.substr(kManifestHeaderWord.size());
  int format = 0;
  const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), format);
  if (error != std::errc() || end != number.data() + number.size() || number.front() == '0')
    return std::nullopt;
  return format;
}

// ---------------------------------------------------------------------------------
// Walking.

std::string joinPath(const std::string& prefix, std::string_view name) {
  return prefix.empty() ? std::string(name) : prefix + "/" + std::string(name);
}

std::string displayOf(const std::string& displayRoot, const std::string& path) {
  return path.empty() ? displayRoot : displayRoot + "/" + path;
}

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

struct stat statAt(int directory, const char* name, const std::string& display) {
  struct stat status {};
  if (::fstatat(directory, name, &status, AT_SYMLINK_NOFOLLOW) != 0)
    throw PlatformError::fromErrno("list", display, errno);
  return status;
}

FileDescriptor openChildDirectory(int directory, const char* name, const std::string& display) {
  FileDescriptor child(openAt(directory, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!child.valid()) throw PlatformError::fromErrno("list", display, errno);
  return child;
}

// Passes the name of every entry of the folder open on `directory` but "." and ".." to
// `take`, until `take` returns false.
template <typename Take>
void forEachEntry(int directory, const std::string& display, Take&& take) {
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
    item.specialBits = status.st_mode & kSpecialBits;
    if (item.kind == Kind::file) {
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

// The walk of compareWithDisk. A cursor runs through the manifest's items in walk order;
// each folder's entries are looked up in the manifest as they are read, then taken in
// order, so that a sealed item the cursor passes over without meeting is missing.
class DiskComparison {
 public:
  DiskComparison(const std::string& displayRoot, const std::vector<Item>& items)
      : displayRoot_(displayRoot), items_(items) {}

  void compareDirectory(int directory, const std::string& prefix, std::size_t depth) {
    const std::string display = displayOf(displayRoot_, prefix);
    if (depth > kMaxDepth) throw PlatformError("list", display, "folders nested too deep");
    // Indices of the entries in the manifest: no more of them than it lists here.
    std::vector<std::size_t> entries;
    forEachEntry(directory, display, [&](std::string_view name) {
      const std::string path = joinPath(prefix, name);
      if (path == kSignatureFolder) {
        compareSignatureFolder(directory);
      } else if (const auto index = find(path)) {
        entries.push_back(*index);
      } else {
        throw SignatureFailure(SignatureProblem::itemNotSealed, path);
      }
      return true;
    });
    std::sort(entries.begin(), entries.end());
    for (const std::size_t index : entries) {
      if (index > cursor_) throwMissing();
      // Below the cursor only when the folder listed one name twice.
      if (index < cursor_)
        throw PlatformError("list", displayOf(displayRoot_, items_[index].path), "listed twice");
      ++cursor_;
      compareItem(directory, prefix, items_[index], depth);
    }
    if (cursor_ < items_.size() && isAtOrBelow(items_[cursor_].path, prefix)) throwMissing();
  }

 private:
  std::optional<std::size_t> find(const std::string& path) const {
    const auto found = std::lower_bound(items_.begin(), items_.end(), path,
                                        [](const Item& item, const std::string& wanted) {
                                          return walkOrderLess(item.path, wanted);
                                        });
    if (found == items_.end() || found->path != path) return std::nullopt;
    return static_cast<std::size_t>(found - items_.begin());
  }

  [[noreturn]] void throwMissing() const {
    throw SignatureFailure(SignatureProblem::itemMissing, items_[cursor_].path);
  }

  void compareItem(int directory, const std::string& prefix, const Item& sealed,
                   std::size_t depth) {
    const std::string name = prefix.empty() ? sealed.path : sealed.path.substr(prefix.size() + 1);
    const std::string display = displayOf(displayRoot_, sealed.path);
    const struct stat status = statAt(directory, name.c_str(), display);
    const Kind kind = kindOf(status.st_mode);
    if (kind == Kind::other) throw SignatureFailure(SignatureProblem::specialFile, sealed.path);
    if ((status.st_mode & kSpecialBits) != 0)
      throw SignatureFailure(SignatureProblem::specialPermissions, sealed.path);
    if (kind != sealed.kind)
      throw SignatureFailure(SignatureProblem::itemKindChanged,
                             sealed.path + " (sealed as a " +
                                 std::string(describeKind(sealed.kind)) + ", found a " +
                                 std::string(describeKind(kind)) + ")");
    switch (kind) {
      case Kind::file:
        if (static_cast<std::uint64_t>(status.st_size) != sealed.size)
          throw SignatureFailure(SignatureProblem::itemModified, sealed.path + " (size)");
        if (((status.st_mode & kExecuteBits) != 0) != sealed.executable)
          throw SignatureFailure(SignatureProblem::itemModified, sealed.path + " (executable bit)");
        return;
      case Kind::link:
        if (readLinkAt(directory, name.c_str(), display) != sealed.linkTarget)
          throw SignatureFailure(SignatureProblem::itemModified, sealed.path + " (link target)");
        return;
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
      if (kindOf(file.st_mode) == Kind::other)
        throw SignatureFailure(SignatureProblem::specialFile, entryPath);
      if (!S_ISREG(file.st_mode))
        throw SignatureFailure(SignatureProblem::malformed, entryPath + ": not a regular file");
      if ((file.st_mode & kSpecialBits) != 0)
        throw SignatureFailure(SignatureProblem::specialPermissions, entryPath);
      return true;
    });
  }

  const std::string& displayRoot_;
  const std::vector<Item>& items_;
  std::size_t cursor_ = 0;
};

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

// Sets the file's digest (and, when recording, its size). With enforced sizes, reads no
// more than the sealed size and one byte, so a file grown since it was listed costs no
// more than the sealed one, and a file of another length gets an empty digest. Raises
// ItemError.
void hashOneFile(int bundle, Item& item, FileSizes sizes) {
  const FileDescriptor file =
      openBeneath(bundle, item.path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  struct stat status {};
  if (::fstat(file.get(), &status) != 0) throw ItemError(item.path, errno);
  if (!S_ISREG(status.st_mode)) throw ItemError(item.path, EINVAL, "not a regular file");
  ::posix_fadvise(file.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  const bool enforce = sizes == FileSizes::enforce;
  const std::uint64_t limit = enforce ? item.size + 1 : UINT64_MAX;
  Sha256 hash;
  const auto update = [&hash](std::string_view piece) { hash.update(piece); };
  const auto failure = [&item](int errnum) { return ItemError(item.path, errnum); };
  const auto storage = std::make_unique_for_overwrite<char[]>(kReadPieceSize);
  const std::span buffer(storage.get(), kReadPieceSize);
  std::uint64_t total = 0;
  while (total < limit) {
    const auto want =
        static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), limit - total));
    const std::size_t got = readPieces(file.get(), buffer.first(want), update, failure);
    total += got;
    if (got < want) break;  // the end of the file
  }
  if (enforce && total != item.size) {
    item.digest.clear();
    return;
  }
  item.size = total;
  item.digest = lowercaseHex(hash.finish());
}

}  // namespace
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

ItemError::ItemError(std::string path, int errnum, std::string reason)
    : PlatformError(path + ": " + reason, isOutOfDescriptors(errnum)),
      path_(std::move(path)),
      errnum_(errnum),
      reason_(std::move(reason)) {}

ItemError::ItemError(std::string path, int errnum)
    : ItemError(std::move(path), errnum, std::strerror(errnum)) {}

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

std::string readFileBeneath(int bundle, const std::string& path, std::size_t sizeLimit) {
  const FileDescriptor file =
      openBeneath(bundle, path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  struct stat status {};
  if (::fstat(file.get(), &status) != 0) throw ItemError(path, errno);
  if (!S_ISREG(status.st_mode)) throw ItemError(path, EINVAL, "not a regular file");
  auto bytes = readAll(file.get(), sizeLimit, static_cast<std::size_t>(status.st_size),
                       [&path](int errnum) { return ItemError(path, errnum); });
  if (!bytes) throw ItemError(path, EFBIG, "too large");
  return std::move(*bytes);
}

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
        continue;
    }
    out += '\n';
  }
  return out;
}

std::optional<int> outdatedManifestFormat(std::string_view bytes) {
  const auto format = manifestFormat(bytes);
  if (format && *format >= 1 && *format < kManifestFormat) return format;
  return std::nullopt;
}

Manifest decodeManifest(std::string_view bytes) {
  if (const auto outdated = outdatedManifestFormat(bytes))
    throw SignatureFailure(SignatureProblem::formatOutdated,
                           "manifest format " + std::to_string(*outdated) +
                               "; re-sign the bundle with tamblor-codesign sign");
  const auto malformed = [](const std::string& reason) {
    return SignatureFailure(SignatureProblem::malformed, reason);
  };
  Manifest manifest;
  if (bytes.empty() || bytes.back() != '\n')
    throw malformed("manifest does not end with a line break");
  manifest.items.reserve(static_cast<std::size_t>(std::count(bytes.begin(), bytes.end(), '\n')));
  std::size_t lineNumber = 0;
  std::size_t start = 0;
  while (start < bytes.size()) {
    const std::size_t end = bytes.find('\n', start);
    const std::string_view line = bytes.substr(start, end - start);
    start = end + 1;
    ++lineNumber;
    const std::string where = "manifest line " + std::to_string(lineNumber);
    if (lineNumber == 1) {
      if (manifestFormat(line) != kManifestFormat) throw malformed("unknown manifest format");
      continue;
    }
    const std::vector<std::string_view> fields = splitFields(line);
    if (lineNumber == 2) {
      if (fields.size() != 2 || fields[0] != "identifier")
        throw malformed(where + ": no identifier");
      auto identifier = unescape(fields[1]);
      if (!identifier || identifier->find('\0') != std::string::npos)
        throw malformed(where + ": invalid identifier");
      manifest.identifier = std::move(*identifier);
      continue;
    }
    Item item;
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
      throw malformed(where + ": unknown record");
    }
    if (fields.size() != expectedFields) throw malformed(where + ": wrong number of fields");
    auto path = unescape(fields[1]);
    if (!path || !isWellFormedPath(*path) || isAtOrBelow(*path, kSignatureFolder))
      throw malformed(where + ": invalid path");
    item.path = std::move(*path);
    if (item.kind == Kind::file) {
      const auto size = parseSize(fields[2]);
      if (!size) throw malformed(where + ": invalid size");
      item.size = *size;
      if (fields[3] != "x" && fields[3] != "-") throw malformed(where + ": invalid mode");
      item.executable = fields[3] == "x";
      if (!isDigestText(fields[4])) throw malformed(where + ": invalid digest");
      item.digest = std::string(fields[4]);
    } else if (item.kind == Kind::link) {
      auto target = unescape(fields[2]);
      if (!target || target->empty() || target->size() > kMaxPathBytes ||
          target->find('\0') != std::string::npos)
        throw malformed(where + ": invalid link target");
      item.linkTarget = std::move(*target);
    }
    // Strictly ascending in walk order: one order, and no item twice.
    if (!manifest.items.empty() && !walkOrderLess(manifest.items.back().path, item.path))
      throw malformed(where + ": out of order or repeated");
    manifest.items.push_back(std::move(item));
  }
  if (lineNumber < 2) throw malformed("manifest has no identifier");
  return manifest;
}

std::vector<Item> listItems(int bundle, const std::string& displayPath) {
  std::vector<Item> items;
  listDirectory(bundle, "", 0, displayPath, items);
  return items;
}

void compareWithDisk(int bundle, const std::string& displayPath, const Manifest& manifest) {
  DiskComparison comparison(displayPath, manifest.items);
  comparison.compareDirectory(bundle, "", 0);
}

bool linkStaysInside(const std::vector<Item>& items, const Item& link) {
  if (link.linkTarget.empty() || link.linkTarget.front() == '/') return false;
  std::vector<std::string> current = components(link.path);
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
    current.pop_back();
    std::vector<std::string> target = components(item->linkTarget);
    pending.insert(pending.begin(), std::make_move_iterator(target.begin()),
                   std::make_move_iterator(target.end()));
  }
  return true;
}

void hashFiles(int bundle, std::vector<Item>& items, FileSizes sizes) {
  std::vector<Item*> files;
  for (Item& item : items)
    if (item.kind == Kind::file) files.push_back(&item);
  WorkerPool pool(kMaxHashThreads);
  // The earliest file that fails, in the items' order, is the failure reported.
  pool.forEach(files.size(), [&files, bundle, sizes](std::size_t index) {
    Item& item = *files[index];
    try {
      hashOneFile(bundle, item, sizes);
    } catch (const ItemError&) {
      throw;
    } catch (const PlatformError& error) {
      if (error.resourceExhausted()) throw;
      throw ItemError(item.path, 0, error.what());
    } catch (const std::exception& error) {
      // The library failed rather than the file: still this file's failure.
      throw ItemError(item.path, 0, error.what());
    }
  });
}

}  // namespace TamblorUpdater::platform::sealed
