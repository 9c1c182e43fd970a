#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "TamblorUpdater/InstallationLock.h"
#include "TamblorUpdater/Plan.h"
#include "TamblorUpdater/UpdateObserver.h"
#include "platform/Process.h"
#include "platform/ReadOnlyFile.h"
#include "platform/UserFiles.h"

// The step of the staging pipeline (StagedUpdate.h) that makes the new application's copy
// beside the installed one. Everything before it (the checksum and installed-app gates)
// and after it (the staged gate, the swap) is the pipeline's, whatever the source.
namespace TamblorUpdater {

// Where the copy goes, reserved by the pipeline once the source is about to write it.
struct StagingPlace {
  // The hidden sibling of the installed application at which the copy is to be whole.
  std::filesystem::path staging;
  // The token shared by the staging name, the backup's and a handover folder's
  // (HiddenItems.h).
  std::string token;
  // The application's owner when this process has more privilege: the copy must be that
  // user's before it takes the staging name, made where that user cannot reach it until
  // then (platform/HandoverFolder.h, its name recorded first).
  std::optional<platform::ProcessUser> owner;
};

// What the pipeline lends a source while it makes the copy; none of it outlives makeCopy.
struct StagingContext {
  const InstallPlan& plan;
  // Held; a name the source makes beside the application is recorded in its record first
  // (recordHiddenItem).
  InstallationLock& lock;
  // The installed application, its folder resolved as the lock resolved it.
  const std::filesystem::path& target;
  // The plan's user: what the source reads of that user's, it reads as that user.
  platform::UserFiles& as;
  // Told the phases of the source's own work, and what it undoes when it goes.
  UpdateObserver* observer;
  // A stop request ends the work at the next phase with stoppedUpdate().
  std::stop_token stop;
  // The plan's download, opened once and passed its checksum.
  const platform::ReadOnlyFile& download;
  // Honours a pending stop request, then records the staging and backup names and
  // returns the place; from then on the pipeline removes whatever is at the staging
  // name when the update fails. Called once, right before the first write.
  std::function<StagingPlace()> reserve;
};

// A way of making the staging copy. The pipeline owns the source until the staged update
// goes away, after it has removed the staging copy: what the source holds for the update
// (an attached volume) is released then.
class StagingSource {
 public:
  virtual ~StagingSource() = default;

  // Makes a whole copy of the new application at the reserved place; the pipeline then
  // validates it with the staged gate. Raises InstallerError as the gates report what it
  // finds, or PlatformError. What it made at the staging name is the pipeline's to
  // remove; anything else it made (a handover folder) it removes itself.
  virtual void makeCopy(const StagingContext& context) = 0;
};

}  // namespace TamblorUpdater
