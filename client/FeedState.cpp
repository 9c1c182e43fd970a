/*
 * Keeps, per application and feed URL, a JSON record of the last accepted feed's serial, hash,
 * HTTP validators and any Retry-After, beside copies of the feed and signature bytes. The
 * constructor makes or opens the state folder, refuses it unless this user alone may write to it,
 * and names the files by a SHA-256 of identifier and URL. recall takes no lock, treats anything
 * unreadable or foreign as no state, and keeps the cached bytes only when their hashes match the
 * record. take and deferUntil hold an flock on the folder across their own recall and writes, so
 * concurrent checks cannot lower the serial kept.
 */
#include "client/FeedState.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <vector>

#include "client/ClientError.h"
#include "formats/Feed.h"
#include "platform/Sha256.h"

namespace tamblor::internal {

namespace {

constexpr std::string_view kOperation = "Cannot keep the update feed's state in";
// 64 << 10 is 65536 bytes, the most a state record is read to.
constexpr std::size_t kStateSizeLimit = 64 << 10;
// A record whose "format" differs decodes as no state, so a file in another format is never half
// understood.
constexpr int kStateFormat = 1;
// As much as the check reads of a feed and a signature.
constexpr std::size_t kFeedSizeLimit = TamblorUpdater::formats::kFeedSizeLimit;
constexpr std::size_t kSignatureSizeLimit = TamblorUpdater::formats::kFeedSignatureSizeLimit;

// Looks the home folder up in the account database by effective user ID, not in $HOME; a failed
// lookup, a missing entry, an entry too large for the 16 KiB buffer or a relative home all raise.
std::string homeOfThisUser() {
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
      found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] != '/') {
    throw ClientError(TAMBLOR_ERROR_SYSTEM, "Cannot find the home folder of user " +
                                                std::to_string(::geteuid()) +
                                                " for the update feed's state");
  }
  return found->pw_dir;
}

// Opens the folder `name` in `parent`, made 0700 when missing.
FileDescriptor openOrMakeFolder(int parent, const std::string& name, const std::string& path) {
  // EEXIST is accepted, so a folder already there keeps its mode; only the last folder's owner and
  // mode are checked, by the constructor.
  if (::mkdirat(parent, name.c_str(), 0700) != 0 && errno != EEXIST)
    throw PlatformError::fromErrno(kOperation, path, errno);
  FileDescriptor folder(
      ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder.valid()) throw PlatformError::fromErrno(kOperation, path, errno);
  return folder;
}

// Returns nothing, never raising, for a file that is missing, a link, not regular, not the
// effective user's, writable by group or others, over sizeLimit, or unreadable; O_NONBLOCK keeps
// opening a FIFO from hanging before S_ISREG rejects it.
std::optional<std::string> readOwnFile(int folder, const std::string& name,
                                       std::size_t sizeLimit = kStateSizeLimit) {
  FileDescriptor file(
      ::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat status {};
  if (!file.valid() || ::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode) ||
      status.st_uid != ::geteuid() || (status.st_mode & (S_IWGRP | S_IWOTH)) != 0 ||
      status.st_size > static_cast<off_t>(sizeLimit))
    return std::nullopt;
  std::string bytes;
  std::array<char, 4096> buffer{};
  // The limit is checked again while reading because the file may grow after fstat: with 65536 as
  // limit, a file stat showed at 60000 bytes is refused once 65537 are read.
  for (;;) {
    const ssize_t count = ::read(file.get(), buffer.data(), buffer.size());
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return std::nullopt;
    if (count == 0) return bytes;
    bytes.append(buffer.data(), static_cast<std::size_t>(count));
    if (bytes.size() > sizeLimit) return std::nullopt;
  }
}

std::string sha256Of(std::string_view bytes) {
  TamblorUpdater::platform::Sha256 hash;
  hash.update(bytes);
  return TamblorUpdater::platform::lowercaseHex(hash.finish());
}

std::string text(const nlohmann::json& document, const char* name) {
  const auto found = document.find(name);
  return found != document.end() && found->is_string() ? found->get<std::string>() : "";
}

// The state, and the SHA-256 of the signature it names (recall checks the bytes beside
// it against both).
struct StoredMemory {
  FeedMemory memory;
  std::string signatureSha256;
};

