#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "platform/linux/FileDescriptor.h"

// The file operations of the client calls. Failures are ClientError for a path that
// names no file, PlatformError for the system's own.
namespace tamblor::internal {

// The updater's owner of a descriptor, header-only.
using FileDescriptor = TamblorUpdater::platform::FileDescriptor;

// An absolute path's folder, open for the *at calls, and its last component.
struct ItemInFolder {
  FileDescriptor folder;
  std::string name;
};

// Raises TAMBLOR_ERROR_INVALID_ARGUMENT, with the operation in the message, when the path
// is not absolute or names no item in a folder (ends in "/", ".", "..").
void requireFileName(std::string_view operation, const std::string& path);

// Raises TAMBLOR_ERROR_INVALID_ARGUMENT as requireFileName does; a system error when the
// folder cannot be opened.
ItemInFolder openFolderOf(std::string_view operation, const std::string& path);

// Writes the bytes through a temporary file in the same folder (mode, fsync), renames it
// over the path and syncs the folder. A failure removes the temporary file and leaves
// whatever was at the path untouched.
void writeFileAtomically(std::string_view operation, const std::string& path,
                         std::string_view bytes, mode_t mode);

// Makes the folder's changes of names durable.
void syncFolder(std::string_view operation, const ItemInFolder& item, const std::string& path);

// A name beside the item's own that no other writer picks: "." + name + tag + random.
std::string hiddenSibling(const std::string& name, std::string_view tag);

}  // namespace tamblor::internal
