/*
 * Builds each InstallerError from its case and payload. The constructor derives the user-facing
 * description (describe) and the default outcome (outcomeOf) once, so copies carry them unchanged,
 * and withOutcome and relayed overwrite fields only after that. The free descriptionOf and
 * outcomeOf turn any exception into the text and outcome the status reports: an InstallerError's
 * own, and for anything else one chosen by its type.
 */
#include "TamblorUpdater/InstallerError.h"

#include <new>
#include <utility>

#include "platform/PlatformError.h"

namespace TamblorUpdater {

namespace {

// The cases with a payload put their fixed sentence before the message verbatim; the others ignore
// message. Every enumerator returns inside the switch, so the last line is reached only for a
// value outside the enumerators.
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

// Each case maps to the outcome of the same name, except parentStillRunning, which maps to
// appStillRunning; a value outside the enumerators gives systemFailure.
formats::UpdateOutcome outcomeOf(InstallerError::Case errorCase) {
  switch (errorCase) {
    case InstallerError::Case::invalidDiskImage:
      return formats::UpdateOutcome::invalidDiskImage;
    case InstallerError::Case::invalidApplication:
      return formats::UpdateOutcome::invalidApplication;
    case InstallerError::Case::installationFailed:
      return formats::UpdateOutcome::installationFailed;
    case InstallerError::Case::invalidArguments:
      return formats::UpdateOutcome::invalidArguments;
    case InstallerError::Case::parentStillRunning:
      return formats::UpdateOutcome::appStillRunning;
    case InstallerError::Case::checksumMismatch:
      return formats::UpdateOutcome::checksumMismatch;
    case InstallerError::Case::deltaNotApplied:
      return formats::UpdateOutcome::deltaNotApplied;
  }
  return formats::UpdateOutcome::systemFailure;
}

}  // namespace

// Members initialise in declaration order (case_, message_, description_, outcome_), so describe
// reads message_ after the payload has been moved into it, not the moved-from parameter.
InstallerError::InstallerError(Case errorCase, std::string message)
    : case_(errorCase),
      message_(std::move(message)),
      description_(describe(case_, message_)),
      outcome_(outcomeOf(case_)) {}

// Works on a copy, so the original keeps its outcome; case, payload and description stay the same.
InstallerError InstallerError::withOutcome(formats::UpdateOutcome outcome) const {
  InstallerError named = *this;
  named.outcome_ = outcome;
  return named;
}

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

// The constructor's prefixed description is overwritten. relayed("Disk full.", o) describes itself
// as "Disk full.", not "The application could not be replaced: Disk full.". message_ copies the
// text before description_ takes it by move, so both hold it.
InstallerError InstallerError::relayed(std::string description, formats::UpdateOutcome outcome) {
  InstallerError relayed(Case::installationFailed, {});
  relayed.message_ = description;
  relayed.description_ = std::move(description);
  relayed.outcome_ = outcome;
  return relayed;
}

// parentStillRunning is the one description that names the application, so it is rebuilt with
// appName. For example, "Foo" gives "Foo did not terminate in time.". Any other exception's what()
// goes through oneLine.
std::string descriptionOf(const std::exception& failure, std::string_view appName) {
  if (const auto* installerError = dynamic_cast<const InstallerError*>(&failure)) {
    if (installerError->errorCase() == InstallerError::Case::parentStillRunning) {
      return std::string(appName) + " did not terminate in time.";
    }
    return installerError->errorDescription();
  }
  return oneLine(failure.what());
}

// The order matters. An InstallerError keeps its own outcome, even when raised for exhausted
// resources. Only a PlatformError that reports exhaustion, or std::bad_alloc, becomes
// outOfResources, and everything else is systemFailure.
formats::UpdateOutcome outcomeOf(const std::exception& failure) {
  if (const auto* installerError = dynamic_cast<const InstallerError*>(&failure)) {
    return installerError->outcome();
  }
  const auto* platformError = dynamic_cast<const PlatformError*>(&failure);
  if (platformError != nullptr && platformError->resourceExhausted()) {
    return formats::UpdateOutcome::outOfResources;
  }
  if (dynamic_cast<const std::bad_alloc*>(&failure) != nullptr) {
    return formats::UpdateOutcome::outOfResources;
  }
  return formats::UpdateOutcome::systemFailure;
}

}  // namespace TamblorUpdater
