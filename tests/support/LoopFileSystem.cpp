#include "tests/support/LoopFileSystem.h"

#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "TamblorUpdater/Subprocess.h"
#include "platform/linux/FileDescriptor.h"
#include "platform/linux/KernelMount.h"

namespace TamblorUpdater::testing {

namespace fs = std::filesystem;
using platform::FileDescriptor;

namespace {

// The shutdown ioctl that ext4 (EXT4_IOC_SHUTDOWN) and xfs (XFS_IOC_GOINGDOWN) share,
// and its flag that drops what the log holds instead of writing it.
constexpr unsigned long kShutdown = _IOR('X', 125, __u32);
constexpr __u32 kShutdownWithoutLogFlush = 2;

[[noreturn]] void fail(int error, const std::string& what) {
  throw std::system_error(error, std::generic_category(), what);
}

FileDescriptor openFolder(const fs::path& folder) {
  FileDescriptor descriptor(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!descriptor.valid()) fail(errno, "open " + folder.string());
  return descriptor;
}

void runChecked(const fs::path& program, const std::vector<std::string>& arguments) {
  const ProcessResult result = run(program, arguments);
  if (result.status != 0) {
    throw std::runtime_error(program.string() + " failed: " + result.standardError);
  }
}

// Mount options under which nothing reaches the disk unless a program syncs it: no
// periodic commit of ext4's journal within a test's time, and no flush of a file's data
// when it is renamed over another. Copies of one image share an xfs UUID.
std::string mountOptions(FileSystemType type) {
  return type == FileSystemType::ext4 ? "commit=600,noauto_da_alloc" : "nouuid";
}

// Whatever the process is doing with the folder (a launched application still starting
// from it), give it a few seconds.
constexpr auto kBusyWait = std::chrono::seconds(10);

}  // namespace

std::string_view nameOf(FileSystemType type) {
  return type == FileSystemType::ext4 ? "ext4" : "xfs";
}

fs::path mkfsOf(FileSystemType type) {
  return fs::path("/usr/sbin") / ("mkfs." + std::string(nameOf(type)));
}

void makeFileSystemImage(FileSystemType type, const fs::path& image) {
  // xfs refuses anything smaller than 300 MiB; most of it stays a hole.
  const std::uintmax_t size = type == FileSystemType::ext4 ? 64 << 20 : 300 << 20;
  {
    const FileDescriptor file(::open(image.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!file.valid()) fail(errno, "create " + image.string());
    if (::ftruncate(file.get(), static_cast<off_t>(size)) != 0) {
      fail(errno, "truncate " + image.string());
    }
  }
  if (type == FileSystemType::ext4) {
    // Everything initialised now: no background writes after the mount.
    runChecked(mkfsOf(type),
               {"-q", "-F", "-E", "lazy_itable_init=0,lazy_journal_init=0", image.string()});
  } else {
    runChecked(mkfsOf(type), {"-q", "-f", "-K", image.string()});
  }
  // mkfs writes its zeroed log out in full.
  runChecked("/usr/bin/fallocate", {"--dig-holes", image.string()});
}

void copyImage(const fs::path& from, const fs::path& to) {
  runChecked("/usr/bin/cp", {"--sparse=always", from.string(), to.string()});
}

LoopDevice::LoopDevice(const fs::path& backingFile) {
  const FileDescriptor backing(::open(backingFile.c_str(), O_RDWR | O_CLOEXEC));
  if (!backing.valid()) fail(errno, "open " + backingFile.string());
  platform::LoopDevice device =
      platform::bindLoopDevice(backing.get(), LO_FLAGS_AUTOCLEAR, backingFile, O_RDWR);
  descriptor_ = std::move(device.descriptor);
  path_ = std::move(device.path);
}

LoopDevice::~LoopDevice() {
  // Still in use, it goes once its last user lets go of it (LO_FLAGS_AUTOCLEAR).
  ::ioctl(descriptor_.get(), LOOP_CLR_FD);
}

Mount::Mount(const std::string& source, fs::path target, const std::string& type,
             const std::string& options)
    : target_(std::move(target)) {
  const bool bind = type.empty();
  if (::mount(source.c_str(), target_.c_str(), bind ? nullptr : type.c_str(), bind ? MS_BIND : 0,
              bind ? nullptr : options.c_str()) != 0) {
    const int reason = errno;
    const std::string what = "mount " + source + " on " + target_.string();
    target_.clear();
    fail(reason, what);
  }
}

void Mount::unmount() {
  if (target_.empty()) return;
  const auto deadline = std::chrono::steady_clock::now() + kBusyWait;
  while (::umount2(target_.c_str(), 0) != 0) {
    if (errno != EBUSY || std::chrono::steady_clock::now() > deadline) {
      fail(errno, "unmount " + target_.string());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  target_.clear();
}

Mount::~Mount() {
  try {
    unmount();
  } catch (const std::system_error&) {
    // Still busy: gone from this namespace now, from the kernel once let go of.
    ::umount2(target_.c_str(), MNT_DETACH);
  }
}

LoopFileSystem::LoopFileSystem(FileSystemType type, fs::path image, fs::path mountPoint,
                               Binds binds)
    : type_(type),
      image_(std::move(image)),
      mountPoint_(std::move(mountPoint)),
      binds_(std::move(binds)) {
  fs::create_directories(mountPoint_);
  for (const auto& [folder, place] : binds_) fs::create_directories(place);
  mount();
}

LoopFileSystem::~LoopFileSystem() = default;

void LoopFileSystem::mount() {
  if (device_) throw std::logic_error(mountPoint_.string() + " is mounted already");
  device_.emplace(image_);
  mount_.emplace(device_->path(), mountPoint_, std::string(nameOf(type_)), mountOptions(type_));
  for (const auto& [folder, place] : binds_) {
    fs::create_directories(mountPoint_ / folder);
    bound_.emplace_back((mountPoint_ / folder).string(), place, "", "");
  }
}

void LoopFileSystem::sync() const {
  if (::syncfs(openFolder(mountPoint_).get()) != 0) fail(errno, "syncfs " + mountPoint_.string());
}

void LoopFileSystem::cutPower() {
  __u32 flags = kShutdownWithoutLogFlush;
  if (::ioctl(openFolder(mountPoint_).get(), kShutdown, &flags) != 0) {
    fail(errno, "shut down " + mountPoint_.string());
  }
  for (Mount& bind : bound_) bind.unmount();
  bound_.clear();
  mount_->unmount();
  mount_.reset();
  device_.reset();
}

void LoopFileSystem::mountAgain() { mount(); }

}  // namespace TamblorUpdater::testing
