/*
 * Tests openItem against the kernel's own open on the same paths. It checks both the outcome and
 * the bytes read, that paths naming folders open a folder, and that links under /proc lead to what
 * a process holds.
 */
#include "platform/linux/PathResolution.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/PlatformError.h"
#include "tests/support/TempDirectory.h"

namespace TamblorUpdater::platform {
namespace {

namespace fs = std::filesystem;
using testing::TempDirectory;
using testing::writeFile;

// pread at offset 0 ignores the descriptor's position. A failed read gives an empty string, so
// comparing two failures never fails the test.
std::string contentsOf(const FileDescriptor& file) {
  std::string contents(64, '\0');
  const ssize_t got = ::pread(file.get(), contents.data(), contents.size(), 0);
  contents.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
  return contents;
}

// The kernel's answer for every path: the same file, or a failure.
TEST(OpenItem, FindsWhatTheKernelFinds) {
  TempDirectory temp;
  writeFile(temp / "real/sub/file", "sub");
  writeFile(temp / "real/file", "real");
  fs::create_directories(temp / "w");
  writeFile(temp / "w/file", "decoy");
  // With this link, "w/linkdir/../file" resolves ".." from real/sub and so reaches real/file
  // ("real"). Dropping "linkdir/.." from the text would instead give w/file ("decoy").
  fs::create_directory_symlink(temp / "real/sub", temp / "w/linkdir");
  fs::create_directory_symlink("../real", temp / "w/relative");
  fs::create_symlink("linkdir/../file", temp / "w/file-link");
  // A link to itself: following it exceeds the link limit, and both opens fail.
  fs::create_symlink("loop", temp / "w/loop");
  fs::create_symlink("missing", temp / "w/dangling");

  // The last three paths fail in both: a missing target, "below" under a regular file, and a
  // missing name reached through the link.
  for (const char* relative : {"w/linkdir/../file", "w/linkdir/file", "w/relative/sub/../file",
                               "w/file-link", "w//./linkdir/.//../file", "w/loop", "w/dangling",
                               "w/file/below", "w/linkdir/../missing"}) {
    SCOPED_TRACE(relative);
    const fs::path path = temp / relative;
    const int expected = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    const std::string expectedContents = expected >= 0 ? contentsOf(FileDescriptor(expected)) : "";
    try {
      const FileDescriptor found = openItem("open", path, O_RDONLY);
      // Each path must either open in both with equal contents or fail in both.
      EXPECT_GE(expected, 0) << "opened what the kernel does not";
      EXPECT_EQ(contentsOf(found), expectedContents);
    } catch (const PlatformError& failure) {
      EXPECT_LT(expected, 0) << failure.what();
    }
  }
}

TEST(OpenItem, PathsThatNameFoldersOpenThem) {
  TempDirectory temp;
  fs::create_directories(temp / "folder");
  const fs::path working = fs::current_path();
  // The relative paths below resolve from the working folder, so it is set to the folder and
  // restored afterwards.
  fs::current_path(temp / "folder");
  // "" and "." name the working folder, "../folder/" ends in an empty component, and ".." names
  // its parent. A read that fails with EISDIR shows a folder was opened.
  for (const char* path : {"", ".", "../folder/", ".."}) {
    SCOPED_TRACE(path);
    const FileDescriptor found = openItem("open", path, O_RDONLY);
    char byte = 0;
    EXPECT_EQ(::read(found.get(), &byte, 1), -1);
    EXPECT_EQ(errno, EISDIR);
  }
  fs::current_path(working);
}

// /proc's links lead to what a process holds, which no text names: an unlinked file.
TEST(OpenItem, FollowsTheLinksOfProcThroughTheKernel) {
  TempDirectory temp;
  writeFile(temp / "file", "held");
  const FileDescriptor held(::open((temp / "file").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(held.valid());
  // After removal no path names the file, so only the /proc link can reach it.
  fs::remove(temp / "file");
  const FileDescriptor found = openItem("open", "/dev/fd/" + std::to_string(held.get()), O_RDONLY);
  EXPECT_EQ(contentsOf(found), "held");
}

}  // namespace
}  // namespace TamblorUpdater::platform
