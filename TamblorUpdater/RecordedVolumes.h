#pragma once

#include <optional>
#include <string>

#include "TamblorUpdater/DiskImages.h"
#include "TamblorUpdater/InstallationRecord.h"
#include "platform/ReadOnlyFile.h"

// The volumes that runs of one installation attach, kept in its record from before the
// attach until after the detach, so that a run detaches what stopped runs left and
// nothing else: not a volume that someone attached from the same image file on purpose.
//
// Entries: "attaching BOOT DEVICE:INODE [MOUNT-ID...]", written before the attach, with
// the mount identifiers of the volumes of that image file that were there already; and
// "volume BOOT MOUNT-ID DEVICE:INODE MOUNT-POINT" once the volume is known. A mount point
// is a folder whose name comes back, and a mount identifier is given again once its mount
// is gone: only both, with the image file, tell one volume; and nothing mounted outlives
// the boot, so entries of an earlier boot are only forgotten. Every entry is a claim (see
// InstallationRecord.h): only a volume of the disk-image tool that this process's user
// attached, mounted now as recorded, is ever detached.
namespace TamblorUpdater {

// A volume that this run attached and recorded, until it is detached.
class RecordedVolume {
 public:
  // Records the intent, attaches the image (attachDiskImage), and records the volume.
  // Raises PlatformError, before anything is attached, when the intent cannot be
  // recorded; the attach's failures as attachDiskImage, the intent then left for the next
  // run to settle (a tool stopped half-way may have mounted it). Once attached it fails no
  // more: a volume that could not be recorded stays covered by the intent.
  RecordedVolume(InstallationRecord record, const platform::ReadOnlyFile& image);

  const MountedImage& mounted() const { return mounted_; }

  // Detaches the volume (detachDiskImage) and forgets its entries. Raises as
  // detachDiskImage, and then the volume stays recorded for the next run.
  void detach();

 private:
  InstallationRecord record_;
  std::string intent_;
  std::optional<std::string> entry_;
  MountedImage mounted_;
};

// Detaches the volumes that stopped runs of this installation recorded and that are still
// mounted as recorded, and forgets those that are gone; for the holder of the
// installation's lock, so that no live run of it uses them. A volume attached while a
// stopped run's intent was open, from its image file, counts as that run's. Never fails:
// a volume that cannot be detached stays recorded.
void detachRecordedVolumes(InstallationRecord& record) noexcept;

}  // namespace TamblorUpdater
