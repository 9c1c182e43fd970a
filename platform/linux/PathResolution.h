#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/linux/FileDescriptor.h"

// Paths resolved one component at a time, as the kernel resolves them (".." is the
// parent of the folder reached so far, not of the text before it), except that a
// symbolic link is followed only when it belongs to the acting user (the thread's
// file-system user, see platform/ActingUser.h) or to root, like the kernel's
// protected_symlinks in sticky folders: a link anybody else owns may have been planted
// to turn an operation on one item into an operation on another. Failures are
// PlatformError naming the operation, the path and the reason.
namespace TamblorUpdater::platform {

// The folder at the path, as an O_PATH descriptor. Missing folders are made on the way
// with createMode (less the umask) when it is set.
FileDescriptor openDirectory(std::string_view operation, const std::filesystem::path& path,
                             std::optional<mode_t> createMode = std::nullopt);

// The item at the path, opened with the flags (O_CLOEXEC is added); a last component that
// is a link is followed under the same rule. A path whose last component is empty, "."
// or ".." opens the folder it names.
FileDescriptor openItem(std::string_view operation, const std::filesystem::path& path, int flags);

// The absolute path without links, "." or ".." under which the system finds the open
// item now.
std::filesystem::path pathOfDescriptor(int fd);

}  // namespace TamblorUpdater::platform
