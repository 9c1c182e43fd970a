#pragma once

#include <exception>
#include <string>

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

  Case errorCase() const noexcept { return case_; }
  // The payload of the four cases that carry one; empty for the others.
  const std::string& message() const noexcept { return message_; }

  const std::string& errorDescription() const noexcept { return description_; }
  const char* what() const noexcept override { return description_.c_str(); }

 private:
  InstallerError(Case errorCase, std::string message);

  Case case_;
  std::string message_;
  std::string description_;
};

// The text a failure is reported with: an InstallerError's description, any other
// failure's own one-line description.
std::string descriptionOf(const std::exception& failure);

}  // namespace TamblorUpdater
