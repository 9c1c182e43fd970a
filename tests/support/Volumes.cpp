#include "tests/support/Volumes.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "TamblorUpdater/Subprocess.h"
#include "platform/InstalledLayout.h"
#include "platform/linux/DiskImageFormat.h"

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

}  // namespace

std::vector<fs::path> loopDevicesOf(const fs::path& image) {
  std::vector<fs::path> devices;
  std::error_code unreadable;
  for (const auto& entry : fs::directory_iterator("/sys/block", unreadable)) {
    std::ifstream backing(entry.path() / "loop/backing_file");
    std::string backingFile;
    if (std::getline(backing, backingFile) && platform::namesFile(backingFile, image)) {
      devices.push_back("/dev" / entry.path().filename());
    }
  }
  return devices;
}

bool loopDevicesGone(const fs::path& image) {
  return eventually([&] { return loopDevicesOf(image).empty(); });
}

std::vector<fs::path> mountsOf(const fs::path& image) {
  // Other tests on this machine mount images of the same name in mount namespaces of
  // their own (a private /tmp): a volume of another namespace is this image's only when
  // it reads this very file.
  std::optional<platform::FileIdentity> identity;
  struct stat status {};
  if (::stat(image.c_str(), &status) == 0) identity = {status.st_dev, status.st_ino};
  std::vector<fs::path> mountPoints;
  for (const platform::ImageVolume& volume : platform::imageVolumes()) {
    if (!platform::namesFile(volume.imageName, image)) continue;
    if ((identity && volume.image == identity) || isMountPoint(volume.mountPoint)) {
      mountPoints.push_back(volume.mountPoint);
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
