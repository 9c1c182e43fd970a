// The disk-image tool as the updater and users run it.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/InstalledLayout.h"
#include "platform/Process.h"
#include "tests/support/TempDirectory.h"
#include "tests/support/ToolFailure.h"
#include "tests/support/Volumes.h"

namespace TamblorUpdater {
namespace {

using ProcessResult = platform::FinishedProcess;

// Every tool and helper in these tests is started here, so options such as runAs and
// passedDescriptor reach platform::runProcess unchanged.
ProcessResult run(const std::filesystem::path& executable,
                  const std::vector<std::string>& arguments,
                  const platform::ProcessOptions& options = {}) {
  return platform::runProcess(executable, arguments, options);
}

// The installed disk-image tool, which ToolOutsideTmp copies and the FUSE case runs under another
// user.
const std::filesystem::path& tool() { return platform::installedLayout().diskImageTool; }

// Runs the installed tool with default options; tests that need another user or a passed
// descriptor call run directly.
ProcessResult hdiutil(const std::vector<std::string>& arguments) { return run(tool(), arguments); }

// Finds the mount point in the plist that attach prints by plain text search rather than parsing:
// the mount-point key, then the first <string> after it, up to the next </string>. For example,
// <key>mount-point</key><string>/tmp/x</string> gives /tmp/x. Output without the key gives an
// empty string.
std::string mountPointFrom(const ProcessResult& attached) {
  const std::string open = "<key>mount-point</key>";
  const std::size_t key = attached.standardOutput.find(open);
  if (key == std::string::npos) return {};
  // 8 is the length of "<string>", so start is the first character of the value.
  const std::size_t start = attached.standardOutput.find("<string>", key) + 8;
  return attached.standardOutput.substr(start,
                                        attached.standardOutput.find("</string>", start) - start);
}

// The kernel takes each of these files in one write.
bool writeProcFile(const char* path, const std::string& text) {
  std::ofstream file(path);
  file << text;
  // The stream state after flush carries any error the kernel returned for the write, so a refused
  // map or setgroups text makes this false.
  return static_cast<bool>(file.flush());
}

// A mount namespace for a user: it comes with a user namespace, here mapping the user to
// itself. A set-user-ID program has no privilege in there, so the user's FUSE helper
// cannot mount; the capability the namespace gives is passed on instead (ambient), and
// squashfuse mounts with it.
bool unshareMountsAsUser() {
  // The IDs are read before unshare, and each map below maps one of them to itself. For example,
  // "1000 1000 1" maps ID 1000 inside to 1000 outside, with a range of one.
  const std::string uid = std::to_string(::geteuid());
  const std::string gid = std::to_string(::getegid());
  // The order matters: an unprivileged process may write gid_map only after setgroups is set to
  // deny. Any failure here leaves the child without a private /tmp.
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0 ||
      !writeProcFile("/proc/self/setgroups", "deny") ||
      !writeProcFile("/proc/self/uid_map", uid + " " + uid + " 1") ||
      !writeProcFile("/proc/self/gid_map", gid + " " + gid + " 1")) {
    return false;
  }
  // Version 3 describes each capability set in _LINUX_CAPABILITY_U32S_3 words, and pid 0 means the
  // calling process.
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct capabilities[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capget, &header, capabilities) != 0) return false;
  // An ambient capability can be raised only when it is both permitted and inheritable. The new
  // user namespace makes CAP_SYS_ADMIN permitted, and this line makes it inheritable.
  capabilities[CAP_TO_INDEX(CAP_SYS_ADMIN)].inheritable |= CAP_TO_MASK(CAP_SYS_ADMIN);
  // The ambient set keeps CAP_SYS_ADMIN across the execve of the tool and of squashfuse, so the
  // mount succeeds without any set-user-ID help.
  return ::syscall(SYS_capset, &header, capabilities) == 0 &&
         ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, CAP_SYS_ADMIN, 0, 0) == 0;
}