StoredMemory decodeMemory(const std::string& bytes) {
  // Parsing without exceptions yields a discarded value for malformed text, which is not an
  // object, so a damaged file decodes as the empty memory with serial 0.
  const nlohmann::json document = nlohmann::json::parse(bytes, nullptr, false);
  if (!document.is_object()) return {};
  const auto format = document.find("format");
  if (format == document.end() || *format != kStateFormat) return {};
  const auto serial = document.find("serial");
  const auto sha256 = document.find("sha256");
  if (serial == document.end() || !serial->is_number_unsigned() || sha256 == document.end() ||
      !sha256->is_string())
    return {};
  FeedMemory memory{.serial = serial->get<std::uint64_t>(), .sha256 = sha256->get<std::string>()};
  memory.feed.validators = {text(document, "feedETag"), text(document, "feedLastModified")};
  memory.signature.validators = {text(document, "signatureETag"),
                                 text(document, "signatureLastModified")};
  const auto retry = document.find("retryAfter");
  if (retry != document.end() && retry->is_number_integer()) {
    // Never further than a server may ask for, whatever the file says.
    const auto latest = std::chrono::duration_cast<std::chrono::seconds>(
        (std::chrono::system_clock::now() + kMaxRetryAfter).time_since_epoch());
    memory.retryAfter = std::chrono::system_clock::time_point(
        std::min(std::chrono::seconds(retry->get<std::int64_t>()), latest));
  }
  // A record without signatureSha256 gives "", which no computed hash equals, so recall then drops
  // both cached documents.
  return StoredMemory{.memory = std::move(memory),
                      .signatureSha256 = text(document, "signatureSha256")};
}

std::string encodeMemory(const FeedMemory& memory) {
  // ordered_json keeps keys in insertion order, so equal memories encode to identical text; take
  // compares encodings to skip needless writes.
  nlohmann::ordered_json document = nlohmann::ordered_json::object();
  document["format"] = kStateFormat;
  document["serial"] = memory.serial;
  document["sha256"] = memory.sha256;
  document["feedETag"] = memory.feed.validators.entityTag;
  document["feedLastModified"] = memory.feed.validators.lastModified;
  document["signatureETag"] = memory.signature.validators.entityTag;
  document["signatureLastModified"] = memory.signature.validators.lastModified;
  document["signatureSha256"] = sha256Of(memory.signature.bytes);
  if (memory.retryAfter) {
    document["retryAfter"] =
        std::chrono::duration_cast<std::chrono::seconds>(memory.retryAfter->time_since_epoch())
            .count();
  }
  return document.dump(2) + "\n";
}

// Held until it goes away; the folder's descriptor outlives it.
class FolderLock {
 public:
  // flock on the folder's own descriptor blocks until no other holder remains, retrying after
  // signals; it only orders writers that take the same lock, as take and deferUntil do.
  FolderLock(int folder, const std::string& path) : folder_(folder) {
    while (::flock(folder_, LOCK_EX) != 0) {
      if (errno != EINTR) throw PlatformError::fromErrno(kOperation, path, errno);
    }
  }
  ~FolderLock() { ::flock(folder_, LOCK_UN); }
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

 private:
  int folder_;
};

}  // namespace

std::string feedStateFolder(const std::optional<std::string>& chosen) {
  if (chosen) return *chosen;
  const char* stateHome = std::getenv("XDG_STATE_HOME");
  if (stateHome != nullptr && stateHome[0] == '/') return std::string(stateHome) + "/tamblor";
  return homeOfThisUser() + "/.local/state/tamblor";
}

