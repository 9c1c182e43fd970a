#include "client/ClientError.h"

#include <algorithm>
#include <cstring>

#include "platform/PlatformError.h"

namespace tamblor::internal {

void clearError(tamblor_error* error) noexcept {
  if (error == nullptr) return;
  error->code = TAMBLOR_OK;
  error->system_errno = 0;
  error->message[0] = '\0';
}

void fillError(tamblor_error* error, int code, int systemErrno,
               std::string_view original) noexcept {
  if (error == nullptr) return;
  error->code = code;
  error->system_errno = systemErrno;
  // Names and texts from the network reach the application's user through these.
  std::string shown;
  try {
    shown = TamblorUpdater::oneLine(original);
  } catch (...) {
    shown.clear();
  }
  const std::string_view message = shown.empty() ? original : std::string_view(shown);
  std::size_t length = std::min(message.size(), sizeof error->message - 1);
  // Never end inside a UTF-8 sequence: back up over continuation bytes.
  if (length < message.size()) {
    while (length > 0 && (static_cast<unsigned char>(message[length]) & 0xC0) == 0x80) --length;
  }
  for (std::size_t i = 0; i < length; ++i) {
    const auto byte = static_cast<unsigned char>(message[i]);
    error->message[i] = byte < 0x20 || byte == 0x7f ? ' ' : message[i];
  }
  error->message[length] = '\0';
}

}  // namespace tamblor::internal
