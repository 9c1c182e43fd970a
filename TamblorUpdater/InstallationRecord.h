#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "TamblorUpdater/InstallerError.h"
#include "platform/PlatformError.h"
#include "platform/RecordFile.h"

namespace TamblorUpdater {

// What the runs of one installation made beside it and have not removed yet, so that
// clean-up removes only what they made: a file beside the installed application, locked
// by the run that holds the installation. One entry a line, "KIND VALUE". An entry is
// written, and synced, before what it names is made, so that a run stopped at any point
// leaves nothing it made unrecorded.
//
// Whoever may write the application's folder may write this file too, so an entry is a
// claim, not a fact: each kind's user validates its values on every read and acts on
// nothing else. Lines that are not whole entries are skipped.
//
// Copies share the one open file and its lock, which go with the last of them: what a run
// made and undoes after its other holders are gone (the volume it attached) still finds
// the record, and the installation stays held until then.
class InstallationRecord {
 public:
  explicit InstallationRecord(platform::RecordFile file)
      : file_(std::make_shared<platform::RecordFile>(std::move(file))) {}

  // Adds an entry. Raises PlatformError when it cannot be written, and then what it
  // names must not be made.
  void add(std::string_view kind, std::string_view value);

  // The values recorded under the kind, each once, oldest first.
  std::vector<std::string> values(std::string_view kind) const;

  // Drops these values of the kind, and every line that is not a whole entry.
  void forget(std::string_view kind, const std::vector<std::string>& values);

  // Whether another run waits for the installation with an update of another slot (see
  // RecordFile::tryToMarkWaiting).
  bool othersWaiting(std::uint32_t exceptSlot) const { return file_->othersWaiting(exceptSlot); }

  const std::filesystem::path& path() const { return file_->path(); }

  // The file itself, for its locks.
  platform::RecordFile& file() const { return *file_; }

 private:
  std::shared_ptr<platform::RecordFile> file_;
};

// Runs a step on the record beside the application, which stands in for the
// replacement's own steps: what fails in it is reported as theirs
// (InstallerError::installationFailed with the reason), running out of resources apart.
template <typename Step>
decltype(auto) asReplacementStep(Step&& step) {
  try {
    return step();
  } catch (const PlatformError& failure) {
    if (failure.resourceExhausted()) throw;
    throw InstallerError::installationFailed(failure.what());
  }
}

}  // namespace TamblorUpdater
