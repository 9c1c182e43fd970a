#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "TamblorUpdater/Subprocess.h"
#include "platform/ReadOnlyFile.h"

// Disk images: attaching and detaching, and locating the application inside.
namespace TamblorUpdater {

struct MountedImage {
  std::filesystem::path mountPoint;
  std::optional<std::string> device;
};

// Attaches the image read-only with the installed disk-image tool. Raises
// InstallerError::invalidDiskImage when the tool fails or its report names no mounted
// volume, and PlatformError when the tool cannot be started or the report is not a
// property list.
MountedImage attachDiskImage(const std::filesystem::path& image);

// The same for an image already open: the tool is handed this very file, as "/dev/fd/3",
// so that what it mounts is what was read through the descriptor, whatever has happened
// to the image's name since.
MountedImage attachDiskImage(const platform::ReadOnlyFile& image);

// Reads the disk-image tool's attach result (status, property-list report, error text):
// the last entity of "system-entities" that has a "mount-point" gives the volume.
MountedImage mountedImageFromAttachResult(const ProcessResult& result);

// Detaches by device when there is one, else by mount path. Raises
// InstallerError::invalidDiskImage when the tool fails.
void detachDiskImage(const MountedImage& image);

// The bundle in the mounted volume whose Info.plist carries the identifier: "Tamblor.app"
// at the top when it matches, else the first match of a depth-first walk that skips
// hidden entries and never enters bundles or follows links. Raises
// InstallerError::invalidApplication when there is none.
std::filesystem::path findApplication(const std::filesystem::path& in,
                                      const std::string& bundleIdentifier);

}  // namespace TamblorUpdater
