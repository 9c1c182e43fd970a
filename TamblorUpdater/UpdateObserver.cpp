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
  return "unknown";
}

}  // namespace TamblorUpdater
