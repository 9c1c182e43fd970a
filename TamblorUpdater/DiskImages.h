#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "TamblorUpdater/Subprocess.h"

// Disk images: attaching and detaching, locating the application inside, and waiting
// for the parent process.
namespace TamblorUpdater {

struct MountedImage {
  std::filesystem::path mountURL;
  std::optional<std::string> device;
};

// Attaches the image read-only with the installed disk-image tool.
MountedImage attachDiskImage(const std::filesystem::path& image);

// Reads the disk-image tool's attach result (status, property-list report, error text).
MountedImage mountedImageFromAttachResult(const ProcessResult& result);

void detachDiskImage(const MountedImage& image);

// The bundle in the mounted volume whose Info.plist carries the identifier.
// Raises InstallerError::invalidApplication when there is none.
std::filesystem::path findApplication(const std::filesystem::path& in,
                                      const std::string& bundleIdentifier);

// Returns once the process is gone; raises InstallerError::parentStillRunning when it
// still exists after 60 seconds.
void waitForProcessToExit(std::int32_t pid);

}  // namespace TamblorUpdater