FeedState::FeedState(const std::string& stateFolder, const std::string& bundleIdentifier,
                     const std::string& feedUrl)
    : folderPath_(stateFolder + "/feeds") {
  requireFileName(kOperation, stateFolder);
  // The missing folders of the path are made one by one, each 0700, from the first
  // that exists.
  std::vector<std::string> missing;
  std::string existing = folderPath_;
  struct stat status {};
  // Walks up until stat succeeds: for /home/u/.local/state/tamblor with only /home/u/.local
  // present, missing becomes feeds, tamblor, state. Any error but ENOENT raises.
  while (::stat(existing.c_str(), &status) != 0) {
    if (errno != ENOENT) throw PlatformError::fromErrno(kOperation, existing, errno);
    const std::size_t slash = existing.find_last_of('/');
    missing.push_back(existing.substr(slash + 1));
    // A slash at index 0 means the parent is the root, so /feeds gives "/" rather than an empty
    // path.
    existing = slash == 0 ? "/" : existing.substr(0, slash);
  }
  FileDescriptor folder(::open(existing.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.valid()) throw PlatformError::fromErrno(kOperation, existing, errno);
  // Reverse order makes the outermost missing folder first, each opened within its parent's
  // descriptor.
  for (auto name = missing.rbegin(); name != missing.rend(); ++name) {
    folder = openOrMakeFolder(folder.get(), *name, folderPath_);
  }
  // Checked on the descriptor, so it judges the very folder opened, not whatever the path names
  // later.
  if (::fstat(folder.get(), &status) != 0)
    throw PlatformError::fromErrno(kOperation, folderPath_, errno);
  if (status.st_uid != ::geteuid() || (status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    throw ClientError(TAMBLOR_ERROR_SYSTEM, std::string(kOperation) + " " + folderPath_ +
                                                ": the folder is not this user's alone");
  }
  folder_ = std::move(folder);
  TamblorUpdater::platform::Sha256 key;
  key.update(bundleIdentifier);
  // The NUL keeps pairs such as ("ab", "c") and ("a", "bc") from hashing alike.
  key.update(std::string_view("\0", 1));
  key.update(feedUrl);
  name_ = TamblorUpdater::platform::lowercaseHex(key.finish());
}

FeedMemory FeedState::recall() const {
  const std::optional<std::string> bytes = readOwnFile(folder_.get(), name_ + ".json");
  if (!bytes) return {};
  StoredMemory stored = decodeMemory(*bytes);
  FeedMemory& memory = stored.memory;
  // The documents count only as the feed that the state names, and its signature.
  const auto feed = readOwnFile(folder_.get(), name_ + ".feed", kFeedSizeLimit);
  const auto signature = readOwnFile(folder_.get(), name_ + ".sig", kSignatureSizeLimit);
  if (feed && signature && !feed->empty() && !signature->empty() &&
      sha256Of(*feed) == memory.sha256 && sha256Of(*signature) == stored.signatureSha256) {
    memory.feed.bytes = *feed;
    memory.signature.bytes = *signature;
  } else {
    // Clearing the validators with the bytes keeps the next request unconditional, since a "not
    // modified" answer could not be served from nothing; serial and sha256 stay, so replays are
    // still refused.
    memory.feed = {};
    memory.signature = {};
  }
  return std::move(stored.memory);
}

void FeedState::take(const FeedMemory& feed,
                     const std::function<void(const FeedMemory&)>& judge) const {
  // The lock spans the recall, judge and every write, so a concurrent take cannot slip a higher
  // serial in between.
  const FolderLock lock(folder_.get(), folderPath_);
  const FeedMemory kept = recall();
  judge(kept);
  // An equal serial still proceeds, refreshing documents and validators; only a lower one is
  // dropped, silently.
  if (feed.serial < kept.serial) return;
  const std::string path = folderPath_ + "/" + name_;
  // The documents first: the state names no feed whose bytes are not there yet.
  if (feed.feed.bytes != kept.feed.bytes)
    writeFileAtomically(kOperation, path + ".feed", feed.feed.bytes, 0600);
  if (feed.signature.bytes != kept.signature.bytes)
    writeFileAtomically(kOperation, path + ".sig", feed.signature.bytes, 0600);
  FeedMemory taken = feed;
  // Taking a feed ends any deferral: with kept.retryAfter set, the encodings differ and the record
  // is rewritten without it.
  taken.retryAfter.reset();
  const std::string encoded = encodeMemory(taken);
  if (encoded != encodeMemory(kept)) writeFileAtomically(kOperation, path + ".json", encoded, 0600);
}

void FeedState::deferUntil(std::chrono::system_clock::time_point time) const {
  const FolderLock lock(folder_.get(), folderPath_);
  FeedMemory kept = recall();
  kept.retryAfter = time;
  // Rewritten each time; documents that recall dropped for a hash mismatch leave their validators
  // empty in the new record.
  writeFileAtomically(kOperation, folderPath_ + "/" + name_ + ".json", encodeMemory(kept), 0600);
}

}  // namespace tamblor::internal
