/*
 * Looks up users, groups and environments for running code as another account: passwd and group
 * entries through the reentrant lookups, a process's real ids from /proc/<pid>/status, and its
 * session variables from /proc/<pid>/environ. The ids of a process or a file become a ProcessUser
 * whose group is the account's primary group when the account exists. environmentFor builds a
 * small environment from that account plus session variables that pass the same filter
 * sessionVariablesOf applies.
 */
#include "platform/Users.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/PlatformError.h"
#include "platform/linux/FileDescriptor.h"
#include "platform/linux/MountTable.h"
#include "platform/linux/PathResolution.h"

namespace TamblorUpdater::platform {

namespace {

// Starting size for the reentrant passwd and group lookups; the buffer doubles on each ERANGE
// until the entry fits.
constexpr std::size_t kAccountBufferSize = 16384;

// At most 1 MiB of a process's environ is read.
constexpr std::size_t kEnvironmentLimit = std::size_t{1} << 20;
constexpr std::string_view kStandardPath = "PATH=/usr/local/bin:/usr/bin:/bin";

struct Account {
  std::string name;
  gid_t group;
  std::string home;
  std::string shell;
};

// The account's passwd entry, or none.
std::optional<Account> account(uid_t user) {
  std::vector<char> buffer(kAccountBufferSize);
  passwd entry{};
  passwd* found = nullptr;
  while (::getpwuid_r(user, &entry, buffer.data(), buffer.size(), &found) == ERANGE) {
    buffer.resize(buffer.size() * 2);
  }
  // No such user, or a lookup failure other than ERANGE, leaves found null and gives none.
  if (found == nullptr) return std::nullopt;
  return Account{.name = found->pw_name,
                 .group = found->pw_gid,
                 .home = found->pw_dir,
                 .shell = found->pw_shell};
}

// Only the listed names pass, matched as prefixes; the '=' check matters for the LC_ prefix alone,
// so "LC_ALL=C" passes but a bare "LC_ALL" does not.
bool isSessionVariable(std::string_view variable) {
  for (const std::string_view name : {"DISPLAY=", "WAYLAND_DISPLAY=", "XDG_RUNTIME_DIR=",
                                      "DBUS_SESSION_BUS_ADDRESS=", "LANG=", "LC_"}) {
    if (variable.starts_with(name)) return variable.find('=') != std::string_view::npos;
  }
  return false;
}

// The first (real) id of a "Uid:" or "Gid:" line of /proc/<pid>/status.
std::optional<unsigned long> realId(const std::string& line, std::string_view label) {
  // The label must start the line, and the first number after it is the real id:
  // "Uid:\t1000\t1000\t1000\t1000" gives 1000.
  if (!line.starts_with(label)) return std::nullopt;
  std::istringstream fields(line.substr(label.size()));
  unsigned long id = 0;
  if (!(fields >> id)) return std::nullopt;
  return id;
}

}  // namespace

std::optional<ProcessUser> userOfProcess(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::optional<unsigned long> user;
  std::optional<unsigned long> group;
  // The first matching line of each kind wins; a missing or unreadable status file leaves both
  // unset and gives none.
  for (std::string line; std::getline(status, line);) {
    if (!user) user = realId(line, "Uid:");
    if (!group) group = realId(line, "Gid:");
  }
  if (!user || !group) return std::nullopt;
  return userWithPrimaryGroup(static_cast<uid_t>(*user), static_cast<gid_t>(*group));
}

ProcessUser userWithPrimaryGroup(uid_t user, gid_t group) {
  const auto found = account(user);
  // A user without a passwd entry keeps the group it was given.
  return ProcessUser{.user = user, .group = found ? found->group : group};
}

std::vector<std::string> sessionVariablesOf(pid_t pid) {
  std::vector<std::string> variables;
  if (pid <= 0) return variables;
  const FileDescriptor file(openAt(AT_FDCWD, ("/proc/" + std::to_string(pid) + "/environ").c_str(),
                                   O_RDONLY | O_CLOEXEC));
  // A process that is gone or unreadable has no session variables, and neither does one whose read
  // throws or yields nothing.
  if (!file.valid()) return variables;
  std::optional<std::string> bytes;
  try {
    bytes = readAll(file.get(), kEnvironmentLimit, 0, [](int) { return std::runtime_error(""); });
  } catch (const std::exception&) {
    return variables;
  }
  if (!bytes) return variables;
  std::string_view rest = *bytes;
  while (!rest.empty()) {
    // Entries end at each NUL, and an unterminated last entry runs to the end of the bytes; empty
    // entries never pass the filter. For example, "LANG=C\0HOME=/x\0" yields only "LANG=C".
    const std::size_t end = std::min(rest.find('\0'), rest.size());
    const std::string_view variable = rest.substr(0, end);
    if (isSessionVariable(variable)) variables.emplace_back(variable);
    rest.remove_prefix(std::min(end + 1, rest.size()));
  }
  return variables;
}

std::vector<std::string> environmentFor(const ProcessUser& user,
                                        const std::vector<std::string>& sessionVariables) {
  // PATH always comes first; HOME, USER, LOGNAME and SHELL follow only when the account exists.
  std::vector<std::string> environment{std::string(kStandardPath)};
  if (const auto found = account(user.user)) {
    environment.push_back("HOME=" + found->home);
    environment.push_back("USER=" + found->name);
    environment.push_back("LOGNAME=" + found->name);
    environment.push_back("SHELL=" + found->shell);
  }
  for (const std::string& variable : sessionVariables) {
    // The list is filtered again, so a caller's list cannot add other variables.
    if (isSessionVariable(variable)) environment.push_back(variable);
  }
  return environment;
}

std::vector<gid_t> groupsOf(const ProcessUser& user) {
  const auto found = account(user.user);
  // Without a passwd entry, the user's group list is its one group.
  if (!found) return {user.group};
  int count = 64;
  std::vector<gid_t> groups(static_cast<std::size_t>(count));
  // When the buffer is short, getgrouplist returns -1 and stores the needed count in count, so the
  // loop grows to that count; the last resize trims to the count it filled.
  while (::getgrouplist(found->name.c_str(), user.group, groups.data(), &count) < 0) {
    groups.resize(static_cast<std::size_t>(count));
  }
  groups.resize(static_cast<std::size_t>(count));
  return groups;
}

bool isPrivateGroupOf(gid_t group, uid_t user) {
  const auto found = account(user);
  // The group must be the user's primary group in passwd and must have its own group entry.
  if (!found || found->group != group) return false;
  std::vector<char> buffer(kAccountBufferSize);
  ::group entry{};
  ::group* foundGroup = nullptr;
  while (::getgrgid_r(group, &entry, buffer.data(), buffer.size(), &foundGroup) == ERANGE) {
    buffer.resize(buffer.size() * 2);
  }
  if (foundGroup == nullptr) return false;
  // Every listed member must be the user itself; a group with no listed members counts as private.
  for (char** member = entry.gr_mem; *member != nullptr; ++member) {
    if (found->name != *member) return false;
  }
  return true;
}

uid_t userOfThisProcess() { return ::geteuid(); }

// True only for root acting for a non-root user.
bool hasMorePrivilegeThan(uid_t user) { return ::geteuid() == 0 && user != 0; }

FileOwner ownerOfFile(const std::filesystem::path& path) {
  // O_PATH gives a descriptor that fstat can use without opening the file's contents.
  const FileDescriptor file = openItem("read", path, O_PATH);
  struct stat status {};
  if (::fstat(file.get(), &status) != 0) throw PlatformError::fromErrno("read", path, errno);
  if (!S_ISREG(status.st_mode)) throw PlatformError("read", path, "not a regular file");
  // vouchedFor is false whenever ownersAreClaims holds for the file's descriptor.
  return FileOwner{.user = userWithPrimaryGroup(status.st_uid, status.st_gid),
                   .vouchedFor = !ownersAreClaims(file.get())};
}

// Unlike the path form, this takes an already open file and does not check that it is a regular
// file.
FileOwner ownerOfFile(const ReadOnlyFile& file) {
  struct stat status {};
  if (::fstat(file.descriptor(), &status) != 0) {
    throw PlatformError::fromErrno("read", file.path(), errno);
  }
  return FileOwner{.user = userWithPrimaryGroup(status.st_uid, status.st_gid),
                   .vouchedFor = !ownersAreClaims(file.descriptor())};
}

}  // namespace TamblorUpdater::platform
