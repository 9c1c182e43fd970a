#include "TamblorUpdater/DiskImages.h"

#include "platform/PlatformError.h"

namespace TamblorUpdater {

MountedImage attachDiskImage(const std::filesystem::path& image) { throw PlatformError("attach", image, "not built yet"); }
MountedImage mountedImageFromAttachResult(const ProcessResult&) { throw PlatformError("attach report"); }
void detachDiskImage(const MountedImage& image) { throw PlatformError("detach", image.mountURL, "not built yet"); }
std::filesystem::path findApplication(const std::filesystem::path& in, const std::string&) { throw PlatformError("find", in, "not built yet"); }
void waitForProcessToExit(std::int32_t) {}

}  // namespace TamblorUpdater
