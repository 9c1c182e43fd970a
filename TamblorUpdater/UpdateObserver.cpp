/*
 * Maps each update phase to two texts: the short name that observers such as the benchmark print,
 * and a phrase for failure reports. It also builds the out-of-resources failure that names the
 * activity it struck. observePhase calls raiseOutOfResourcesIn when a step's PlatformError reports
 * exhausted resources, so the phrase ends up in that message.
 */
#include "TamblorUpdater/UpdateObserver.h"

namespace TamblorUpdater {

std::string_view phaseName(UpdatePhase phase) {
  switch (phase) {
    case UpdatePhase::wait:
      return "wait";
    case UpdatePhase::checksum:
      return "checksum";
    case UpdatePhase::validateInstalled:
      return "validate_installed";
    case UpdatePhase::attach:
      return "attach";
    case UpdatePhase::find:
      return "find";
    case UpdatePhase::validateImage:
      return "validate_image";
    case UpdatePhase::copy:
      return "copy";
    case UpdatePhase::validateCopy:
      return "validate_copy";
    case UpdatePhase::recheck:
      return "recheck";
    case UpdatePhase::swap:
      return "swap";
    case UpdatePhase::validateSwapped:
      return "validate_swapped";
    case UpdatePhase::detach:
      return "detach";
    case UpdatePhase::status:
      return "status";
    case UpdatePhase::relaunch:
      return "relaunch";
    case UpdatePhase::cleanup:
      return "cleanup";
  }
  // Reached only for a value outside the enumerators, since every enumerator returns inside the
  // switch. With no default case, a compiler warning on unhandled enumerators can still flag a
  // phase added without a name.
  return "unknown";
}

std::string_view phaseActivity(UpdatePhase phase) {
  switch (phase) {
    case UpdatePhase::wait:
      return "waiting for the application to quit";
    case UpdatePhase::checksum:
      return "checking the image's checksum";
    case UpdatePhase::validateInstalled:
      return "validating the installed application";
    case UpdatePhase::attach:
      return "mounting the disk image";
    case UpdatePhase::find:
      return "looking for the new application in the disk image";
    case UpdatePhase::validateImage:
      return "validating the new application in the disk image";
    case UpdatePhase::copy:
      return "copying the new application";
    case UpdatePhase::validateCopy:
      return "validating the copy of the new application";
    case UpdatePhase::recheck:
      return "checking the installation again after the application quit";
    case UpdatePhase::swap:
      return "swapping in the new application";
    case UpdatePhase::validateSwapped:
      return "validating the installed update";
    case UpdatePhase::detach:
      return "detaching the disk image";
    case UpdatePhase::status:
      return "writing the status";
    case UpdatePhase::relaunch:
      return "relaunching the application";
    case UpdatePhase::cleanup:
      return "cleaning up";
  }
  // The fallback keeps the report a readable sentence: "Ran out of system resources while
  // updating: ...".
  return "updating";
}

void raiseOutOfResourcesWhile(std::string_view activity, const PlatformError& failure) {
  // Example: a copy step failing this way gives "Ran out of system resources while copying the new
  // application: " followed by the original error's message.
  throw PlatformError::outOfResources("Ran out of system resources while " + std::string(activity) +
                                      ": " + failure.what());
}

// Looks up the phase's phrase; the failure passed in is used only for its message.
void raiseOutOfResourcesIn(UpdatePhase phase, const PlatformError& failure) {
  raiseOutOfResourcesWhile(phaseActivity(phase), failure);
}

}  // namespace TamblorUpdater
