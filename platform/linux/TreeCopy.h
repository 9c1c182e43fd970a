#pragma once

#include <filesystem>

namespace TamblorUpdater::platform {

struct TreeCopyOptions {
  // Copy what a symbolic link at the source itself points to, rather than the link.
  // Links further down are always copied as links.
  bool followSourceLink = false;
  // Make the copy this process's own rather than a likeness of the source's owners and
  // privileges, for a source that someone else made: the copy belongs to this process,
  // its modes are 0755 for directories and for files with any execute bit and 0644 for
  // other files (never set-user-ID, set-group-ID or sticky), no extended attributes are
  // copied, and devices, FIFOs and sockets are refused.
  bool asOwnFiles = false;
};

// Copies the item at source (a directory with everything in it, a file, a symbolic link
// or a special file) to destination, which must not exist yet: file contents, modes,
// symbolic links as links with the same target text, hard links among the copied files,
// access and modification times, extended attributes, and ownership where the process
// may set it (see asOwnFiles for what changes). On any failure removes whatever it created
// at destination and raises PlatformError, so a destination that exists afterwards is a
// complete copy.
void copyTree(const std::filesystem::path& source, const std::filesystem::path& destination,
              const TreeCopyOptions& options = {});

}  // namespace TamblorUpdater::platform
