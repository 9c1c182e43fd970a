#pragma once

#include <optional>

#include "TamblorUpdater/RecordedVolumes.h"
#include "TamblorUpdater/StagingSource.h"
#include "platform/VolumeWatchdog.h"

// The staging copy made from the plan's disk image.
namespace TamblorUpdater {

// Attaches the download as a disk image (recorded, RecordedVolumes.h), locates the new
// application in it, validates it (the candidate gate), and copies it with the copy tool.
// What a failure leaves:
// - The attach: nothing attached.
// - Locating, or the candidate gate: nothing changed; the image detached when the source
//   goes.
// - The copy (installationFailed with the copy tool's message, or the error of starting
//   it, or of giving the copy to the application's owner): the handover folder removed.
// A volume that stops answering for 30 seconds while it is read is taken down, and the
// failure is then invalidDiskImage whatever the reader met. Going away, the source
// detaches the image, telling the observer, and drops the detach's failure.
class ImageStagingSource final : public StagingSource {
 public:
  ImageStagingSource() = default;
  ~ImageStagingSource() override;
  ImageStagingSource(const ImageStagingSource&) = delete;
  ImageStagingSource& operator=(const ImageStagingSource&) = delete;

  void makeCopy(const StagingContext& context) override;

 private:
  UpdateObserver* observer_ = nullptr;
  std::optional<RecordedVolume> volume_;
  std::optional<platform::VolumeWatchdog> watchdog_;  // while the volume is read
};

}  // namespace TamblorUpdater
