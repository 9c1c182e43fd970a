// What the disk-image tool reports after an attach. The input is laid out as one byte of
// exit status (signed), one byte giving the length of the error text, that text, and then
// the report itself, so the seeds are the tool's own output behind two zero bytes. Every
// result gives a mounted image, InstallerError::invalidDiskImage or a PlatformError.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "TamblorUpdater/DiskImages.h"
#include "TamblorUpdater/InstallerError.h"
#include "TamblorUpdater/Subprocess.h"
#include "platform/PlatformError.h"
#include "platform/Process.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  TamblorUpdater::ProcessResult result;
  if (!bytes.empty()) {
    result.status = static_cast<std::int8_t>(bytes.front());
    bytes.remove_prefix(1);
  }
  if (!bytes.empty()) {
    const std::size_t errorSize =
        std::min<std::size_t>(static_cast<std::uint8_t>(bytes.front()), bytes.size() - 1);
    result.standardError = std::string(bytes.substr(1, errorSize));
    bytes.remove_prefix(1 + errorSize);
  }
  result.standardOutput = std::string(bytes);

  try {
    const TamblorUpdater::MountedImage image = TamblorUpdater::mountedImageFromAttachResult(result);
    // Only a successful run names a volume.
    if (result.status != 0) std::abort();
  } catch (const TamblorUpdater::InstallerError& error) {
    if (error.errorCase() != TamblorUpdater::InstallerError::Case::invalidDiskImage) std::abort();
    if (error.message().empty()) std::abort();
  } catch (const TamblorUpdater::PlatformError& error) {
    // Of the failed runs, only a tool that ran out of resources says so as such.
    if (result.status != 0 &&
        !(result.status == TamblorUpdater::platform::kOutOfResourcesExitStatus &&
          error.resourceExhausted())) {
      std::abort();
    }
  }
  return 0;
}
