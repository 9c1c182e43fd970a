// The disk-image tool: squashfs images, mounted read-only by the kernel's reader when run
// as root, and through FUSE (squashfuse_ll) otherwise. The image is opened once, and that open file
// is what gets mounted.
//
//   hdiutil attach -readonly -nobrowse -plist IMAGE
//   hdiutil detach TARGET
//   hdiutil create -srcfolder DIR IMAGE
//   hdiutil volumes FOLDER
//
// What an image is (squashfs, its programs, the volume folders) is in
// platform/linux/DiskImageFormat.h.

#include <fcntl.h>
#include <plist/plist.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/PlatformError.h"
#include "platform/Process.h"
#include "platform/Unicode.h"
#include "platform/linux/DiskImageFormat.h"
#include "platform/linux/FileDescriptor.h"
#include "platform/linux/KernelMount.h"
#include "platform/linux/MountTable.h"
#include "tools/ToolMain.h"

namespace TamblorUpdater::tools {
namespace {

// The low-level one of the package's two mounters: an update's downtime through it was
// about a fifth shorter than through the high-level one, with or without kernel_cache. Both
// serve every request on one thread, and both keep what was read in the page cache for the
// next opener.
const std::filesystem::path& kSquashfuse = platform::kFuseImageDaemon;
const std::filesystem::path& kFusermount = platform::kFuseUnmounter;
const std::filesystem::path kEnv = "/usr/bin/env";
// The daemon allocates and frees a buffer for every block it decompresses, and glibc
// gave the top of the heap back to the kernel and took it again each time: some 80,000
// page faults for a 1 GiB bundle. Trimming only above 32 MiB leaves a few thousand, takes a
// quarter off its processor time and a sixth off reading the bundle; it still holds under
// 3 MiB.
constexpr std::string_view kDaemonMallocTunables = "glibc.malloc.trim_threshold=33554432";
constexpr const char* kFuseDevice = "/dev/fuse";

// Mount points live in a fixed place, so that nothing in the environment moves them.
using platform::kVolumeParent;
using platform::kVolumePrefix;

const formats::Program kProgram{
    .name = "hdiutil",
    .purpose = "Attaches, detaches, makes and lists the updater's disk images (squashfs).",
    .commands = {{.name = "attach",
                  .options = {{.name = "-readonly", .required = true},
                              {.name = "-nobrowse", .required = true},
                              {.name = "-plist", .required = true}},
                  .operands = {"IMAGE"}},
                 {.name = "detach", .operands = {"TARGET"}},
                 {.name = "create",
                  .options = {{.name = "-srcfolder",
                               .value = "DIR",
                               .required = true,
                               .help = "the folder the image is made of"}},
                  .operands = {"IMAGE"}},
                 {.name = "volumes", .operands = {"FOLDER"}}},
    .epilogue =
        "attach mounts IMAGE read-only and prints a property list naming its mount point; "
        "volumes prints the mount points of the images below FOLDER that it attached.",
    .fixedOrder = true,
};

std::filesystem::path absoluteArgument(std::string_view argument) {
  std::filesystem::path path =
      std::filesystem::absolute(std::filesystem::path(argument)).lexically_normal();
  // "/tmp/volume/" names the folder "/tmp/volume".
  if (!path.has_filename() && path != path.root_path()) path = path.parent_path();
  return path;
}

// A program's error output as one message: valid UTF-8 with the white space at both ends
// trimmed; the fallback when that leaves nothing or the bytes are not UTF-8.
std::string messageOf(std::string_view output, std::string_view fallback) {
  if (!platform::isValidUtf8(output)) return std::string(fallback);
  const std::string_view trimmed = platform::trimWhiteSpace(output);
  return std::string(trimmed.empty() ? fallback : trimmed);
}

// Runs a system program; a non-zero status becomes a failure carrying its message.
void runSystemProgram(const std::filesystem::path& program,
                      const std::vector<std::string>& arguments, std::string_view operation,
                      const std::filesystem::path& subject,
                      const platform::ProcessOptions& options = {}) {
  const platform::FinishedProcess result = platform::runProcess(program, arguments, options);
  if (result.status != 0) {
    throw PlatformError(
        operation, subject,
        messageOf(result.standardError, program.filename().string() + " failed with status " +
                                            std::to_string(result.status)));
  }
}

struct PlistDeleter {
  void operator()(plist_t node) const { plist_free(node); }
};
using PlistPointer = std::unique_ptr<void, PlistDeleter>;

struct XmlDeleter {
  void operator()(char* xml) const { plist_to_xml_free(xml); }
};

std::string attachReport(const std::filesystem::path& mountPoint) {
  const PlistPointer root(plist_new_dict());
  plist_t entities = plist_new_array();
  plist_t volume = plist_new_dict();
  plist_dict_set_item(volume, "mount-point", plist_new_string(mountPoint.c_str()));
  plist_dict_set_item(volume, "volume-kind",
                      plist_new_string(std::string(platform::kImageFileSystem).c_str()));
  plist_array_append_item(entities, volume);
  plist_dict_set_item(root.get(), "system-entities", entities);
  char* xml = nullptr;
  uint32_t length = 0;
  plist_to_xml(root.get(), &xml, &length);
  const std::unique_ptr<char, XmlDeleter> owner(xml);
  if (xml == nullptr) throw PlatformError("attach report", mountPoint, "cannot write XML");
  return std::string(xml, length);
}

// Removes the new mount point when attaching fails.
class MountPointFolder {
 public:
  explicit MountPointFolder(std::filesystem::path path) : path_(std::move(path)) {}
  ~MountPointFolder() {
    if (!path_.empty()) ::rmdir(path_.c_str());
  }
  MountPointFolder(const MountPointFolder&) = delete;
  MountPointFolder& operator=(const MountPointFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }
  void release() { path_.clear(); }

