#pragma once

#include <filesystem>
#include <optional>

#include "platform/Sha256.h"

// Proof that nothing below a folder has changed since a moment, without reading its files
// again: what a validation found of the tree then still holds. The Linux implementation
// is platform/linux/TreeSnapshot.cpp.
namespace TamblorUpdater::platform {

// The state of every item below a folder, the folder included, as the kernel sets it:
// each item's name, kind, permissions, owner, size, file identity and change time (the
// folder's own change time aside, so that the tree may be renamed as a whole). Nobody
// but root can set a change time: every change of an item's contents, permissions or
// names sets it to the clock's time. Only where the kernel's local file systems keep the
// times (ext4, xfs, btrfs), never across a mount below the folder, and only for times
// older than the snapshot, so that a change made later cannot fall in the same clock
// tick. Limits: root (who may set the clock, or write to the device) is trusted; a
// writable shared mapping changes a file without setting its time again until the page
// is written back, so the snapshot flushes the file system once it has looked, and a
// mapping written to after that faults and sets the time.
class TreeSnapshot {
 public:
  // Looks at the tree and then flushes its file system: a validation of the tree made
  // after this call is known to still hold while unchanged() is true. None when the tree
  // gives no such proof (another file system, an item too recently changed even after a
  // short wait, an item that could not be looked at, or a failed flush).
  static std::optional<TreeSnapshot> take(const std::filesystem::path& root);

  // True when the tree at root, wherever it was at the snapshot, holds the same items,
  // none of them changed. False whenever that cannot be shown.
  bool unchanged(const std::filesystem::path& root) const;

 private:
  explicit TreeSnapshot(const Sha256Digest& fingerprint) : fingerprint_(fingerprint) {}
  Sha256Digest fingerprint_;
};

}  // namespace TamblorUpdater::platform
