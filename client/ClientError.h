#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include "tamblor/client.h"

namespace tamblor::internal {

// A failure of one client call: a TAMBLOR_ERROR_ code and the one-line message the
// caller receives.
class ClientError : public std::runtime_error {
 public:
  ClientError(int code, const std::string& message, int systemErrno = 0)
      : std::runtime_error(message), code_(code), systemErrno_(systemErrno) {}

  // TAMBLOR_ERROR_SYSTEM with "<operation> <path>: <strerror>".
  static ClientError fromErrno(std::string_view operation, std::string_view path, int errnum);

  int code() const noexcept { return code_; }
  int systemErrno() const noexcept { return systemErrno_; }

 private:
  int code_;
  int systemErrno_;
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
    fillError(error, failure.code(), failure.systemErrno(), failure.what());
    return failure.code();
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