 private:
  std::filesystem::path path_;
};

// Unmounts the volume when attaching fails after the mount.
class Mount {
 public:
  Mount(std::filesystem::path mountPoint, bool byKernel)
      : mountPoint_(std::move(mountPoint)), byKernel_(byKernel) {}
  ~Mount() {
    if (mountPoint_.empty()) return;
    try {
      if (byKernel_) {
        platform::detachKernelMount(mountPoint_);
      } else {
        platform::runProcess(kFusermount, {"-u", "-q", mountPoint_.string()});
      }
    } catch (...) {
    }
  }
  Mount(const Mount&) = delete;
  Mount& operator=(const Mount&) = delete;
  void release() { mountPoint_.clear(); }

 private:
  std::filesystem::path mountPoint_;
  bool byKernel_;
};

// The image, opened once: everything after reads this very file, whatever its name holds
// by then. O_NONBLOCK so that opening a FIFO cannot hang.
platform::FileDescriptor openImage(const std::filesystem::path& image) {
  platform::FileDescriptor file(
      platform::openAt(AT_FDCWD, image.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (!file.valid()) throw PlatformError::fromErrno("attach", image, errno);
  struct stat status {};
  if (::fstat(file.get(), &status) != 0) throw PlatformError::fromErrno("attach", image, errno);
  // A pipe or a device would let the mount block or read something else than a file.
  if (!S_ISREG(status.st_mode)) throw PlatformError("attach", image, "not a disk image file");
  const int flags = ::fcntl(file.get(), F_GETFL);
  if (flags < 0 || ::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    throw PlatformError::fromErrno("attach", image, errno);
  }
  return file;
}

// As root, the kernel's own squashfs reader: no daemon between the readers and the data,
// decompression on every core, pages that stay cached from one reader to the next. And
// only it: an image it refuses is not handed to a user-space parser running as root.
void mountWithKernel(int image, const std::filesystem::path& imagePath,
                     const std::filesystem::path& mountPoint) {
  try {
    platform::mountSquashfsImage(image, imagePath, mountPoint);
  } catch (const PlatformError& failure) {
    throw PlatformError(std::string(failure.what()) +
                        " (as root the image is mounted by the kernel or not at all)");
  }
}

// What a user's machine needs to mount through FUSE. A missing piece is the machine's
// problem, not the image's: it is named, with what it takes.
void checkFuseIsUsable() {
  const struct {
    const std::filesystem::path& program;
    std::string_view package;
  } programs[] = {{kSquashfuse, platform::kFuseImageDaemonPackage},
                  {kFusermount, platform::kFuseUnmounterPackage}};
  for (const auto& [program, package] : programs) {
    if (::access(program.c_str(), X_OK) != 0) {
      const int error = errno;
      throw PlatformError(program.string() + ": " + std::strerror(error) +
                          ": disk images are mounted with " + program.filename().string() +
                          " (Debian package " + std::string(package) + ")");
    }
  }
  const platform::FileDescriptor device(::open(kFuseDevice, O_RDWR | O_CLOEXEC));
  if (!device.valid()) {
    const int error = errno;
    throw PlatformError(std::string(kFuseDevice) + ": " + std::strerror(error) +
                        ": the user needs access to " + kFuseDevice + " to mount disk images");
  }
}

// Any other user: squashfuse_ll, handed the open image as its descriptor 3, with its
// defaults, the fastest of what was measured on a 1 GiB, 20,000-file update. Its loop is
// single-threaded, so clone_fd and max_threads change nothing, and more or fewer readers
// in the updater made no measurable difference; max_read makes it exit unmounted, and
// max_background, congestion_threshold and kernel_cache are refused. kernel_cache is not
// needed: what validation read stays in the page cache, and the copy's reads never reach
// the daemon. Keeping those pages is safe: a squashfs image is read-only data that
// nothing writes through the mount, so the copy reads the very bytes validation hashed.
// The malloc tunables reach it through env, which execs it in its place, so that the
// daemon is squashfuse_ll by name; tunables the user has set come after ours and win.
void mountWithFuse(int image, const std::filesystem::path& imagePath,
                   const std::filesystem::path& mountPoint) {
  checkFuseIsUsable();
  std::string tunables = "GLIBC_TUNABLES=" + std::string(kDaemonMallocTunables);
  if (const char* own = ::getenv("GLIBC_TUNABLES"); own != nullptr && *own != '\0') {
    // Appended piece by piece: GCC 12 at -O3 takes a concatenated temporary for an
    // overlapping copy (-Wrestrict).
    tunables.append(":").append(own);
  }
  runSystemProgram(kEnv,
                   {tunables, kSquashfuse.string(), "-o", "ro", platform::passedDescriptorPath(),
                    mountPoint.string()},
                   "attach", imagePath, {.passedDescriptor = image});
}

// True when the topmost volume mounted at the path is one the kernel's squashfs serves.
bool isKernelSquashfsMount(const std::filesystem::path& mountPoint) {
  bool found = false;
  for (const platform::MountedVolume& mount : platform::mountTable()) {
    // Later mounts are mounted over earlier ones.
    if (mount.mountPoint == mountPoint) found = mount.type == platform::kImageFileSystem;
  }
  return found;
}

MountPointFolder makeMountPoint(const std::filesystem::path& image) {
  std::string pattern = std::string(kVolumeParent) + "/" + std::string(kVolumePrefix) + "XXXXXX";
  // mkdtemp makes the folder private (0700).
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw PlatformError::fromErrno("attach", image, errno);
  }
  return MountPointFolder(pattern);
}

bool madeByAttach(const std::filesystem::path& folder) {
  return folder.parent_path() == kVolumeParent &&
         folder.filename().string().starts_with(kVolumePrefix);
}

int attach(std::string_view imageArgument) {
  const std::filesystem::path image = absoluteArgument(imageArgument);
  const platform::FileDescriptor file = openImage(image);

  MountPointFolder folder = makeMountPoint(image);
  const bool byKernel = ::geteuid() == 0;
  if (byKernel) {
    mountWithKernel(file.get(), image, folder.path());
  } else {
    mountWithFuse(file.get(), image, folder.path());
  }
  Mount mount(folder.path(), byKernel);
  writeOut(attachReport(folder.path()));
  mount.release();
  folder.release();
  return 0;
}

int detach(std::string_view targetArgument) {
  const std::filesystem::path target = absoluteArgument(targetArgument);
  // A kernel mount goes lazily: whoever may read the volume could otherwise keep it (and
  // its files, all root's) mounted by holding one of them open.
  if (isKernelSquashfsMount(target)) {
    platform::detachKernelMount(target);
  } else {
    runSystemProgram(kFusermount, {"-u", target.string()}, "detach", target);
  }
  if (madeByAttach(target) && ::rmdir(target.c_str()) != 0) {
    throw PlatformError::fromErrno("detach: remove mount point", target, errno);
  }
  return 0;
}

int create(std::string_view sourceArgument, std::string_view imageArgument) {
  const std::filesystem::path source = absoluteArgument(sourceArgument);
  const std::filesystem::path image = absoluteArgument(imageArgument);
  if (!std::filesystem::is_directory(source)) {
    throw PlatformError("create", source, "not a folder");
  }
  // mksquashfs would append to an existing image.
  if (std::filesystem::exists(std::filesystem::symlink_status(image))) {
    throw PlatformError::fromErrno("create", image, EEXIST);
  }
  try {
    runSystemProgram(platform::kImageMaker, platform::imageMakerArguments(source, image), "create",
                     image);
  } catch (...) {
    std::error_code ignored;
    std::filesystem::remove(image, ignored);
    throw;
  }
  return 0;
}

// The mount points, one a line, of the volumes this tool attached from image files that
// lie below the folder, also once removed or renamed there: what a script that made the
// images takes down after it, and nothing that other work mounted.
int volumes(std::string_view folderArgument) {
  const std::filesystem::path folder = absoluteArgument(folderArgument);
  std::string listing;
  for (const platform::ImageVolume& volume : platform::imageVolumes()) {
    const std::filesystem::path image = volume.imageName;
    const auto relative = image.lexically_relative(folder);
    if (platform::isVolumeFolder(volume.mountPoint) && platform::isMountPoint(volume.mountPoint) &&
        image.is_absolute() && !relative.empty() && *relative.begin() != "..") {
      listing += volume.mountPoint.string() + "\n";
    }
  }
  writeOut(listing);
  return 0;
}

int hdiutil(const formats::CommandArguments& arguments) {
  const std::vector<std::string>& operands = arguments.operands();
  if (arguments.command() == "attach") return attach(operands[0]);
  if (arguments.command() == "detach") return detach(operands[0]);
  if (arguments.command() == "create") return create(*arguments.value("-srcfolder"), operands[0]);
  return volumes(operands[0]);
}

}  // namespace
}  // namespace TamblorUpdater::tools

int main(int argc, char** argv) {
  using namespace TamblorUpdater::tools;
  return runProgram(kProgram, argc, argv, hdiutil);
}
