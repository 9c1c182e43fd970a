#include "platform/ParentDeath.h"

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/PlatformError.h"

namespace TamblorUpdater::platform {

void endWithParent() {
  // The signal comes when the thread that started this process ends; the updater starts
  // its tools from the thread that runs the whole update.
  const pid_t parent = ::getppid();
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) {
    throw PlatformError::fromErrno("watch the parent of", "this process", errno);
  }
  // A parent that ended before the watch was set handed this process to another one.
  if (::getppid() != parent) ::kill(::getpid(), SIGKILL);
}

}  // namespace TamblorUpdater::platform
