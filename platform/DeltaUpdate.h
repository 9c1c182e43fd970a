#pragma once

#include <filesystem>
#include <string>

#include "platform/PlatformError.h"
#include "platform/ReadOnlyFile.h"

// Updates that travel as a delta from the installed build to the new one.
namespace TamblorUpdater::platform {

// A delta that is damaged, or that does not fit the installed application: the full image
// is the way to that update. Its description is "The delta is damaged: " and the reason.
class DeltaError : public PlatformError {
 public:
  explicit DeltaError(const std::string& reason);

  // What is wrong with the delta, without the description's opening words.
  const std::string& detail() const noexcept { return detail_; }

 private:
  std::string detail_;
};

// Makes the new build as the item `name` of the open folder `folder` (shown as `display`)
// from the delta in `delta`, read from its start, and the installed application at
// `installed` (opened without following a link at its name; its items read below it
// without following any). The new build's signature is checked against the installed
// trust file before anything is made. The copy is this process's own, with the modes the
// copy tool gives; the caller validates it in full. Raises DeltaError when the delta is
// damaged, does not fit the installed application or carries a signature that does not
// verify; PlatformError when a file cannot be read or made. Nothing is left at the name
// after a failure.
void makeFromDelta(const ReadOnlyFile& delta, const std::filesystem::path& installed, int folder,
                   const std::string& name, const std::filesystem::path& display);
// The same, at the path `staging`, in its folder as the file system finds it now.
void makeFromDelta(const ReadOnlyFile& delta, const std::filesystem::path& installed,
                   const std::filesystem::path& staging);

}  // namespace TamblorUpdater::platform
