#include "platform/Users.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>

namespace TamblorUpdater::platform {

namespace {

constexpr std::size_t kAccountBufferSize = 16384;

// The account's name and primary group, or none.
std::optional<std::pair<std::string, gid_t>> account(uid_t user) {
  std::vector<char> buffer(kAccountBufferSize);
  passwd entry{};
  passwd* found = nullptr;
  while (::getpwuid_r(user, &entry, buffer.data(), buffer.size(), &found) == ERANGE) {
    buffer.resize(buffer.size() * 2);
  }
  if (found == nullptr) return std::nullopt;
  return std::make_pair(std::string(found->pw_name), found->pw_gid);
}

// The first (real) id of a "Uid:" or "Gid:" line of /proc/<pid>/status.
std::optional<unsigned long> realId(const std::string& line, std::string_view label) {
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
  for (std::string line; std::getline(status, line);) {
    if (!user) user = realId(line, "Uid:");
    if (!group) group = realId(line, "Gid:");
  }
  if (!user || !group) return std::nullopt;
  return userWithPrimaryGroup(static_cast<uid_t>(*user), static_cast<gid_t>(*group));
}

ProcessUser userWithPrimaryGroup(uid_t user, gid_t group) {
  const auto found = account(user);
  return ProcessUser{.user = user, .group = found ? found->second : group};
}

std::vector<gid_t> groupsOf(const ProcessUser& user) {
  const auto found = account(user.user);
  if (!found) return {user.group};
  int count = 64;
  std::vector<gid_t> groups(static_cast<std::size_t>(count));
  while (::getgrouplist(found->first.c_str(), user.group, groups.data(), &count) < 0) {
    groups.resize(static_cast<std::size_t>(count));
  }
  groups.resize(static_cast<std::size_t>(count));
  return groups;
}

bool isPrivateGroupOf(gid_t group, uid_t user) {
  const auto found = account(user);
  if (!found || found->second != group) return false;
  std::vector<char> buffer(kAccountBufferSize);
  ::group entry{};
  ::group* foundGroup = nullptr;
  while (::getgrgid_r(group, &entry, buffer.data(), buffer.size(), &foundGroup) == ERANGE) {
    buffer.resize(buffer.size() * 2);
  }
  if (foundGroup == nullptr) return false;
  for (char** member = entry.gr_mem; *member != nullptr; ++member) {
    if (found->first != *member) return false;
  }
  return true;
}

uid_t userOfThisProcess() { return ::geteuid(); }

bool hasMorePrivilegeThan(uid_t user) { return ::geteuid() == 0 && user != 0; }

}  // namespace TamblorUpdater::platform
