#include "TamblorUpdater/InstallerError.h"

#include <utility>

#include "platform/PlatformError.h"

namespace TamblorUpdater {

namespace {

std::string describe(InstallerError::Case errorCase, const std::string& message) {
  switch (errorCase) {
    case InstallerError::Case::invalidDiskImage:
      return "The update DMG is invalid: " + message;
    case InstallerError::Case::invalidApplication:
      return "The update application is invalid: " + message;
    case InstallerError::Case::installationFailed:
      return "The application could not be replaced: " + message;
    case InstallerError::Case::invalidArguments:
      return "The updater received invalid arguments.";
    case InstallerError::Case::parentStillRunning:
      return "Tamblor did not terminate in time.";
    case InstallerError::Case::checksumMismatch:
      return "The downloaded DMG no longer matches its verified SHA-256 checksum.";
    case InstallerError::Case::deltaNotApplied:
      return "The delta update could not be applied: " + message;
  }
  return {};
}

}  // namespace

InstallerError::InstallerError(Case errorCase, std::string message)
    : case_(errorCase), message_(std::move(message)), description_(describe(case_, message_)) {}

InstallerError InstallerError::invalidDiskImage(std::string message) {
  return {Case::invalidDiskImage, std::move(message)};
}
InstallerError InstallerError::invalidApplication(std::string message) {
  return {Case::invalidApplication, std::move(message)};
}
InstallerError InstallerError::installationFailed(std::string message) {
  return {Case::installationFailed, std::move(message)};
}
InstallerError InstallerError::invalidArguments() { return {Case::invalidArguments, {}}; }
InstallerError InstallerError::parentStillRunning() { return {Case::parentStillRunning, {}}; }
InstallerError InstallerError::checksumMismatch() { return {Case::checksumMismatch, {}}; }
InstallerError InstallerError::deltaNotApplied(std::string message) {
  return {Case::deltaNotApplied, std::move(message)};
}

std::string descriptionOf(const std::exception& failure) {
  if (const auto* installerError = dynamic_cast<const InstallerError*>(&failure)) {
    return installerError->errorDescription();
  }
  return oneLine(failure.what());
}

}  // namespace TamblorUpdater
