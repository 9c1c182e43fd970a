#pragma once

#include <optional>
#include <string_view>

// How an update ended, as the status names it for programs ("outcome"): one stable name
// per kind of failure and one for success. Names are only ever added; a reader meets
// names newer than itself and must take them as an unknown failure.
namespace TamblorUpdater::formats {

enum class UpdateOutcome {
  updated,
  // The app did not quit within the plan's time.
  appStillRunning,
  // The image is not the one the plan's SHA-256 names.
  checksumMismatch,
  // The image could not be mounted or detached.
  invalidDiskImage,
  // No app bundle of the plan's identifier in the image.
  applicationNotFound,
  // A bundle (the installed one or the new one) whose code signature is missing, broken,
  // or does not chain to a trusted root.
  signatureRejected,
  // A bundle of another identifier, team, version or build than the plan names.
  identityMismatch,
  // A bundle that cannot be read as an app (its Info.plist, its signature's form).
  invalidApplication,
  // Paths of the plan that the updater does not act on.
  invalidArguments,
  // Another update of the same app held it for too long.
  anotherUpdateRunning,
  // Copying, swapping or validating the installed result failed.
  installationFailed,
  // The new version could not be started; the previous one was put back.
  relaunchFailed,
  // The new version did not confirm its start in time; the previous one was put back.
  startNotConfirmed,
  // The new version quit before it confirmed its start; the previous one was put back.
  quitBeforeConfirming,
  // Putting the previous version back failed; see the message for where it is.
  rollbackFailed,
  // The machine ran out of open files, processes, threads or memory.
  outOfResources,
  // Any other failure of the system: a file that could not be read or written, a tool
  // that could not be started.
  systemFailure,
  // The update's delta is damaged or does not fit the installed app; the full image
  // installs it.
  deltaNotApplied,
};

// The camel-case name the status carries.
std::string_view outcomeName(UpdateOutcome outcome);
// None for a name this build does not know.
std::optional<UpdateOutcome> outcomeNamed(std::string_view name);

}  // namespace TamblorUpdater::formats
