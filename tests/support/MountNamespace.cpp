#include "tests/support/MountNamespace.h"

#include <sched.h>
#include <sys/mount.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

namespace TamblorUpdater::testing {

namespace {

// mountinfo writes space, tab, newline and backslash as octal escapes ("\040").
std::string unescaped(const std::string& field) {
  std::string text;
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      text.push_back(static_cast<char>(std::stoi(field.substr(i + 1, 3), nullptr, 8)));
      i += 3;
    } else {
      text.push_back(field[i]);
    }
  }
  return text;
}

// The mount points of images, in the order they were mounted.
std::vector<std::string> imageMountPoints() {
  std::vector<std::string> mountPoints;
  std::ifstream mountInfo("/proc/thread-self/mountinfo");
  for (std::string line; std::getline(mountInfo, line);) {
    std::istringstream fields(line);
    std::vector<std::string> words;
    for (std::string word; fields >> word;) words.push_back(word);
    const auto separator = std::find(words.begin(), words.end(), "-");
    if (words.size() < 5 || std::distance(separator, words.end()) < 3) continue;
    const std::string& type = *(separator + 1);
    const std::string& source = *(separator + 2);
    const std::string mountPoint = unescaped(words[4]);
    const bool fuse = type == "fuse" || type == "fuseblk" || type.starts_with("fuse.");
    if (mountPoint != "/" && (type == "squashfs" || fuse || source.starts_with("/dev/loop"))) {
      mountPoints.push_back(mountPoint);
    }
  }
  return mountPoints;
}

}  // namespace

void enterPrivateMountNamespace() {
  if (::unshare(CLONE_NEWNS) != 0) {
    throw std::system_error(errno, std::generic_category(), "unshare(CLONE_NEWNS)");
  }
  if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    throw std::system_error(errno, std::generic_category(), "mount --make-rprivate /");
  }
  // Only this namespace's copies go: the mounts themselves stay where their owners see
  // them. Innermost first; one may already have gone with a mount above it.
  const std::vector<std::string> mountPoints = imageMountPoints();
  for (auto mountPoint = mountPoints.rbegin(); mountPoint != mountPoints.rend(); ++mountPoint) {
    ::umount2(mountPoint->c_str(), MNT_DETACH);
  }
}

}  // namespace TamblorUpdater::testing
