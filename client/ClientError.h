#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/PlatformError.h"
#include "tamblor/client.h"

namespace tamblor::internal {

using TamblorUpdater::PlatformError;

// A failure of one client call that is not the system's: a TAMBLOR_ERROR_ code and the
// one-line message the caller receives. The system's failures are PlatformError, which
// the caller receives as TAMBLOR_ERROR_SYSTEM with its errno.
class ClientError : public std::runtime_error {
 public:
  ClientError(int code, const std::string& message) : std::runtime_error(message), code_(code) {}

  int code() const noexcept { return code_; }

 private:
  int code_;
};

// Fills the caller's error report (when there is one) with a clean code, or with the
// failure: the message made one line and cut, at a character boundary, to fit.
void clearError(tamblor_error* error) noexcept;
void fillError(tamblor_error* error, int code, int systemErrno, std::string_view message) noexcept;

// Runs one C call's body: its result, or the failure it raised as a code and a report.
// No exception crosses into C.
template <typename Body>
int reportFailures(tamblor_error* error, Body&& body) noexcept {
  clearError(error);
  try {
    body();
    return TAMBLOR_OK;
  } catch (const ClientError& failure) {
    fillError(error, failure.code(), 0, failure.what());
    return failure.code();
  } catch (const PlatformError& failure) {
    fillError(error, TAMBLOR_ERROR_SYSTEM, failure.errnum(), failure.what());
    return TAMBLOR_ERROR_SYSTEM;
  } catch (const std::bad_alloc&) {
    fillError(error, TAMBLOR_ERROR_OUT_OF_MEMORY, 0, "Out of memory");
    return TAMBLOR_ERROR_OUT_OF_MEMORY;
  } catch (const std::exception& failure) {
    fillError(error, TAMBLOR_ERROR_SYSTEM, 0, failure.what());
    return TAMBLOR_ERROR_SYSTEM;
  } catch (...) {
    fillError(error, TAMBLOR_ERROR_SYSTEM, 0, "Unexpected failure");
    return TAMBLOR_ERROR_SYSTEM;
  }
}

}  // namespace tamblor::internal
