#include "client/UpdateReadiness.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "client/ClientError.h"
#include "client/Files.h"
#include "formats/BundleLayout.h"

namespace tamblor::internal {

bool updatePrepared(const std::string& statusPath) {
  constexpr std::string_view kOperation = "Cannot tell whether the update is prepared";
  const std::string path = TamblorUpdater::formats::preparedPathFor(statusPath);
  const ItemInFolder item = openFolderOf(kOperation, path);
  // Non-blocking, so that a FIFO planted there cannot hold the application up.
  const FileDescriptor file(::openat(item.folder.get(), item.name.c_str(),
                                     O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!file.valid()) {
    if (errno == ENOENT || errno == ELOOP) return false;
    throw PlatformError::fromErrno(kOperation, path, errno);
  }
  struct stat status {};
  if (::fstat(file.get(), &status) != 0) throw PlatformError::fromErrno(kOperation, path, errno);
  if (!S_ISREG(status.st_mode) || status.st_uid != ::geteuid()) return false;
  // The updater holds it with a shared lock as long as it runs.
  if (::flock(file.get(), LOCK_EX | LOCK_NB) == 0) return false;
  if (errno == EWOULDBLOCK) return true;
  throw PlatformError::fromErrno(kOperation, path, errno);
}

}  // namespace tamblor::internal
