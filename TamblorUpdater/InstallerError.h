#pragma once

#include <exception>
#include <string>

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
  };

  static InstallerError invalidDiskImage(std::string message);
  static InstallerError invalidApplication(std::string message);
  static InstallerError installationFailed(std::string message);
  static InstallerError invalidArguments();
  static InstallerError parentStillRunning();
  static InstallerError checksumMismatch();

  Case errorCase() const noexcept { return case_; }
  // The payload of the three cases that carry one; empty for the others.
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

}  // namespace TamblorUpdater
