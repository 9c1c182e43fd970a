#include "platform/linux/KernelMount.h"

#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/PlatformError.h"
#include "platform/linux/FileDescriptor.h"

namespace TamblorUpdater::platform {

namespace {

// A free device can be taken by another process between the question and the binding.
constexpr int kLoopDeviceAttempts = 32;

constexpr unsigned long kMountFlags = MS_RDONLY | MS_NODEV | MS_NOSUID;

[[noreturn]] void failLoopDevice(const std::filesystem::path& image, const std::string& reason) {
  throw PlatformError("attach", image, "cannot set up a loop device: " + reason);
}

struct LoopDevice {
  FileDescriptor descriptor;
  std::string path;
};

// A loop device reading the open image. It clears itself when its last user closes it:
// this descriptor, then the mount.
LoopDevice bindLoopDevice(int imageDescriptor, const std::filesystem::path& image) {
  const FileDescriptor control(openAt(AT_FDCWD, "/dev/loop-control", O_RDWR | O_CLOEXEC));
  if (!control.valid()) failLoopDevice(image, std::strerror(errno));
  loop_config config{};
  config.fd = static_cast<__u32>(imageDescriptor);
  config.info.lo_flags = LO_FLAGS_READ_ONLY | LO_FLAGS_AUTOCLEAR;
  for (int attempt = 0; attempt < kLoopDeviceAttempts; ++attempt) {
    const int number = ::ioctl(control.get(), LOOP_CTL_GET_FREE);
    if (number < 0) failLoopDevice(image, std::strerror(errno));
    LoopDevice device{FileDescriptor(), "/dev/loop" + std::to_string(number)};
    device.descriptor = FileDescriptor(openAt(AT_FDCWD, device.path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!device.descriptor.valid())
      failLoopDevice(image, device.path + ": " + std::strerror(errno));
    if (::ioctl(device.descriptor.get(), LOOP_CONFIGURE, &config) == 0) return device;
    if (errno != EBUSY) failLoopDevice(image, device.path + ": " + std::strerror(errno));
  }
  failLoopDevice(image, "every free device was taken by others meanwhile");
}

}  // namespace

void mountSquashfsImage(int imageDescriptor, const std::filesystem::path& image,
                        const std::filesystem::path& mountPoint) {
  const LoopDevice device = bindLoopDevice(imageDescriptor, image);
  if (::mount(device.path.c_str(), mountPoint.c_str(), "squashfs", kMountFlags, nullptr) != 0) {
    throw PlatformError(
        "attach", image,
        std::string("the kernel's squashfs refused the image: ") + std::strerror(errno));
  }
}

}  // namespace TamblorUpdater::platform
