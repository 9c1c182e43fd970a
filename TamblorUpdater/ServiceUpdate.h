#pragma once

#include <sys/types.h>

#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "TamblorUpdater/Plan.h"
#include "platform/UpdateService.h"
#include "platform/UserFiles.h"

// The update of an application installed for all users, which the user who runs the
// updater may not change: the steps that need root are the update service's
// (tamblor-updated, platform/UpdateService.h), under the gates and with the texts of a
// user's run; the wait, the status, the ready signal, the relaunch and the removal of the
// image and the plan stay with the updater, as its user.
namespace TamblorUpdater {

// True when the application at the target is installed for all users (the bundle and its
// folder root's, writable by nobody else) and this process's user may not make names in
// its folder: only the service can update it.
bool needsUpdateService(const InstallPlan& plan, platform::UserFiles& as);

// The text of the service's failure message: the outcome's name (outcomeOf), a line
// break, and the one-line description (descriptionOf), so that the caller reports and
// names the failure as its own run would.
std::string serviceFailureText(const std::exception& failure, std::string_view appName);

// One conversation with the service; closing it (the object going away) before keep or
// restore stops the service's work: it removes what it staged and detaches the image,
// and after the swap the update stays installed, its backup left for the next run.
class ServiceUpdate {
 public:
  // Connects to the service and hands it the plan, the image (opened as the plan's user)
  // and the application's process while it runs. Raises installationFailed saying that
  // no service answers, naming its socket; the image's own errors as a user's run.
  ServiceUpdate(const InstallPlan& plan, std::string_view planBytes, pid_t application,
                platform::UserFiles& as, std::string_view appName);

  // Waits until the update is ready beside the installed application. Raises the
  // service's failure as an InstallerError with its description and outcome.
  void awaitPrepared();
  // Whether the service has gone away (a failure after which nothing is swapped in).
  bool ended() const;
  // The application has quit: the update is swapped in and validated.
  void swap();
  // After the relaunch: the backup goes, or the previous application comes back.
  void keep();
  void restore();

 private:
  // Sends the step and waits for the answer expected; raises the service's failure.
  void ask(platform::ServiceMessageKind step, platform::ServiceMessageKind answer);
  void expect(platform::ServiceMessageKind answer);

  std::optional<platform::ServiceConnection> connection_;
};

}  // namespace TamblorUpdater
