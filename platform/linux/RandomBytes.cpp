/*
 * Fills a buffer with kernel randomness through getrandom, looping until every byte is written.
 */
#include "platform/linux/RandomBytes.h"

#include <sys/random.h>

#include <cerrno>

#include "platform/PlatformError.h"

namespace TamblorUpdater::platform {

void fillRandom(std::span<std::uint8_t> bytes, std::string_view operation) {
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    // getrandom may return fewer bytes than asked, so each call asks only for the remainder.
    const ssize_t got = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw PlatformError::fromErrno(operation, "getrandom", errno);
    }
    filled += static_cast<std::size_t>(got);
  }
}

}  // namespace TamblorUpdater::platform