// Runs the body in a child process with a mount namespace and /tmp of its own, so that
// what the tool leaves in /tmp can be seen apart from parallel tests. The body returns
// a description of what went wrong, empty when all is well.
std::string inPrivateTmp(const std::function<std::string()>& body) {
  // The pipe carries the child's problem text to the parent. O_CLOEXEC keeps the write end out of
  // the programs the body runs, so the parent sees end of file when the child exits, not when some
  // later process does.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return "pipe failed";
  const pid_t child = ::fork();
  // Only the forked child changes namespaces, so the test process keeps its own mounts and /tmp.
  if (child == 0) {
    ::close(report[0]);
    std::string problem;
    // Root can unshare the mount namespace directly; any other user first needs a user namespace
    // to hold CAP_SYS_ADMIN. Making / recursively private stops the new tmpfs on /tmp, and every
    // mount the body makes, from spreading to the outer namespace. mode=1777 gives the tmpfs the
    // usual sticky, world-writable /tmp permissions.
    if ((::geteuid() == 0 ? ::unshare(CLONE_NEWNS) != 0 : !unshareMountsAsUser()) ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777") != 0) {
      problem = "cannot make a private /tmp";
    } else {
      // An exception becomes the problem text, so the child always reaches _exit instead of
      // unwinding into the forked copy of the test framework.
      try {
        problem = body();
      } catch (const std::exception& error) {
        problem = error.what();
      }
    }
    // An empty problem writes nothing, and the parent then reads end of file at once. _exit skips
    // the destructors and exit handlers the child inherited from the test process.
    [[maybe_unused]] const ssize_t written = ::write(report[1], problem.data(), problem.size());
    ::_exit(0);
  }
  ::close(report[1]);
  // Reading continues until end of file, which comes when the child exits, since the parent closed
  // its own write end.
  std::string problem;
  char buffer[512];
  ssize_t count;
  while ((count = ::read(report[0], buffer, sizeof buffer)) > 0) problem.append(buffer, count);
  ::close(report[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  // The child exits with 0 on every path, so only a death by signal is treated as failure here;
  // all other problems arrive through the pipe.
  if (!WIFEXITED(status)) return "the child crashed";
  return problem;
}

// A copy of the tool outside /tmp: a private /tmp hides the build tree when it lives there.
class ToolOutsideTmp {
 public:
  // The folder name carries the pid, so parallel test processes each get their own copy. /dev/shm
  // stays visible inside the private /tmp.
  ToolOutsideTmp()
      : folder_(std::filesystem::path("/dev/shm") /
                ("tamblor-hdiutil-" + std::to_string(::getpid()))) {
    std::filesystem::create_directories(folder_);
    // Overwriting lets a leftover copy in a folder with the same pid be replaced, instead of
    // throwing.
    std::filesystem::copy_file(tool(), path(), std::filesystem::copy_options::overwrite_existing);
  }
  ~ToolOutsideTmp() {
    // Removal errors are ignored so that the destructor never throws.
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
  // Copying is deleted so that only one object removes the folder.
  ToolOutsideTmp(const ToolOutsideTmp&) = delete;
  ToolOutsideTmp& operator=(const ToolOutsideTmp&) = delete;
  std::filesystem::path path() const { return folder_ / "hdiutil"; }

 private:
  std::filesystem::path folder_;
};

// The loop devices whose backing file is in the folder, including files deleted since.
std::vector<std::string> loopDevicesBackedFrom(const std::filesystem::path& folder) {
  std::vector<std::string> devices;
  for (const auto& entry : std::filesystem::directory_iterator("/sys/block")) {
    std::ifstream backing(entry.path() / "loop/backing_file");
    std::string file;
    // The trailing slash in the prefix keeps a folder such as /x/mine from matching files under
    // /x/mine-other.
    if (std::getline(backing, file) && file.starts_with(folder.string() + "/")) {
      devices.push_back(entry.path().filename().string() + " " + file);
    }
  }
  return devices;
}

// A squashfs image of a folder holding one file, "which", with the text.
void makeImageHolding(const std::filesystem::path& image, const std::string& which) {
  // The source folder is named after the image and is removed after create, so the image's folder
  // ends up holding only images.
  const std::filesystem::path source = image.string() + ".source";
  testing::writeFile(source / "which", which);
  const ProcessResult created = hdiutil({"create", "-srcfolder", source.string(), image.string()});
  // A failing ASSERT returns only from this helper, so the caller goes on and fails later at
  // attach.
  ASSERT_EQ(created.status, 0) << created.standardError;
  std::filesystem::remove_all(source);
}

// Called only inside a private /tmp, where every entry listed was made by the tool or by the body
// itself.
std::vector<std::string> entriesOfTmp() {
  std::vector<std::string> entries;
  for (const auto& entry : std::filesystem::directory_iterator("/tmp")) {
    entries.push_back(entry.path().filename().string());
  }
  return entries;
}

// Each list is a near miss of a valid call: too few or too many operands, reordered or extra
// flags, empty paths, or an unknown verb. Each one must fail with a single line that mentions
// usage.
TEST(Hdiutil, RefusesEveryOtherArgumentList) {
  testing::TempDirectory directory;
  const std::string image = (directory / "update.dmg").string();
  const std::string folder = directory.path().string();
  const std::vector<std::string> cases[] = {
      {},
      {"attach"},
      {"attach", image},
      {"attach", "-readonly", "-nobrowse", "-plist"},
      {"attach", "-nobrowse", "-readonly", "-plist", image},
      {"attach", "-readonly", "-nobrowse", "-plist", image, image},
      {"attach", "-readonly", "-nobrowse", "-plist", ""},
      {"detach"},
      {"detach", folder, "-force"},
      {"detach", ""},
      {"create", folder, image},
      {"create", "-srcfolder", folder},
      {"create", "-srcfolder", folder, image, "-ov"},
      {"volumes"},
      {"volumes", ""},
      {"volumes", folder, folder},
      {"eject", folder},
  };
  for (const auto& arguments : cases) {
    SCOPED_TRACE(::testing::PrintToString(arguments));
    const ProcessResult result = hdiutil(arguments);
    testing::expectOneLineFailure("hdiutil", result);
    EXPECT_NE(result.standardError.find("usage"), std::string::npos) << result.standardError;
  }
  // Several create cases name this image, so refusing them must leave no file behind.
  EXPECT_FALSE(std::filesystem::exists(image));
}

// Builds a tree with an executable, a private file, a restricted folder, a relative symlink, an
// extended attribute and a fixed mtime, then checks that each survives create and attach.
TEST(Hdiutil, CreateKeepsModesLinksTimesAndAttributesInAZstdImage) {
  testing::TempDirectory directory;
  const std::filesystem::path source = directory / "source";
  testing::writeFile(source / "App.app/Contents/MacOS/App", "#!/bin/sh\n");
  testing::writeFile(source / "App.app/Contents/Resources/secret", "s");
  std::filesystem::create_symlink("MacOS/App", source / "App.app/Contents/Link");
  ::chmod((source / "App.app/Contents/MacOS/App").c_str(), 0755);
  ::chmod((source / "App.app/Contents/Resources/secret").c_str(), 0600);
  ::chmod((source / "App.app/Contents/Resources").c_str(), 0750);
  ASSERT_EQ(::setxattr((source / "App.app/Contents/Resources/secret").c_str(), "user.tamblor",
                       "kept", 4, 0),
            0);
  const timespec times[2] = {{1577836800, 0}, {1577836800, 0}};  // 2020-01-01
  ASSERT_EQ(::utimensat(AT_FDCWD, (source / "App.app/Contents/MacOS/App").c_str(), times, 0), 0);

  const std::filesystem::path image = directory / "update.dmg";
  const ProcessResult created = hdiutil({"create", "-srcfolder", source.string(), image.string()});
  ASSERT_EQ(created.status, 0) << created.standardError;
  // A successful create prints nothing.
  EXPECT_EQ(created.standardOutput, "");

  // The squashfs superblock's compressor field: 6 is zstd, which squashfuse reads about
  // twice as fast as gzip.
  const std::string header = testing::readFile(image).substr(0, 22);
  // The first four bytes are the squashfs magic. Bytes 20 and 21 are combined little-endian, so
  // the bytes 06 00 give 6.
  ASSERT_EQ(header.substr(0, 4), "hsqs");
  EXPECT_EQ(static_cast<unsigned char>(header[20]) | static_cast<unsigned char>(header[21]) << 8,
            6);

  const ProcessResult attached =
      hdiutil({"attach", "-readonly", "-nobrowse", "-plist", image.string()});
  ASSERT_EQ(attached.status, 0) << attached.standardError;
  const testing::VolumeGuard volume(mountPointFrom(attached));
  ASSERT_TRUE(testing::isMountPoint(volume.path())) << attached.standardOutput;

  // Masking with 07777 keeps the permission, set-ID and sticky bits and drops the file type.
  struct stat status {};
  ASSERT_EQ(::stat((volume.path() / "App.app/Contents/MacOS/App").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0755u);
  EXPECT_EQ(status.st_mtim.tv_sec, 1577836800);
  ASSERT_EQ(::stat((volume.path() / "App.app/Contents/Resources/secret").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat((volume.path() / "App.app/Contents/Resources").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0750u);
  EXPECT_EQ(std::filesystem::read_symlink(volume.path() / "App.app/Contents/Link"), "MacOS/App");
  // The buffer is zero-filled and larger than the 4 bytes read, so a terminator follows them and
  // EXPECT_STREQ can compare.
  char attribute[16] = {};
  EXPECT_EQ(::getxattr((volume.path() / "App.app/Contents/Resources/secret").c_str(),
                       "user.tamblor", attribute, sizeof attribute),
            4);
  EXPECT_STREQ(attribute, "kept");

  EXPECT_EQ(hdiutil({"detach", volume.path().string()}).status, 0);
}

// A refused create must leave existing.dmg byte for byte as it was and make no new.dmg, whether
// the source is a plain file or is missing.
TEST(Hdiutil, CreateRefusesAnExistingImageAndASourceThatIsNotAFolder) {
  testing::TempDirectory directory;
  testing::writeFile(directory / "source/file", "x");
  testing::writeFile(directory / "existing.dmg", "keep me");
  testing::expectOneLineFailure("hdiutil",
                                hdiutil({"create", "-srcfolder", (directory / "source").string(),
                                         (directory / "existing.dmg").string()}));
  EXPECT_EQ(testing::readFile(directory / "existing.dmg"), "keep me");

  testing::expectOneLineFailure(
      "hdiutil", hdiutil({"create", "-srcfolder", (directory / "source/file").string(),
                          (directory / "new.dmg").string()}));
  testing::expectOneLineFailure("hdiutil",
                                hdiutil({"create", "-srcfolder", (directory / "missing").string(),
                                         (directory / "new.dmg").string()}));
  EXPECT_FALSE(std::filesystem::exists(directory / "new.dmg"));
}

TEST(Hdiutil, RelativePathsAreTakenFromTheWorkingDirectory) {
  testing::TempDirectory directory;
  testing::writeFile(directory / "source/file", "relative\n");
  // The shell changes directory first, so the tool sees only relative paths. $1 is the folder and
  // $2 is the tool; they are passed as arguments, so paths are never quoted into the script text.
  const std::string script =
      "cd \"$1\" && \"$2\" create -srcfolder source update.dmg && "
      "exec \"$2\" attach -readonly -nobrowse -plist ./update.dmg";
  const ProcessResult attached =
      run("/bin/sh", {"-c", script, "sh", directory.path().string(), tool().string()});
  ASSERT_EQ(attached.status, 0) << attached.standardError;
  const testing::VolumeGuard volume(mountPointFrom(attached));
  // Even for an image given by a relative path, attach must print an absolute mount point.
  ASSERT_TRUE(volume.path().is_absolute()) << attached.standardOutput;
  EXPECT_EQ(testing::readFile(volume.path() / "file"), "relative\n");
  // Detach gets ./NAME/ from the mount point's parent folder, which covers both a relative path
  // and a trailing slash.
  const ProcessResult detached =
      run("/bin/sh", {"-c", "cd \"$1\" && exec \"$2\" detach \"$3\"", "sh",
                      volume.path().parent_path().string(), tool().string(),
                      "./" + volume.path().filename().string() + "/"});
  EXPECT_EQ(detached.status, 0) << detached.standardError;
  EXPECT_FALSE(std::filesystem::exists(volume.path()));
}

TEST(Hdiutil, AttachAndDetachLeaveNothingBehindInTmp) {
  const ToolOutsideTmp outside;
  const std::filesystem::path privateTool = outside.path();
  // This lambda shadows hdiutil, so every call inside the private /tmp runs the copy in /dev/shm.
  const auto hdiutil = [&](const std::vector<std::string>& arguments) {
    return run(privateTool, arguments);
  };
  const std::string problem = inPrivateTmp([&]() -> std::string {
    // Neither a squashfs image nor anything else than a file mounts, and none leaves a
    // folder or a mount.
    const std::filesystem::path notImages[] = {privateTool, "/dev/null", "/proc/self"};
    // The candidates are a regular file that is not squashfs, a character device and a folder.
    for (const std::filesystem::path& notImage : notImages) {
      const ProcessResult failed =
          hdiutil({"attach", "-readonly", "-nobrowse", "-plist", notImage.string()});
      // A refused attach must exit nonzero, print no plist, and say why on standard error.
      if (failed.status == 0 || !failed.standardOutput.empty() || failed.standardError.empty()) {
        return "attached " + notImage.string() + ": " + failed.standardOutput;
      }
      // After each refusal the private /tmp must be empty, and nothing may be mounted from the
      // candidate.
      if (!entriesOfTmp().empty() || !testing::mountsOf(notImage).empty()) {
        return "attaching " + notImage.string() + " left something behind";
      }
    }

    // An empty source is enough for this check, which is only about where the tool mounts and what
    // it cleans up.
    std::filesystem::create_directories("/tmp/source");
    if (hdiutil({"create", "-srcfolder", "/tmp/source", "/tmp/update.dmg"}).status != 0) {
      return "create failed";
    }
    const ProcessResult attached =
        hdiutil({"attach", "-readonly", "-nobrowse", "-plist", "/tmp/update.dmg"});
    const std::filesystem::path mountPoint = mountPointFrom(attached);
    if (attached.status != 0 || !testing::isMountPoint(mountPoint)) return "attach failed";
    // The mount point must be made directly inside /tmp.
    if (mountPoint.parent_path() != "/tmp") return "mounted at " + mountPoint.string();
    const ProcessResult detached = hdiutil({"detach", mountPoint.string()});
    if (detached.status != 0) return "detach failed: " + detached.standardError;
    // Detach must unmount the image and also remove the mount-point folder the tool made.
    if (!testing::mountsOf("/tmp/update.dmg").empty() || std::filesystem::exists(mountPoint)) {
      return "detach left the volume behind";
    }
    return {};
  });
  EXPECT_EQ(problem, "");
}

// Once an image is open its name may be given to another file, or, when the name's file
// was replaced, "NAME (deleted)" (what the kernel reports as the open file's path) may be
// made to hold another image. Attach mounts the open file it was handed, neither of those.
TEST(Hdiutil, AttachMountsTheOpenFileWhateverItsNameHoldsNow) {
  struct Case {
    const char* name;
    std::optional<platform::ProcessUser> user;  // whom the tool runs as, when not this process
  };
  std::vector<Case> cases;
  // As root, the kernel case always runs. A FUSE case as nobody is added only when a shell run as
  // nobody can open /dev/fuse for reading and writing.
  if (::geteuid() == 0) {
    cases.push_back({"as root, by the kernel", std::nullopt});
    const platform::ProcessUser nobody{65534, 65534};
    if (run("/bin/sh", {"-c", "exec 3<>/dev/fuse"}, {.runAs = nobody}).status == 0) {
      cases.push_back({"as nobody, through FUSE", nobody});
    } else {
      std::cout << "nobody may not use FUSE here: the FUSE case runs when the test is not root\n";
    }
  } else {
    cases.push_back({"through FUSE", std::nullopt});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDirectory directory;
    const std::filesystem::path image = directory / "update.dmg";
    makeImageHolding(image, "hashed\n");
    makeImageHolding(directory / "other.dmg", "swapped\n");
    // The image is opened before the names are changed, so the descriptor refers to the file that
    // holds "hashed".
    const int opened = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(opened, 0);
    // The custom deleter closes the descriptor at the end of each pass, even when an ASSERT leaves
    // the loop early.
    const std::unique_ptr<const int, void (*)(const int*)> closeImage(
        &opened, [](const int* fd) { ::close(*fd); });
    // Two decoys follow: a file literally named "update.dmg (deleted)", and, after the rename,
    // update.dmg itself, both holding "swapped". The rename removes the opened file's last name,
    // so the kernel reports its path with the (deleted) suffix.
    std::filesystem::copy_file(directory / "other.dmg", image.string() + " (deleted)");
    std::filesystem::rename(directory / "other.dmg", image);

    // The opened file is the descriptor at /dev/fd/3, and that path is the only way the tool is
    // told about the image.
    const ProcessResult attached =
        run(tool(), {"attach", "-readonly", "-nobrowse", "-plist", "/dev/fd/3"},
            {.runAs = c.user, .passedDescriptor = opened});

    ASSERT_EQ(attached.status, 0) << attached.standardError;
    const testing::VolumeGuard volume(mountPointFrom(attached));
    // Only its owner reads a FUSE volume.
    const ProcessResult read =
        run("/bin/cat", {(volume.path() / "which").string()}, {.runAs = c.user});
    EXPECT_EQ(read.standardOutput, "hashed\n") << read.standardError;
    // Only the root kernel case uses a loop device, and exactly one must be backed from this
    // folder while the volume is mounted.
    if (!c.user && ::geteuid() == 0) {
      EXPECT_EQ(loopDevicesBackedFrom(directory.path()).size(), 1u);
    }
    const ProcessResult detached =
        run(tool(), {"detach", volume.path().string()}, {.runAs = c.user});
    EXPECT_EQ(detached.status, 0) << detached.standardError;
    EXPECT_FALSE(testing::isMountPoint(volume.path()));
    // In every case, no loop device may hold a file from this folder after detach.
    EXPECT_EQ(loopDevicesBackedFrom(directory.path()), std::vector<std::string>{});
  }
}

// What a script that made images takes down after it: the volumes of the images below one
// folder, also once an image is deleted, and not those of a folder whose name merely
// begins the same.
TEST(Hdiutil, VolumesListsTheVolumesOfTheImagesBelowAFolder) {
  testing::TempDirectory directory;
  const std::filesystem::path mine = directory / "mine";
  const std::filesystem::path other = directory / "mine-other";
  makeImageHolding(mine / "deep/update.dmg", "mine\n");
  makeImageHolding(other / "update.dmg", "other\n");
  // The two guards start empty, and watch gives each its mount point once attach succeeds.
  std::vector<testing::VolumeGuard> volumes(2);
  for (std::size_t i = 0; i < 2; ++i) {
    const std::filesystem::path image = (i == 0 ? mine / "deep" : other) / "update.dmg";
    const ProcessResult attached =
        hdiutil({"attach", "-readonly", "-nobrowse", "-plist", image.string()});
    ASSERT_EQ(attached.status, 0) << attached.standardError;
    volumes[i].watch(mountPointFrom(attached));
  }
  // Deleting the mounted image checks that volumes still finds a volume whose backing file is
  // gone.
  std::filesystem::remove(mine / "deep/update.dmg");

  // mine / "" is mine with a trailing slash, which must still match the volume under mine and must
  // not match mine-other.
  const ProcessResult listed = hdiutil({"volumes", (mine / "").string()});

  EXPECT_EQ(listed.status, 0) << listed.standardError;
  EXPECT_EQ(listed.standardOutput, volumes[0].path().string() + "\n");
  const ProcessResult both = hdiutil({"volumes", directory.path().string()});
  EXPECT_NE(both.standardOutput.find(volumes[1].path().string() + "\n"), std::string::npos)
      << both.standardOutput;
  // Exactly two lines are expected: the volume under mine, whose image is now deleted, and the one
  // under mine-other.
  EXPECT_EQ(std::count(both.standardOutput.begin(), both.standardOutput.end(), '\n'), 2);
  for (const testing::VolumeGuard& volume : volumes) {
    EXPECT_EQ(hdiutil({"detach", volume.path().string()}).status, 0);
  }
  // After both detaches, the listing still succeeds and prints nothing.
  const ProcessResult none = hdiutil({"volumes", directory.path().string()});
  EXPECT_EQ(none.status, 0) << none.standardError;
  EXPECT_EQ(none.standardOutput, "");
}

// squashfs leaves the last bytes of an image that is not padded to 512 bytes outside its
// loop device, and refuses it; a user-space reader takes it. As root, the kernel's
// refusal stands: no user-space parser reads an image with root's rights.
TEST(Hdiutil, AsRootAnImageTheKernelRefusesIsNotHandedToAUserSpaceReader) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the kernel's mount";
  const ToolOutsideTmp outside;
  const std::string problem = inPrivateTmp([&]() -> std::string {
    // A name of its own, to tell its loop device from those of parallel tests.
    const std::filesystem::path folder = "/tmp/refused-" + std::to_string(::getpid());
    const std::filesystem::path image = folder / "image.dmg";
    testing::writeFile(folder / "source/which", std::string(5000, 'w'));
    // The padding file grows one byte per pass until mksquashfs with -nopad writes an image whose
    // size is not a multiple of 512. For example, a 4096-byte result repeats the loop, and a
    // 4097-byte result ends it.
    for (int extra = 0;; ++extra) {
      std::filesystem::remove(image);
      testing::writeFile(folder / "source/padding",
                         std::string(static_cast<std::size_t>(extra), 'p'));
      if (run("/usr/bin/mksquashfs", {(folder / "source").string(), image.string(), "-nopad",
                                      "-quiet", "-no-progress", "-all-root"})
              .status != 0) {
        return "mksquashfs failed";
      }
      if (std::filesystem::file_size(image) % 512 != 0) break;
    }
    std::filesystem::remove_all(folder / "source");
    // What the tool used to fall back to reads the image.
    std::filesystem::create_directory(folder / "probe");
    // squashfuse, run as this process, must read the same image, which shows that the image itself
    // is readable and only the kernel refuses it.
    if (run("/usr/bin/squashfuse", {"-o", "ro", image.string(), (folder / "probe").string()})
            .status != 0) {
      return "squashfuse refused the image too";
    }
    // The status of this detach is not checked; detachImage below decides whether the probe went
    // away.
    run(outside.path(), {"detach", (folder / "probe").string()});
    // The daemon ends a moment after its volume is gone; until then it still reads the image.
    if (!testing::detachImage(image)) return "the probe stayed mounted";

    const ProcessResult failed =
        run(outside.path(), {"attach", "-readonly", "-nobrowse", "-plist", image.string()});

    // The refusal must exit with status 1 and print no plist. Otherwise a volume was mounted, and
    // it is detached before the problem is reported.
    if (failed.status != 1 || !failed.standardOutput.empty()) {
      run(outside.path(), {"detach", mountPointFrom(failed)});
      return "attached: " + failed.standardOutput;
    }
    // The message must be exactly one line, begin with the verb and the image path, and mention
    // the kernel.
    if (!failed.standardError.starts_with("hdiutil: attach " + image.string() + ": ") ||
        failed.standardError.find("kernel") == std::string::npos ||
        failed.standardError.find('\n') != failed.standardError.size() - 1) {
      return "message: " + failed.standardError;
    }
    // The failed attach must release any loop device it set up and leave the image unmounted.
    if (!loopDevicesBackedFrom(folder).empty()) return "a loop device was left behind";
    if (!testing::mountsOf(image).empty()) return "the image is mounted";
    std::filesystem::remove_all(folder);  // then /tmp holds only what the tool left
    if (!entriesOfTmp().empty()) {
      return "the failed attach left something behind";
    }
    return {};
  });
  EXPECT_EQ(problem, "");
}

// The test mounts the image with squashfuse into a folder it made itself. Detach must unmount it
// but keep that folder, unlike the mount-point folders the tool makes and removes.
TEST(Hdiutil, DetachKeepsAFolderItDidNotMake) {
  testing::TempDirectory directory;
  testing::writeFile(directory / "source/file", "x");
  ASSERT_EQ(hdiutil({"create", "-srcfolder", (directory / "source").string(),
                     (directory / "update.dmg").string()})
                .status,
            0);
  std::filesystem::create_directory(directory / "mount");
  const ProcessResult mounted =
      run("/usr/bin/squashfuse",
          {"-o", "ro", (directory / "update.dmg").string(), (directory / "mount").string()});
  ASSERT_EQ(mounted.status, 0) << mounted.standardError;
  const testing::VolumeGuard volume(directory / "mount");
  EXPECT_EQ(hdiutil({"detach", volume.path().string()}).status, 0);
  EXPECT_FALSE(testing::isMountPoint(volume.path()));
  EXPECT_TRUE(std::filesystem::is_directory(volume.path()));
}

// Both a plain folder and a missing path are refused with one line, and the existing folder is
// left in place.
TEST(Hdiutil, DetachOfSomethingNotMountedFails) {
  testing::TempDirectory directory;
  testing::expectOneLineFailure("hdiutil", hdiutil({"detach", directory.path().string()}));
  testing::expectOneLineFailure("hdiutil", hdiutil({"detach", (directory / "missing").string()}));
  EXPECT_TRUE(std::filesystem::is_directory(directory.path()));
}

}  // namespace
}  // namespace TamblorUpdater
