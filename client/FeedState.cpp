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
#include "platform/Sha256.h"

namespace tamblor::internal {

namespace {

constexpr std::string_view kOperation = "Cannot keep the update feed's state in";
constexpr std::size_t kStateSizeLimit = 64 << 10;
constexpr int kStateFormat = 1;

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
  if (::mkdirat(parent, name.c_str(), 0700) != 0 && errno != EEXIST)
    throw ClientError::fromErrno(kOperation, path, errno);
  FileDescriptor folder(
      ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder.valid()) throw ClientError::fromErrno(kOperation, path, errno);
  return folder;
}

std::optional<std::string> readOwnFile(int folder, const std::string& name) {
  FileDescriptor file(
      ::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat status {};
  if (!file.valid() || ::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode) ||
      status.st_uid != ::geteuid() || (status.st_mode & (S_IWGRP | S_IWOTH)) != 0 ||
      status.st_size > static_cast<off_t>(kStateSizeLimit))
    return std::nullopt;
  std::string bytes;
  std::array<char, 4096> buffer{};
  for (;;) {
    const ssize_t count = ::read(file.get(), buffer.data(), buffer.size());
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return std::nullopt;
    if (count == 0) return bytes;
    bytes.append(buffer.data(), static_cast<std::size_t>(count));
    if (bytes.size() > kStateSizeLimit) return std::nullopt;
  }
}

FeedMemory decodeMemory(const std::string& bytes) {
  const nlohmann::json document = nlohmann::json::parse(bytes, nullptr, false);
  if (!document.is_object() || document.value("format", 0) != kStateFormat) return {};
  const auto serial = document.find("serial");
  const auto sha256 = document.find("sha256");
  if (serial == document.end() || !serial->is_number_unsigned() || sha256 == document.end() ||
      !sha256->is_string())
    return {};
  return FeedMemory{.serial = serial->get<std::uint64_t>(), .sha256 = sha256->get<std::string>()};
}

std::string encodeMemory(const FeedMemory& memory) {
  nlohmann::ordered_json document = nlohmann::ordered_json::object();
  document["format"] = kStateFormat;
  document["serial"] = memory.serial;
  document["sha256"] = memory.sha256;
  return document.dump(2) + "\n";
}

// Held until it goes away; the folder's descriptor outlives it.
class FolderLock {
 public:
  FolderLock(int folder, const std::string& path) : folder_(folder) {
    while (::flock(folder_, LOCK_EX) != 0) {
      if (errno != EINTR) throw ClientError::fromErrno(kOperation, path, errno);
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
  while (::stat(existing.c_str(), &status) != 0) {
    if (errno != ENOENT) throw ClientError::fromErrno(kOperation, existing, errno);
    const std::size_t slash = existing.find_last_of('/');
    missing.push_back(existing.substr(slash + 1));
    existing = slash == 0 ? "/" : existing.substr(0, slash);
  }
  FileDescriptor folder(::open(existing.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.valid()) throw ClientError::fromErrno(kOperation, existing, errno);
  for (auto name = missing.rbegin(); name != missing.rend(); ++name) {
    folder = openOrMakeFolder(folder.get(), *name, folderPath_);
  }
  if (::fstat(folder.get(), &status) != 0)
    throw ClientError::fromErrno(kOperation, folderPath_, errno);
  if (status.st_uid != ::geteuid() || (status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    throw ClientError(TAMBLOR_ERROR_SYSTEM, std::string(kOperation) + " " + folderPath_ +
                                                ": the folder is not this user's alone");
  }
  folder_ = std::move(folder);
  TamblorUpdater::platform::Sha256 key;
  key.update(bundleIdentifier);
  key.update(std::string_view("\0", 1));
  key.update(feedUrl);
  name_ = TamblorUpdater::platform::lowercaseHex(key.finish()) + ".json";
}

FeedMemory FeedState::recall() const {
  const std::optional<std::string> bytes = readOwnFile(folder_.get(), name_);
  return bytes ? decodeMemory(*bytes) : FeedMemory{};
}

void FeedState::take(const FeedMemory& feed,
                     const std::function<void(const FeedMemory&)>& judge) const {
  const FolderLock lock(folder_.get(), folderPath_);
  const FeedMemory kept = recall();
  judge(kept);
  if (feed.serial <= kept.serial) return;
  writeFileAtomically(kOperation, folderPath_ + "/" + name_, encodeMemory(feed), 0600);
}

}  // namespace tamblor::internal
