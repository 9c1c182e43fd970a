#include "platform/linux/SealedTree.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/PlatformError.h"
#include "platform/linux/FileDescriptor.h"

namespace TamblorUpdater::platform::sealed {

namespace {

constexpr std::string_view kManifestHeader = "tamblor-seal 1";
constexpr std::size_t kMaxPathBytes = 4096;
constexpr std::size_t kMaxDepth = 256;
// The kernel's own bound on links followed while resolving one path.
constexpr int kMaxLinkHops = 40;
constexpr std::size_t kHashPieceSize = std::size_t{128} << 10;
constexpr unsigned kMaxHashThreads = 16;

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

bool isInsideSignatureFolder(std::string_view path) {
  return path == kSignatureFolder ||
         (path.size() > kSignatureFolder.size() && path.starts_with(kSignatureFolder) &&
          path[kSignatureFolder.size()] == '/');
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

// ---------------------------------------------------------------------------------
// Listing.

std::string joinPath(const std::string& prefix, std::string_view name) {
  return prefix.empty() ? std::string(name) : prefix + "/" + std::string(name);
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

void listDirectory(int directory, const std::string& prefix, std::size_t depth,
                   const std::string& displayRoot, std::vector<Item>& items) {
  const std::string display = prefix.empty() ? displayRoot : displayRoot + "/" + prefix;
  if (depth > kMaxDepth) throw PlatformError("list", display, "folders nested too deep");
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
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    Item item;
    item.path = joinPath(prefix, name);
    if (item.path == kSignatureFolder) continue;
    const std::string itemDisplay = displayRoot + "/" + item.path;
    struct stat status {};
    if (::fstatat(directory, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0)
      throw PlatformError::fromErrno("list", itemDisplay, errno);
    if (S_ISDIR(status.st_mode)) {
      item.kind = Kind::directory;
      const FileDescriptor child(
          ::openat(directory, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!child.valid()) throw PlatformError::fromErrno("list", itemDisplay, errno);
      std::string childPrefix = item.path;
      items.push_back(std::move(item));
      listDirectory(child.get(), childPrefix, depth + 1, displayRoot, items);
      continue;
    }
    if (S_ISREG(status.st_mode)) {
      item.kind = Kind::file;
    } else if (S_ISLNK(status.st_mode)) {
      item.kind = Kind::link;
      item.linkTarget = readLinkAt(directory, entry->d_name, itemDisplay);
    }
    items.push_back(std::move(item));
  }
}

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

const Item* findItem(const std::vector<Item>& sortedItems, const std::string& path) {
  const auto found = std::lower_bound(
      sortedItems.begin(), sortedItems.end(), path,
      [](const Item& item, const std::string& wanted) { return item.path < wanted; });
  return found != sortedItems.end() && found->path == path ? &*found : nullptr;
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

// The file's digest, or the reason it could not be read.
std::optional<std::string> hashOneFile(int bundle, Item& item, std::vector<char>& buffer) {
  const FileDescriptor file(
      openBeneath(bundle, item.path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!file.valid()) return std::string(std::strerror(errno));
  struct stat status {};
  if (::fstat(file.get(), &status) != 0) return std::string(std::strerror(errno));
  if (!S_ISREG(status.st_mode)) return std::string("not a regular file");
  ::posix_fadvise(file.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  Sha256 hash;
  while (true) {
    const ssize_t got = ::read(file.get(), buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::string(std::strerror(errno));
    }
    if (got == 0) break;
    hash.update(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
  }
  item.digest = lowercaseHex(hash.finish());
  return std::nullopt;
}

// The processors this process may run on (fewer than the machine has under an affinity
// mask or a container's CPU set).
unsigned usableProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
    return static_cast<unsigned>(CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

int openBeneath(int bundle, const std::string& path, int flags) {
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_NOFOLLOW);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  long fd;
  do {
    fd = ::syscall(SYS_openat2, bundle, path.c_str(), &how, sizeof how);
  } while (fd < 0 && errno == EINTR);
  // Kernels before 5.6: only the last component is kept from being a link.
  if (fd < 0 && errno == ENOSYS) fd = ::openat(bundle, path.c_str(), flags | O_NOFOLLOW);
  return static_cast<int>(fd);
}

std::optional<std::string> readFileBeneath(int bundle, const std::string& path,
                                           std::size_t sizeLimit, int& error) {
  const FileDescriptor file(
      openBeneath(bundle, path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!file.valid()) {
    error = errno;
    return std::nullopt;
  }
  struct stat status {};
  if (::fstat(file.get(), &status) != 0) {
    error = errno;
    return std::nullopt;
  }
  if (!S_ISREG(status.st_mode)) {
    error = EINVAL;
    return std::nullopt;
  }
  std::string bytes;
  // Room for the whole file at once (and the byte past the limit), rather than doubling.
  if (status.st_size >= 0)
    bytes.reserve(std::min(static_cast<std::size_t>(status.st_size), sizeLimit) + 1);
  std::size_t filled = 0;
  while (true) {
    // One byte past the limit tells a file at the limit from a larger one.
    const std::size_t room = filled < bytes.capacity() ? bytes.capacity() : filled + kHashPieceSize;
    bytes.resize(std::min(room, sizeLimit + 1));
    if (filled == bytes.size()) {
      error = EFBIG;
      return std::nullopt;
    }
    const ssize_t got = ::read(file.get(), bytes.data() + filled, bytes.size() - filled);
    if (got < 0) {
      if (errno == EINTR) continue;
      error = errno;
      return std::nullopt;
    }
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  bytes.resize(filled);
  return bytes;
}

std::string encodeManifest(const Manifest& manifest) {
  std::string out(kManifestHeader);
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

std::optional<std::string> decodeManifest(std::string_view bytes, Manifest& manifest) {
  manifest = {};
  if (bytes.empty() || bytes.back() != '\n') return "manifest does not end with a line break";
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
      if (line != kManifestHeader) return "unknown manifest format";
      continue;
    }
    const std::vector<std::string_view> fields = splitFields(line);
    if (lineNumber == 2) {
      if (fields.size() != 2 || fields[0] != "identifier") return where + ": no identifier";
      auto identifier = unescape(fields[1]);
      if (!identifier || identifier->find('\0') != std::string::npos)
        return where + ": invalid identifier";
      manifest.identifier = std::move(*identifier);
      continue;
    }
    Item item;
    std::size_t expectedFields = 2;
    if (fields[0] == "d") {
      item.kind = Kind::directory;
    } else if (fields[0] == "f") {
      item.kind = Kind::file;
      expectedFields = 3;
    } else if (fields[0] == "l") {
      item.kind = Kind::link;
      expectedFields = 3;
    } else {
      return where + ": unknown record";
    }
    if (fields.size() != expectedFields) return where + ": wrong number of fields";
    auto path = unescape(fields[1]);
    if (!path || !isWellFormedPath(*path) || isInsideSignatureFolder(*path))
      return where + ": invalid path";
    item.path = std::move(*path);
    if (item.kind == Kind::file) {
      if (!isDigestText(fields[2])) return where + ": invalid digest";
      item.digest = std::string(fields[2]);
    } else if (item.kind == Kind::link) {
      auto target = unescape(fields[2]);
      if (!target || target->empty() || target->size() > kMaxPathBytes ||
          target->find('\0') != std::string::npos)
        return where + ": invalid link target";
      item.linkTarget = std::move(*target);
    }
    // Strictly ascending paths: one order, and no item twice.
    if (!manifest.items.empty() && !(manifest.items.back().path < item.path))
      return where + ": out of order or repeated";
    manifest.items.push_back(std::move(item));
  }
  if (lineNumber < 2) return "manifest has no identifier";
  return std::nullopt;
}

std::vector<Item> listItems(int bundle, const std::string& displayPath, std::size_t expectedCount) {
  std::vector<Item> items;
  items.reserve(expectedCount);
  listDirectory(bundle, "", 0, displayPath, items);
  std::sort(items.begin(), items.end(),
            [](const Item& a, const Item& b) { return a.path < b.path; });
  return items;
}

bool linkStaysInside(const std::vector<Item>& sortedItems, const Item& link) {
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
    const Item* item = findItem(sortedItems, joinComponents(current));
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

std::optional<HashFailure> hashFiles(int bundle, std::vector<Item>& items) {
  std::vector<std::size_t> files;
  for (std::size_t i = 0; i < items.size(); ++i)
    if (items[i].kind == Kind::file) files.push_back(i);
  if (files.empty()) return std::nullopt;

  std::atomic<std::size_t> next{0};
  std::atomic<bool> stop{false};
  std::mutex failureMutex;
  std::optional<HashFailure> failure;
  const auto work = [&] {
    std::vector<char> buffer(kHashPieceSize);
    while (!stop.load(std::memory_order_relaxed)) {
      const std::size_t taken = next.fetch_add(1, std::memory_order_relaxed);
      if (taken >= files.size()) return;
      const std::size_t index = files[taken];
      std::optional<std::string> reason;
      try {
        reason = hashOneFile(bundle, items[index], buffer);
      } catch (const std::exception& error) {
        reason = error.what();
      }
      if (reason) {
        const std::lock_guard lock(failureMutex);
        if (!failure || index < failure->index) failure = HashFailure{index, std::move(*reason)};
        stop = true;
      }
    }
  };

  const unsigned cores = usableProcessors();
  const auto threadCount =
      static_cast<unsigned>(std::min<std::size_t>({cores, kMaxHashThreads, files.size()}));
  {
    std::vector<std::jthread> helpers;
    helpers.reserve(threadCount - 1);
    for (unsigned i = 1; i < threadCount; ++i) helpers.emplace_back(work);
    work();
  }
  return failure;
}

}  // namespace TamblorUpdater::platform::sealed
