#include "platform/PlatformError.h"

#include <cstring>

#include "platform/Unicode.h"

namespace TamblorUpdater {

PlatformError::PlatformError(const std::string& description)
    : std::runtime_error(oneLine(description)), reason_(what()) {}

PlatformError::PlatformError(std::string_view operation, const std::filesystem::path& path,
                             std::string_view reason)
    : std::runtime_error(
          oneLine(std::string(operation) + " " + path.string() + ": " + std::string(reason))),
      reason_(oneLine(reason)) {}

PlatformError PlatformError::fromErrno(std::string_view operation,
                                       const std::filesystem::path& path, int errnum) {
  return PlatformError(operation, path, std::strerror(errnum));
}

std::string oneLine(std::string_view text) {
  std::string result = platform::repairUtf8(text);
  for (char& c : result) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) c = ' ';
  }
  return result;
}

}  // namespace TamblorUpdater
