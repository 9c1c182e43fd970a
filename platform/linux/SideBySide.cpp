/*
 * Runs aside and here concurrently on a two-worker pool. If the pool cannot be made for lack of
 * resources, both run in turn on the calling thread; any other pool failure propagates.
 */
#include "platform/SideBySide.h"

#include <optional>

#include "platform/PlatformError.h"
#include "platform/linux/WorkerPool.h"

namespace TamblorUpdater::platform {

void runSideBySide(const std::function<void()>& aside, const std::function<void()>& here) {
  std::optional<WorkerPool> pool;
  try {
    pool.emplace(2);
  } catch (const PlatformError& failure) {
    if (!failure.resourceExhausted()) throw;
  }
  if (!pool) {
    aside();
    here();
    return;
  }
  pool->forEach(2, [&](std::size_t index) { index == 0 ? aside() : here(); });
}

}  // namespace TamblorUpdater::platform
