/*
 * Mounts a squashfs image through a loop device bound to its open descriptor, and lazily unmounts
 * such a mount. mountSquashfsImage first calls bindLoopDevice with read-only and autoclear flags,
 * then mounts that device node. bindLoopDevice asks /dev/loop-control for a free device number,
 * opens that node, and binds it with LOOP_CONFIGURE, retrying while others take the devices.
 * detachKernelMount is the separate teardown step.
 */
#include "platform/linux/KernelMount.h"

#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/mount.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "platform/PlatformError.h"
#include "platform/linux/DiskImageFormat.h"
#include "platform/linux/FileDescriptor.h"

namespace TamblorUpdater::platform {

namespace {

// The mount is read-only, and device nodes and set-user-ID bits on the image are not honoured.
constexpr unsigned long kMountFlags = MS_RDONLY | MS_NODEV | MS_NOSUID;

// Every bind failure is reported as an "attach" of the image, not of the loop device, so callers
// see a single operation.
[[noreturn]] void failLoopDevice(const std::filesystem::path& image, const std::string& reason) {
  throw PlatformError("attach", image, "cannot set up a loop device: " + reason);
}

// A free device can be taken by another process between the question and the binding,
// and stays busy while that process binds it: ask again after a pause, for a while.
constexpr int kLoopDeviceAttempts = 200;
// 200 attempts with 5 ms between them come to about one second of pauses before giving up.
constexpr std::chrono::milliseconds kLoopDeviceRetryPause{5};

}  // namespace

LoopDevice bindLoopDevice(int backingDescriptor, std::uint32_t flags,
                          const std::filesystem::path& backing, int openFlags) {
  const FileDescriptor control(openAt(AT_FDCWD, "/dev/loop-control", O_RDWR | O_CLOEXEC));
  if (!control.valid()) failLoopDevice(backing, std::strerror(errno));
  // Zeroed, so only the backing descriptor and the flags set below are configured.
  loop_config config{};
  config.fd = static_cast<__u32>(backingDescriptor);
  config.info.lo_flags = flags;
  for (int attempt = 0; attempt < kLoopDeviceAttempts; ++attempt) {
    // The kernel answers with the number of an unbound device, which it may create for this call;
    // a negative answer is a failure.
    const int number = ::ioctl(control.get(), LOOP_CTL_GET_FREE);
    if (number < 0) failLoopDevice(backing, std::strerror(errno));
    LoopDevice device{FileDescriptor(), "/dev/loop" + std::to_string(number)};
    device.descriptor =
        FileDescriptor(openAt(AT_FDCWD, device.path.c_str(), openFlags | O_CLOEXEC));
    if (!device.descriptor.valid())
      failLoopDevice(backing, device.path + ": " + std::strerror(errno));
    // LOOP_CONFIGURE binds the backing file and sets the flags in one call. EBUSY means another
    // process bound this number after it was reported free, so a new number is asked for.
    if (::ioctl(device.descriptor.get(), LOOP_CONFIGURE, &config) == 0) return device;
    if (errno != EBUSY) failLoopDevice(backing, device.path + ": " + std::strerror(errno));
    std::this_thread::sleep_for(kLoopDeviceRetryPause);
  }
  // Reached only after all 200 attempts met EBUSY.
  failLoopDevice(backing, "every free device was taken by others meanwhile");
}

void mountSquashfsImage(int imageDescriptor, const std::filesystem::path& image,
                        const std::filesystem::path& mountPoint) {
  // It clears itself when its last user closes it: this descriptor, then the mount.
  const LoopDevice device =
      bindLoopDevice(imageDescriptor, LO_FLAGS_READ_ONLY | LO_FLAGS_AUTOCLEAR, image, O_RDONLY);
  // kImageFileSystem is turned into a std::string here to get a NUL-terminated name for mount.
  if (::mount(device.path.c_str(), mountPoint.c_str(), std::string(kImageFileSystem).c_str(),
              kMountFlags, nullptr) != 0) {
    throw PlatformError(
        "attach", image,
        std::string("the kernel's squashfs refused the image: ") + std::strerror(errno));
  }
}

void detachKernelMount(const std::filesystem::path& mountPoint) {
  // umount2 fails with EINVAL when mountPoint is not a mount point, and with EPERM without the
  // privilege to unmount.
  if (::umount2(mountPoint.c_str(), MNT_DETACH | UMOUNT_NOFOLLOW) != 0) {
    throw PlatformError::fromErrno("detach", mountPoint, errno);
  }
}

}  // namespace TamblorUpdater::platform
