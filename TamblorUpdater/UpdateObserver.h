#pragma once

#include <string_view>
#include <type_traits>

#include "platform/PlatformError.h"

// The phases of an update run, for whoever watches them: the update benchmark times them.
namespace TamblorUpdater {

enum class UpdatePhase {
  wait,               // for the parent process to exit
  checksum,           // the image's SHA-256
  validateInstalled,  // identity and signature of the installed application
  attach,             // the image mounted
  find,               // the new application located in the volume
  validateImage,      // the new application validated where it lies
  copy,               // the new application copied to the staging name
  validateCopy,       // the copy validated
  recheck,            // after the application quit: the precondition and the installed
                      // application checked again, when it was prepared while it ran
  swap,               // the copy swapped in, the previous application kept as the backup
  validateSwapped,    // the installed result validated
  detach,             // the image detached
  status,             // the success status written
  relaunch,           // the application started again
  cleanup,            // the backup, the image and the plan removed
};

// A short name: "validate_installed".
std::string_view phaseName(UpdatePhase phase);

// What the run does in the phase, for reports: "validating the installed application".
std::string_view phaseActivity(UpdatePhase phase);

// A failure for want of open files, processes or threads, named with the activity or the
// phase it struck: "Ran out of system resources while ACTIVITY: " and the failure.
[[noreturn]] void raiseOutOfResourcesWhile(std::string_view activity, const PlatformError& failure);
[[noreturn]] void raiseOutOfResourcesIn(UpdatePhase phase, const PlatformError& failure);

// Told where each phase begins and ends, in the order the run reaches them. A phase that
// fails begins and does not end; phases the run never reaches are not reported. The calls
// must not throw: the detach is reported while a failure may be on its way out.
class UpdateObserver {
 public:
  virtual ~UpdateObserver() = default;
  virtual void phaseBegan(UpdatePhase phase) = 0;
  virtual void phaseEnded(UpdatePhase phase) = 0;
};

// Runs a phase's step, telling the observer, when there is one, where it begins and ends.
// A step that runs out of open files, processes or threads fails with the phase named.
template <typename Step>
auto observePhase(UpdateObserver* observer, UpdatePhase phase, Step&& step) {
  if (observer != nullptr) observer->phaseBegan(phase);
  try {
    if constexpr (std::is_void_v<std::invoke_result_t<Step&>>) {
      step();
      if (observer != nullptr) observer->phaseEnded(phase);
    } else {
      auto result = step();
      if (observer != nullptr) observer->phaseEnded(phase);
      return result;
    }
  } catch (const PlatformError& failure) {
    if (!failure.resourceExhausted()) throw;
    raiseOutOfResourcesIn(phase, failure);
  }
}

}  // namespace TamblorUpdater
