#pragma once

#include <exception>
#include <string>
#include <string_view>

#include "formats/UpdateOutcome.h"

namespace TamblorUpdater {

// The updater's one error type: every failure it detects itself. Its description is
// the text of every failure message the user sees.
class InstallerError : public std::exception {
 public:
  enum class Case {
    invalidDiskImage,
    invalidApplication,
    installationFailed,
    invalidArguments,
    parentStillRunning,
    checksumMismatch,
    deltaNotApplied,
  };

  static InstallerError invalidDiskImage(std::string message);
  static InstallerError invalidApplication(std::string message);
  static InstallerError installationFailed(std::string message);
  static InstallerError invalidArguments();
  static InstallerError parentStillRunning();
  static InstallerError checksumMismatch();
  // The update's delta is damaged or does not fit the installed application: the full
  // image is the way to this update.
  static InstallerError deltaNotApplied(std::string message);
  // A failure that another process (the update service) described and named: its
  // description as given.
  static InstallerError relayed(std::string description, formats::UpdateOutcome outcome);

  Case errorCase() const noexcept { return case_; }
  // The payload of the four cases that carry one; empty for the others.
  const std::string& message() const noexcept { return message_; }

  const std::string& errorDescription() const noexcept { return description_; }

  // The outcome the status names for programs: by default the case's own, finer where
  // the raiser said (withOutcome).
  formats::UpdateOutcome outcome() const noexcept { return outcome_; }
  // The same failure, the same description, named as the outcome given.
  InstallerError withOutcome(formats::UpdateOutcome outcome) const;
  const char* what() const noexcept override { return description_.c_str(); }

 private:
  InstallerError(Case errorCase, std::string message);

  Case case_;
  std::string message_;
  std::string description_;
  formats::UpdateOutcome outcome_;
};

// The text a failure is reported with: an InstallerError's description, the application
// named appName in the one fixed sentence that names it; any other failure's own one-line
// description.
std::string descriptionOf(const std::exception& failure, std::string_view appName = "Tamblor");

// The outcome a failure is named by in the status: an InstallerError's own; running out
// of resources (a PlatformError that says so, or memory); else a failure of the system.
formats::UpdateOutcome outcomeOf(const std::exception& failure);

}  // namespace TamblorUpdater
