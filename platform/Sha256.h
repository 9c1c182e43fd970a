#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace TamblorUpdater::platform {

using Sha256Digest = std::array<std::uint8_t, 32>;

// One incremental SHA-256 computation (FIPS 180-4). Raises PlatformError when the
// cryptographic library fails.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::string_view bytes);
  // Ends the computation; no update may follow.
  Sha256Digest finish();

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

// The SHA-256 of bytes held whole in memory.
Sha256Digest sha256Of(std::string_view bytes);

// Two lowercase hexadecimal digits per byte, in order.
std::string lowercaseHex(const Sha256Digest& digest);

}  // namespace TamblorUpdater::platform
