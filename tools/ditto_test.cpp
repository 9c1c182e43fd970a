/*
 * Tests the copy tool by running the installed binary and comparing trees. describeTree records
 * each item with lstat (type, mode, owner, nanosecond time, contents or link target, and extended
 * attributes) under its relative path. expectSameTree then requires the same items, contents and
 * times, but plain modes, this process as owner and no attributes. makeRichBundle builds a source
 * full of links, hard links, many files, attributes and distinct past times. The other tests cover
 * signatures, a source that is a link, another file system, bad arguments, a failing write,
 * privileges stripped as root, and refusal of special files.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/InstalledLayout.h"
#include "platform/Process.h"
#include "tests/support/Bundles.h"
#include "tests/support/TempDirectory.h"
#include "tests/support/TestPki.h"
#include "tests/support/ToolFailure.h"

namespace TamblorUpdater {
namespace {

namespace fs = std::filesystem;
using platform::FinishedProcess;
using testing::readFile;
using testing::TempDirectory;
using testing::writeFile;

// Runs the installed copy tool with the given arguments and returns its status and both outputs.
FinishedProcess ditto(const std::vector<std::string>& arguments) {
  return platform::runProcess(platform::installedLayout().copyTool, arguments);
}

std::map<std::string, std::string> extendedAttributes(const fs::path& path) {
  std::map<std::string, std::string> attributes;
  // llistxattr fills the buffer with names separated by NULs; a failure or an empty list gives an
  // empty map.
  std::string names(65536, '\0');
  const ssize_t listed = llistxattr(path.c_str(), names.data(), names.size());
  if (listed <= 0) return attributes;
  names.resize(static_cast<std::size_t>(listed));
  // Each step moves one past the next NUL. For "a\0bc\0" (size 5): at 0 the name is "a", next at
  // is 2, the name is "bc", then at is 5 and the loop ends.
  for (std::size_t at = 0; at < names.size(); at = names.find('\0', at) + 1) {
    const std::string name = names.c_str() + at;
    std::string value(65536, '\0');
    const ssize_t length = lgetxattr(path.c_str(), name.c_str(), value.data(), value.size());
    // A failed lgetxattr returns -1, which becomes an empty value instead of a negative size.
    value.resize(length > 0 ? static_cast<std::size_t>(length) : 0);
    attributes[name] = value;
  }
  return attributes;
}

// Everything under a tree that the copy must keep, item by item, relative to its root.
struct Item {
  // The full st_mode, so both the type bits and the permission bits are compared.
  mode_t mode;
  uid_t owner;
  gid_t group;
  // Kept with nanoseconds, so the copy's times are checked to the nanosecond.
  timespec modified;
  std::string contents;  // a file's bytes or a link's target
  std::map<std::string, std::string> attributes;
};

// Keys are paths relative to the root, with the root itself as ".". Links to folders are not
// followed, so a linked folder shows up only as its link.
std::map<std::string, Item> describeTree(const fs::path& root) {
  std::map<std::string, Item> items;
  const auto describe = [&](const fs::path& path, const std::string& relative) {
    struct stat status {};
    // lstat, so a link is described as itself rather than as its target.
    EXPECT_EQ(lstat(path.c_str(), &status), 0) << path;
    // Contents and attributes are filled in below, depending on the type.
    Item item{status.st_mode, status.st_uid, status.st_gid, status.st_mtim, {}, {}};
    if (S_ISREG(status.st_mode)) item.contents = readFile(path);
    if (S_ISLNK(status.st_mode)) item.contents = fs::read_symlink(path).string();
    item.attributes = extendedAttributes(path);
    items[relative] = item;
  };
  describe(root, ".");
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    describe(entry.path(), entry.path().lexically_relative(root).string());
  }
  return items;
}

// The copy holds the same items with the same contents, links and times as the source,
// but belongs to this process with plain modes (0755 for folders and for files with any
// execute bit, 0644 for other files) and no extended attributes: none is sealed by a
// signature.
void expectSameTree(const fs::path& source, const fs::path& copy) {
  const auto expected = describeTree(source);
  const auto found = describeTree(copy);
  // The sizes match and every expected key is found, so the two trees hold the same set of paths.
  ASSERT_EQ(found.size(), expected.size());
  for (const auto& [relative, item] : expected) {
    SCOPED_TRACE(relative);
    const auto match = found.find(relative);
    ASSERT_NE(match, found.end());
    const Item& other = match->second;
    EXPECT_EQ(other.mode & S_IFMT, item.mode & S_IFMT);
    // Links are skipped for the permission check: on Linux a link's own mode is fixed.
    if (!S_ISLNK(item.mode)) {
      // For example, a source mode of 0710 has an execute bit and must come out 0755, 0600 must
      // come out 0644, and a 0705 folder must come out 0755.
      const bool executable = S_ISDIR(item.mode) || (item.mode & 0111) != 0;
      EXPECT_EQ(other.mode & 07777, executable ? 0755u : 0644u);
    }
    // The owner is always this process, even for an item that root gave to user 1234.
    EXPECT_EQ(other.owner, geteuid());
    EXPECT_EQ(other.group, getegid());
    EXPECT_EQ(other.modified.tv_sec, item.modified.tv_sec);
    EXPECT_EQ(other.modified.tv_nsec, item.modified.tv_nsec);
    EXPECT_EQ(other.contents, item.contents);
    // Even user.* attributes must be gone from the copy.
    EXPECT_EQ(other.attributes, (std::map<std::string, std::string>{}));
  }
}

void setModified(const fs::path& path, long seconds) {
  // The access time gets whole seconds and the modification time gets 987654321 ns more, so a copy
  // that keeps only whole seconds fails. AT_SYMLINK_NOFOLLOW sets a link's own time.
  const timespec times[2] = {{seconds, 0}, {seconds, 987654321}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// A bundle with what a faithful copy must keep, make its own or leave behind: modes, links
// (relative, absolute, dangling), a hard link pair, an empty folder, a large file, many small ones,
// extended attributes on a file and a folder, other owners, and times from the past on
// everything.
void makeRichBundle(const fs::path& bundle) {
  testing::makeBundle(bundle);
  // 5 << 20 is 5,242,880 bytes.
  writeFile(bundle / "Contents/Frameworks/Lib.framework/Versions/A/Lib", std::string(5 << 20, 'L'));
  fs::create_directory_symlink("A", bundle / "Contents/Frameworks/Lib.framework/Versions/Current");
  fs::create_symlink("Versions/Current/Lib", bundle / "Contents/Frameworks/Lib.framework/Lib");
  // An absolute link pointing outside the tree: the copy must keep its text and not follow it.
  fs::create_symlink("/etc/hostname", bundle / "Contents/Resources/absolute-link");
  fs::create_symlink("../nowhere", bundle / "Contents/Resources/dangling-link");
  fs::create_directories(bundle / "Contents/Empty");
  // Enough files to keep several copying threads and their queue busy.
  for (int folder = 0; folder < 40; ++folder) {
    for (int file = 0; file < 20; ++file) {
      writeFile(bundle / "Contents/Resources/Many" / std::to_string(folder) / std::to_string(file),
                std::string(static_cast<std::size_t>(folder * file), 'm'));
    }
  }
  // A folder of more files than one copying task takes.
  for (int file = 0; file < 150; ++file) {
    writeFile(bundle / "Contents/Resources/Wide" / std::to_string(file), std::to_string(file));
  }
  writeFile(bundle / "Contents/Resources/shared", "shared");
  // A hard link; the test below checks that the copy keeps the two names on one inode.
  fs::create_hard_link(bundle / "Contents/Resources/shared", bundle / "Contents/Resources/alias");
  writeFile(bundle / "Contents/Resources/private", "p");
  // 0600 must come out 0644, and the 0705 folder below must come out 0755.
  fs::permissions(bundle / "Contents/Resources/private", fs::perms(0600));
  fs::permissions(bundle / "Contents/Empty", fs::perms(0705));
  // Other owners can only be set as root; without root, the owner check still runs against files
  // the test owns.
  if (geteuid() == 0) {
    ASSERT_EQ(chown((bundle / "Contents/Resources/private").c_str(), 1234, 5678), 0);
  }
  // A 7-byte value with a NUL inside it. This one on a file and the next one on a folder must both
  // be missing from the copy.
  ASSERT_EQ(setxattr((bundle / "Contents/Resources/private").c_str(), "user.tamblor.note",
                     "value\0x", 7, 0),
            0);
  ASSERT_EQ(setxattr((bundle / "Contents").c_str(), "user.tamblor.folder", "f", 1, 0), 0);
  // Each entry gets its own second, counting up from 1500000000, so a time copied onto the wrong
  // item is caught.
  long seconds = 1500000000;
  for (const auto& entry : fs::recursive_directory_iterator(bundle)) {
    setModified(entry.path(), seconds++);
  }
  // Folders last: filling them changed their times.
  for (const auto& entry : fs::recursive_directory_iterator(bundle)) {
    // is_directory follows links, so the Current link is excluded by hand; it keeps the time it
    // got in the first pass.
    if (entry.is_directory() && !entry.is_symlink()) setModified(entry.path(), seconds++);
  }
  // The iterator never visits the root, so it gets the last second here.
  setModified(bundle, seconds);
}

TEST(Ditto, CopiesTheBundleFaithfully) {
  TempDirectory temp;
  makeRichBundle(temp / "Tamblor.app");

  // The destination is a hidden name next to the source, as for a staging copy.
  const FinishedProcess result =
      ditto({(temp / "Tamblor.app").string(), (temp / ".staging.app").string()});

  // The tool's error output is shown only when the status is wrong.
  ASSERT_EQ(result.status, 0) << result.standardError;
  EXPECT_EQ(result.standardOutput, "");
  EXPECT_EQ(result.standardError, "");
  expectSameTree(temp / "Tamblor.app", temp / ".staging.app");
  struct stat shared {};
  struct stat alias {};
  ASSERT_EQ(stat((temp / ".staging.app/Contents/Resources/shared").c_str(), &shared), 0);
  ASSERT_EQ(stat((temp / ".staging.app/Contents/Resources/alias").c_str(), &alias), 0);
  // The same inode shows the hard link was kept, not copied as two separate files.
  EXPECT_EQ(shared.st_ino, alias.st_ino);
}

// The signature must still verify after the copy, even though modes, owner and attributes were
// changed.
TEST(Ditto, CopyOfASignedBundleStillVerifies) {
  TempDirectory temp;
  const fs::path bundle = temp / "Tamblor.app";
  testing::makeBundle(bundle);
  writeFile(bundle / "Contents/Frameworks/Lib.framework/Versions/A/Lib", "library");
  fs::create_directory_symlink("A", bundle / "Contents/Frameworks/Lib.framework/Versions/Current");
  fs::create_symlink("Versions/Current/Lib", bundle / "Contents/Frameworks/Lib.framework/Lib");
  testing::signBundle(bundle);
  const auto verify = [](const fs::path& at) {
    return platform::runProcess(
        fs::path(TAMBLOR_BUILD_DIR) / "bin/tamblor-codesign",
        {"verify", "--anchors", testing::trustedRootsFile().string(), at.string()});
  };
  // The second verify runs only to print its error output when the first one fails.
  ASSERT_EQ(verify(bundle).status, 0) << verify(bundle).standardError;

  ASSERT_EQ(ditto({bundle.string(), (temp / ".staging.app").string()}).status, 0);

  const FinishedProcess verified = verify(temp / ".staging.app");
  EXPECT_EQ(verified.status, 0) << verified.standardError;
}

TEST(Ditto, CopiesWhatASourceLinkPointsTo) {
  TempDirectory temp;
  makeRichBundle(temp / "Real.app");
  fs::create_directory_symlink(temp / "Real.app", temp / "Tamblor.app");

  const FinishedProcess result =
      ditto({(temp / "Tamblor.app").string(), (temp / "Copy.app").string()});

  ASSERT_EQ(result.status, 0) << result.standardError;
  // The destination must be a real directory, compared against what the link points to.
  EXPECT_FALSE(fs::is_symlink(temp / "Copy.app"));
  expectSameTree(temp / "Real.app", temp / "Copy.app");
}

TEST(Ditto, CopiesAcrossFileSystems) {
  TempDirectory temp;
  std::string pattern = "/dev/shm/tamblor-test-XXXXXX";
  // /dev/shm is normally a separate tmpfs, so the copy crosses file systems; the test is skipped
  // when the folder cannot be made.
  if (mkdtemp(pattern.data()) == nullptr) GTEST_SKIP() << "no /dev/shm";
  const fs::path shm = pattern;
  // A unique_ptr used as a scope guard: the shm folder is removed even when an assertion returns
  // early.
  const std::unique_ptr<const fs::path, void (*)(const fs::path*)> removeShm(
      &shm, [](const fs::path* path) { fs::remove_all(*path); });
  makeRichBundle(temp / "Tamblor.app");

  const FinishedProcess result =
      ditto({(temp / "Tamblor.app").string(), (shm / "Copy.app").string()});

  EXPECT_EQ(result.status, 0) << result.standardError;
  expectSameTree(temp / "Tamblor.app", shm / "Copy.app");
}

TEST(Ditto, RefusesBadArguments) {
  TempDirectory temp;
  testing::makeBundle(temp / "Tamblor.app");
  writeFile(temp / "Taken.app/marker", "keep");
  const std::string source = (temp / "Tamblor.app").string();
  const std::string destination = (temp / "Copy.app").string();
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
  };
  // Every case must fail with exactly one line of error output and leave nothing at Copy.app.
  const Case cases[] = {
      {"no arguments", {}},
      {"one argument", {source}},
      {"three arguments", {source, destination, destination + "2"}},
      {"an option", {"-V", source, destination}},
      {"relative source", {"Tamblor.app", destination}},
      {"relative destination", {source, "Copy.app"}},
      {"missing source", {(temp / "Missing.app").string(), destination}},
      {"existing destination", {source, (temp / "Taken.app").string()}},
      {"destination in a missing folder", {source, (temp / "missing/Copy.app").string()}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::expectOneLineFailure("ditto", ditto(c.arguments));
    // symlink_status, so a dangling link left at the destination also counts.
    EXPECT_FALSE(fs::exists(fs::symlink_status(temp / "Copy.app")));
  }
  // The existing destination must be left exactly as it was.
  EXPECT_EQ(readFile(temp / "Taken.app/marker"), "keep");
}

// A write that fails part-way (here the file-size limit, which stops root too) leaves
// nothing at the destination.
TEST(Ditto, FailureLeavesNoPartialCopy) {
  TempDirectory temp;
  testing::makeBundle(temp / "Tamblor.app");
  writeFile(temp / "Tamblor.app/Contents/Resources/large", std::string(2 << 20, 'x'));
  // trap '' XFSZ ignores the signal, and that survives exec, so the oversized write fails with
  // EFBIG instead of killing the tool. The ulimit is below the 2 MiB file in either block unit,
  // and exec runs the tool with $0, $1 and $2 as given below.
  const std::string script = "trap '' XFSZ; ulimit -f 1024; exec \"$0\" \"$1\" \"$2\"";

  const FinishedProcess result = platform::runProcess(
      "/bin/sh", {"-c", script, platform::installedLayout().copyTool.string(),
                  (temp / "Tamblor.app").string(), (temp / "Copy.app").string()});

  testing::expectOneLineFailure("ditto", result);
  // "File too large" is the strerror text for EFBIG, which the tool passes through.
  EXPECT_NE(result.standardError.find("File too large"), std::string::npos) << result.standardError;
  EXPECT_FALSE(fs::exists(fs::symlink_status(temp / "Copy.app")));
}

// A set-user-ID copy of a program, with every other kind of privilege a file can carry:
// an image built by someone else must not hand any of it to the copy.
TEST(Ditto, TheCopyCarriesNoOwnerSpecialBitOrPrivilegedAttributeOfTheSource) {
  // Only root can set other owners, set-ID bits, capabilities and trusted.* attributes.
  if (geteuid() != 0) GTEST_SKIP() << "needs root: other owners, capabilities, trusted.*";
  TempDirectory temp;
  const fs::path bundle = temp / "Tamblor.app";
  testing::makeBundle(bundle);
  const fs::path id = bundle / "Contents/MacOS/id";
  fs::copy_file("/usr/bin/id", id);
  ASSERT_EQ(chown(id.c_str(), 0, 0), 0);
  // A set-user-ID and set-group-ID copy of id, owned by root.
  ASSERT_EQ(chmod(id.c_str(), 06755), 0);
  // An interpreter that may take any user's identity.
  const fs::path interpreter = bundle / "Contents/MacOS/interpreter";
  fs::copy_file("/bin/sh", interpreter);
  vfs_cap_data capability{};
  // A revision-2 file capability that grants CAP_SETUID as permitted and effective.
  capability.magic_etc = VFS_CAP_REVISION_2 | VFS_CAP_FLAGS_EFFECTIVE;
  capability.data[0].permitted = 1u << CAP_SETUID;
  ASSERT_EQ(setxattr(interpreter.c_str(), "security.capability", &capability, sizeof capability, 0),
            0);
  // Only root can set trusted.* attributes; the copy must drop these along with the user.* one.
  ASSERT_EQ(setxattr(interpreter.c_str(), "trusted.tamblor", "t", 1, 0), 0);
  ASSERT_EQ(setxattr(interpreter.c_str(), "user.tamblor", "dropped", 7, 0), 0);
  // Installed, a world-writable executable of another user is that user's to rewrite.
  const fs::path writable = bundle / "Contents/MacOS/Tamblor";
  // 65534 stands for another user; the copy must end up with a 0755 mode owned by root.
  ASSERT_EQ(chown(writable.c_str(), 65534, 65534), 0);
  ASSERT_EQ(chmod(writable.c_str(), 0777), 0);
  writeFile(bundle / "Contents/Resources/group-only-executable", "x");
  // 0710 must become 0755 and 0400 must become 0644 in expectSameTree.
  ASSERT_EQ(chmod((bundle / "Contents/Resources/group-only-executable").c_str(), 0710), 0);
  writeFile(bundle / "Contents/Resources/read-only", "r");
  ASSERT_EQ(chmod((bundle / "Contents/Resources/read-only").c_str(), 0400), 0);
  fs::create_directories(bundle / "Contents/Shared");
  ASSERT_EQ(chown((bundle / "Contents/Shared").c_str(), 65534, 65534), 0);
  // The sticky bit and set-group-ID on the folders below must also be cleared.
  ASSERT_EQ(chmod((bundle / "Contents/Shared").c_str(), 01777), 0);
  fs::create_directories(bundle / "Contents/Group");
  ASSERT_EQ(chmod((bundle / "Contents/Group").c_str(), 02770), 0);
  // Folders made in a set-group-ID folder inherit the bit unless the copy clears it.
  fs::create_directories(temp / "Applications");
  ASSERT_EQ(chmod((temp / "Applications").c_str(), 02775), 0);
  const fs::path copy = temp / "Applications/.staging.app";

  const FinishedProcess result = ditto({bundle.string(), copy.string()});

  ASSERT_EQ(result.status, 0) << result.standardError;
  expectSameTree(bundle, copy);
  for (const auto& entry : fs::recursive_directory_iterator(copy)) {
    SCOPED_TRACE(entry.path());
    struct stat status {};
    ASSERT_EQ(lstat(entry.path().c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & (S_ISUID | S_ISGID | S_ISVTX), 0u);
    // 0 because the test runs as root and the copy belongs to whoever runs the tool.
    EXPECT_EQ(status.st_uid, 0u);
  }
  struct stat status {};
  ASSERT_EQ(stat(copy.c_str(), &status), 0);
  // The top folder is 0755 despite its set-group-ID parent.
  EXPECT_EQ(status.st_mode & 07777, 0755u);
  EXPECT_EQ(extendedAttributes(copy / "Contents/MacOS/interpreter"),
            (std::map<std::string, std::string>{}));
  // The copied program runs with the identity of whoever starts it, and nobody else may
  // change what the copy holds.
  ASSERT_EQ(chmod(temp.path().c_str(), 0755), 0);
  const FinishedProcess asNobody = platform::runProcess(
      copy / "Contents/MacOS/id", {}, {.runAs = platform::ProcessUser{65534, 65534}});
  ASSERT_EQ(asNobody.status, 0) << asNobody.standardError;
  // id prints "euid=" only when the effective user differs from the real one, so its absence shows
  // the set-user-ID bit was not carried over.
  EXPECT_EQ(asNobody.standardOutput.find("euid"), std::string::npos) << asNobody.standardOutput;
  const FinishedProcess rewrite = platform::runProcess(
      "/bin/sh", {"-c", "echo evil > \"$0\"", (copy / "Contents/MacOS/Tamblor").string()},
      {.runAs = platform::ProcessUser{65534, 65534}});
  EXPECT_NE(rewrite.status, 0);
  EXPECT_EQ(readFile(copy / "Contents/MacOS/Tamblor"), readFile(bundle / "Contents/MacOS/Tamblor"));
}

TEST(Ditto, RefusesDevicesFifosAndSockets) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    bool needsRoot;
  };
  const Case cases[] = {
      {"FIFO", [](const fs::path& at) { ASSERT_EQ(mkfifo(at.c_str(), 0644), 0); }, false},
      {"socket",
       [](const fs::path& at) {
         const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         // sun_path has a fixed length, so a long temporary path could not be bound.
         ASSERT_LT(at.string().size(), sizeof address.sun_path);
         std::strcpy(address.sun_path, at.c_str());
         EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
         close(fd);
       },
       false},
      {"character device",
       [](const fs::path& at) { ASSERT_EQ(mknod(at.c_str(), S_IFCHR | 0666, makedev(1, 3)), 0); },
       true},
      {"block device",
       [](const fs::path& at) { ASSERT_EQ(mknod(at.c_str(), S_IFBLK | 0600, makedev(7, 0)), 0); },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Device nodes need root for mknod, so those cases are skipped otherwise.
    if (c.needsRoot && geteuid() != 0) continue;
    // Each kind is tried both as the source itself and as an item inside the bundle.
    for (const bool atTheTop : {false, true}) {
      SCOPED_TRACE(atTheTop ? "as the source" : "inside the bundle");
      TempDirectory temp;
      testing::makeBundle(temp / "Tamblor.app");
      const fs::path special =
          atTheTop ? temp / "special" : temp / "Tamblor.app/Contents/Resources/special";
      c.make(special);
      const fs::path source = atTheTop ? special : temp / "Tamblor.app";

      const FinishedProcess result = ditto({source.string(), (temp / "Copy.app").string()});

      testing::expectOneLineFailure("ditto", result);
      // The error message must name the refused file.
      EXPECT_NE(result.standardError.find(special.string()), std::string::npos)
          << result.standardError;
      EXPECT_FALSE(fs::exists(fs::symlink_status(temp / "Copy.app")));
    }
  }
}

}  // namespace
}  // namespace TamblorUpdater
