/*
 * Builds the updater's exception. Both the full message and the reason pass through oneLine. The
 * path-taking constructors all format "operation path: reason". fromErrno and outOfResources
 * choose the resource-exhaustion flag and the kept errno.
 */
#include "platform/PlatformError.h"

#include <cerrno>
#include <cstring>

#include "platform/Unicode.h"

namespace TamblorUpdater {

// The reason is the whole cleaned description, since there is no separate reason.
PlatformError::PlatformError(const std::string& description)
    : std::runtime_error(oneLine(description)), reason_(what()) {}

PlatformError::PlatformError(std::string_view operation, const std::filesystem::path& path,
                             std::string_view reason)
    : PlatformError(operation, path, reason, false, 0) {}

// For example ("detach", "/mnt/x", "Invalid argument") gives the message "detach /mnt/x: Invalid
// argument", while reason_ keeps only "Invalid argument".
PlatformError::PlatformError(std::string_view operation, const std::filesystem::path& path,
                             std::string_view reason, bool resourceExhausted, int errnum)
    : std::runtime_error(
          oneLine(std::string(operation) + " " + path.string() + ": " + std::string(reason))),
      reason_(oneLine(reason)),
      resourceExhausted_(resourceExhausted),
      errnum_(errnum) {}

PlatformError::PlatformError(const std::string& description, std::string_view reason, int errnum,
                             bool resourceExhausted)
    : std::runtime_error(oneLine(description)),
      reason_(oneLine(reason)),
      resourceExhausted_(resourceExhausted),
      errnum_(errnum) {}

// Delegates, then sets the flag, because the one-argument constructor has no way to take it.
PlatformError::PlatformError(const std::string& description, bool resourceExhausted)
    : PlatformError(description) {
  resourceExhausted_ = resourceExhausted;
}

PlatformError PlatformError::fromErrno(std::string_view operation,
                                       const std::filesystem::path& path, int errnum) {
  // Keeps errnum for callers and marks EMFILE or ENFILE as resource exhaustion.
  return PlatformError(operation, path, std::strerror(errnum), isOutOfDescriptors(errnum), errnum);
}

PlatformError PlatformError::outOfResources(const std::string& description) {
  return PlatformError(description, true);
}

PlatformError PlatformError::outOfResources(std::string_view operation,
                                            const std::filesystem::path& path,
                                            std::string_view reason) {
  // An errnum of 0 marks a failure that came from no errno.
  return PlatformError(operation, path, reason, true, 0);
}

// EMFILE is the process's descriptor limit, and ENFILE is the system-wide one.
bool isOutOfDescriptors(int errnum) { return errnum == EMFILE || errnum == ENFILE; }

std::string oneLine(std::string_view text) {
  std::string result = platform::repairUtf8(text);
  for (char& c : result) {
    const auto byte = static_cast<unsigned char>(c);
    // Newlines, tabs and DEL become spaces, so "a\nb" reads "a b" and a message stays on one line.
    if (byte < 0x20 || byte == 0x7f) c = ' ';
  }
  // What is left to escape drives terminals too: C1 controls, bidirectional overrides.
  return platform::escapedControlCharacters(result);
}

}  // namespace TamblorUpdater
