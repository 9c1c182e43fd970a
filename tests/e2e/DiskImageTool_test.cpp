// Attaching and detaching through the real disk-image tool, as the updater does it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "TamblorUpdater/DiskImages.h"
#include "TamblorUpdater/InstallerError.h"
#include "platform/InstalledLayout.h"
#include "tests/support/TempDirectory.h"
#include "tests/support/Volumes.h"

namespace TamblorUpdater {
namespace {

std::filesystem::path makeImage(const testing::TempDirectory& directory) {
  const std::filesystem::path source = directory / "source";
  testing::writeFile(source / "Tamblor.app/Contents/Resources/readme.txt", "hello\n");
  const std::filesystem::path image = directory / "update.dmg";
  const ProcessResult created = run(platform::installedLayout().diskImageTool,
                                    {"create", "-srcfolder", source.string(), image.string()});
  EXPECT_EQ(created.status, 0) << created.standardError;
  return image;
}

// attachDiskImage returning at all shows that the volume's daemon holds neither of the
// tool's output streams: the runner reads both to their end.
TEST(DiskImageTool, AttachesReadOnlyAndDetachesWithoutTrace) {
  testing::TempDirectory directory;
  const std::filesystem::path image = makeImage(directory);
  testing::VolumeGuard cleanup;
  const MountedImage mounted = attachDiskImage(image);
  cleanup.watch(mounted.mountPoint);

  EXPECT_TRUE(mounted.mountPoint.is_absolute());
  EXPECT_FALSE(mounted.device.has_value());
  EXPECT_TRUE(testing::isMountPoint(mounted.mountPoint));
  EXPECT_EQ(testing::readFile(mounted.mountPoint / "Tamblor.app/Contents/Resources/readme.txt"),
            "hello\n");
  std::ofstream written(mounted.mountPoint / "new-file");
  EXPECT_FALSE(written.is_open());
  EXPECT_THROW(
      std::filesystem::remove(mounted.mountPoint / "Tamblor.app/Contents/Resources/readme.txt"),
      std::filesystem::filesystem_error);

  detachDiskImage(mounted);
  EXPECT_FALSE(testing::isMountPoint(mounted.mountPoint));
  EXPECT_FALSE(std::filesystem::exists(mounted.mountPoint));
}

// A kernel mount (as root) with a file open goes all the same, lazily, so that whoever
// may read the volume cannot keep it mounted; the open file still reads, and the loop
// device goes with it. A FUSE volume, which only its user may read, fails to detach while
// busy, with the tool's message.
TEST(DiskImageTool, BusyVolumeIsDetachedLazilyAsRootAndFailsThroughFuse) {
  testing::TempDirectory directory;
  const std::filesystem::path image = makeImage(directory);
  testing::VolumeGuard cleanup;
  const MountedImage mounted = attachDiskImage(image);
  cleanup.watch(mounted.mountPoint);
  const bool byKernel = ::geteuid() == 0;
  {
    std::ifstream open(mounted.mountPoint / "Tamblor.app/Contents/Resources/readme.txt");
    ASSERT_TRUE(open.is_open());
    if (byKernel) {
      detachDiskImage(mounted);
      EXPECT_FALSE(testing::isMountPoint(mounted.mountPoint));
      EXPECT_FALSE(std::filesystem::exists(mounted.mountPoint));
      EXPECT_EQ(testing::loopDevicesOf(image).size(), 1u);
      std::string line;
      EXPECT_TRUE(std::getline(open, line));
      EXPECT_EQ(line, "hello");
    } else {
      try {
        detachDiskImage(mounted);
        ADD_FAILURE() << "detached a busy volume";
      } catch (const InstallerError& error) {
        EXPECT_EQ(error.errorCase(), InstallerError::Case::invalidDiskImage);
        EXPECT_NE(error.message().find("busy"), std::string::npos) << error.message();
      }
      EXPECT_TRUE(testing::isMountPoint(mounted.mountPoint));
    }
  }
  if (byKernel) {
    EXPECT_TRUE(testing::loopDevicesGone(image));
  } else {
    detachDiskImage(mounted);
    EXPECT_FALSE(std::filesystem::exists(mounted.mountPoint));
  }
}

TEST(DiskImageTool, AttachingSomethingElseFailsWithTheToolsMessage) {
  testing::TempDirectory directory;
  testing::writeFile(directory / "not-an-image.dmg", std::string(8192, 'x'));
  const std::filesystem::path cases[] = {directory / "not-an-image.dmg", directory / "missing.dmg",
                                         directory.path()};
  for (const std::filesystem::path& image : cases) {
    SCOPED_TRACE(image);
    try {
      const MountedImage mounted = attachDiskImage(image);
      testing::VolumeGuard cleanup;
      cleanup.watch(mounted.mountPoint);
      ADD_FAILURE() << "attached";
    } catch (const InstallerError& error) {
      EXPECT_EQ(error.errorCase(), InstallerError::Case::invalidDiskImage);
      EXPECT_NE(error.message(), "Could not mount image.");
      EXPECT_NE(error.message().find(image.string()), std::string::npos) << error.message();
    }
  }
}

TEST(DiskImageTool, DetachingAFolderThatIsNotMountedFails) {
  testing::TempDirectory directory;
  try {
    detachDiskImage(MountedImage{directory.path(), std::nullopt});
    ADD_FAILURE() << "detached";
  } catch (const InstallerError& error) {
    EXPECT_EQ(error.errorCase(), InstallerError::Case::invalidDiskImage);
    EXPECT_NE(error.message(), "Could not detach image.");
    EXPECT_NE(error.message().find(directory.path().string()), std::string::npos)
        << error.message();
  }
  EXPECT_TRUE(std::filesystem::is_directory(directory.path()));
}

}  // namespace
}  // namespace TamblorUpdater
