#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

namespace TamblorUpdater {

// A failure reported by the operating system or a system library: an unreadable file,
// undecodable JSON, a tool that cannot be started, an unparsable property list. Its
// description (what()) is one line naming the operation, the path and the reason; the
// errno the system gave travels with it, so that callers tell "no such file" from "no
// space" without reading text.
class PlatformError : public std::runtime_error {
 public:
  explicit PlatformError(const std::string& description);
  PlatformError(std::string_view operation, const std::filesystem::path& path,
                std::string_view reason);
  // A failure described whole elsewhere (by a kind of failure of its own, or in another
  // process): the description, the reason alone, the errno (0 when the failure was not
  // the system's) and whether it was a resource exhaustion.
  PlatformError(const std::string& description, std::string_view reason, int errnum,
                bool resourceExhausted);

  // The reason is strerror(errnum). Too many open files (EMFILE, ENFILE) is a resource
  // exhaustion.
  static PlatformError fromErrno(std::string_view operation, const std::filesystem::path& path,
                                 int errnum);

  // The system ran out of something (open files, processes or threads) that the operation
  // needed: a failure that says nothing of what was being checked or copied.
  static PlatformError outOfResources(const std::string& description);
  static PlatformError outOfResources(std::string_view operation, const std::filesystem::path& path,
                                      std::string_view reason);

  bool resourceExhausted() const noexcept { return resourceExhausted_; }

  // The errno the system gave; 0 when the failure was not the system's.
  int errnum() const noexcept { return errnum_; }

  // The system's reason alone, without the operation and the path; the whole description
  // when it was given as one.
  const std::string& reason() const noexcept { return reason_; }

 protected:
  PlatformError(const std::string& description, bool resourceExhausted);

 private:
  PlatformError(std::string_view operation, const std::filesystem::path& path,
                std::string_view reason, bool resourceExhausted, int errnum);

  std::string reason_;
  bool resourceExhausted_ = false;
  int errnum_ = 0;
};

// Whether the errno means that the process or the system has no descriptor left.
bool isOutOfDescriptors(int errnum);

// Makes a text safe to show on one line: invalid UTF-8 becomes U+FFFD, C0 control
// characters (line breaks included) and DEL become blanks, and the other controls that
// escapedControlCharacters names (C1, U+2028, U+2029, bidirectional) become its escapes.
std::string oneLine(std::string_view text);

}  // namespace TamblorUpdater
