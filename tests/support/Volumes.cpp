#include "tests/support/Volumes.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "TamblorUpdater/Subprocess.h"
#include "platform/InstalledLayout.h"

namespace TamblorUpdater::testing {

namespace fs = std::filesystem;

namespace {

// How long a volume may stay busy or a loop device take to go after a detach.
constexpr std::chrono::seconds kSettleTime{10};
constexpr std::chrono::milliseconds kRetryInterval{50};

template <typename Condition>
bool eventually(const Condition& condition) {
  const auto deadline = std::chrono::steady_clock::now() + kSettleTime;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kRetryInterval);
  }
  return true;
}

// The kernel names an open file whose name was since given to another file "NAME
// (deleted)".
bool namesImage(const std::string& path, const fs::path& image) {
  return path == image.string() || path == image.string() + " (deleted)";
}

}  // namespace

std::vector<fs::path> loopDevicesOf(const fs::path& image) {
  std::vector<fs::path> devices;
  std::error_code unreadable;
  for (const auto& entry : fs::directory_iterator("/sys/block", unreadable)) {
    std::ifstream backing(entry.path() / "loop/backing_file");
    std::string backingFile;
    if (std::getline(backing, backingFile) && namesImage(backingFile, image)) {
      devices.push_back("/dev" / entry.path().filename());
    }
  }
  return devices;
}

std::vector<fs::path> mountsOf(const fs::path& image) {
  std::vector<fs::path> mountPoints;
  // Through FUSE: the daemon's command line ends in the image, or the descriptor it was
  // handed as /dev/fd/N, and the mount point.
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::ifstream file(entry.path() / "cmdline", std::ios::binary);
    std::vector<std::string> arguments;
    for (std::string argument; std::getline(file, argument, '\0');) arguments.push_back(argument);
    if (arguments.size() < 3) continue;
    const fs::path daemon = fs::path(arguments[0]).filename();
    if (daemon != "squashfuse" && daemon != "squashfuse_ll") continue;
    std::string imageArgument = arguments[arguments.size() - 2];
    if (imageArgument.starts_with("/dev/fd/")) {
      std::error_code unreadable;
      imageArgument =
          fs::read_symlink(entry.path() / "fd" / imageArgument.substr(8), unreadable).string();
    }
    if (namesImage(imageArgument, image)) mountPoints.emplace_back(arguments.back());
  }
  // Through the kernel: a loop device whose backing file is the image.
  const std::vector<fs::path> loops = loopDevicesOf(image);
  for (const MountEntry& mount : mountTable()) {
    if (mount.type == "squashfs" &&
        std::find(loops.begin(), loops.end(), fs::path(mount.source)) != loops.end()) {
      mountPoints.push_back(mount.mountPoint);
    }
  }
  return mountPoints;
}

bool detachVolume(const fs::path& mountPoint) {
  return eventually([&] {
    if (!isMountPoint(mountPoint)) return true;
    try {
      run(platform::installedLayout().diskImageTool, {"detach", mountPoint.string()});
    } catch (const std::exception&) {
      return false;
    }
    return !isMountPoint(mountPoint);
  });
}

bool detachImage(const fs::path& image) {
  for (const fs::path& mountPoint : mountsOf(image)) detachVolume(mountPoint);
  // Without a mount nobody would ever free the device.
  for (const fs::path& device : loopDevicesOf(image)) {
    if (!mountsOf(image).empty()) break;
    try {
      run("/usr/sbin/losetup", {"-d", device.string()});
    } catch (const std::exception&) {
    }
  }
  return eventually([&] { return mountsOf(image).empty(); });
}

VolumeGuard::~VolumeGuard() {
  if (mountPoint_.empty()) return;
  detachVolume(mountPoint_);
  std::error_code ignored;
  fs::remove(mountPoint_, ignored);
}

}  // namespace TamblorUpdater::testing
