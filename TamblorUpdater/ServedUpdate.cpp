/*
 * The service's side of one caller's update. serveUpdate checks the caller's groups and the
 * application's process owner, decodes the plan, and then walks the conversation: prepared, a swap
 * request, installed, keep or restore, done. The target policy runs against the caller's own file
 * access before the lock, again once it is held, and again before the swap. Every failure becomes
 * a failed message to the caller rather than leaving the function. runUpdateService serves each
 * connection from the activated listener until it is idle.
 */
#include "TamblorUpdater/ServedUpdate.h"

#include <chrono>
#include <optional>
#include <string>

#include "TamblorUpdater/ApplicationName.h"
#include "TamblorUpdater/Installation.h"
#include "TamblorUpdater/InstallerError.h"
#include "TamblorUpdater/Plan.h"
#include "TamblorUpdater/ScopeGuard.h"
#include "TamblorUpdater/ServiceUpdate.h"
#include "platform/System.h"
#include "platform/UserFiles.h"
#include "platform/Users.h"

namespace TamblorUpdater {

namespace {

using platform::ServiceMessageKind;

// A caller that connected has its request ready.
constexpr auto kRequestDeadline = std::chrono::seconds(10);
// The caller's wait for its application to quit, the relaunch and the confirmation.
constexpr auto kCallerDeadline = std::chrono::minutes(30);

std::string userText(uid_t user) { return "user " + std::to_string(user); }

// Only what the caller could not update alone, and nothing older than what is there.
void requireServedTarget(const InstallPlan& plan, const platform::ProcessUser& caller,
                         platform::UserFiles& callerFiles) {
  // The service acts only when the target is installed for all users and the caller may not make
  // names in its folder; anything the caller could change alone is refused.
  if (!needsUpdateService(plan, callerFiles)) {
    throw InstallerError::installationFailed(
        fileLocation(plan.targetAppPath).string() + " is not an app installed for all users that " +
        userText(caller.user) + " may not change; the update service updates no other.");
  }
  requireTargetOpenTo(plan, caller, callerFiles);
}

// The caller's next step; none when the caller went away or said something else.
std::optional<ServiceMessageKind> nextStep(platform::ServiceConnection& connection) {
  // The receive waits up to kCallerDeadline, 30 minutes or 1,800,000 ms. A timeout, a closed
  // connection or any other receive failure yields nullopt, which serveUpdate treats as the caller
  // having gone.
  try {
    return connection
        .receive(std::chrono::duration_cast<std::chrono::milliseconds>(kCallerDeadline))
        .kind;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

void serveUpdate(platform::ServiceConnection& connection,
                 const platform::ServiceSettings& settings) noexcept {
  // Until the plan names the application.
  std::string appName(kDefaultAppName);
  try {
    const platform::ServiceCaller caller = connection.caller();
    if (!platform::callerAllowed(caller, settings.groups)) {
      throw InstallerError::installationFailed(
          userText(caller.user) + " is in none of the groups that may ask the update service (" +
          platform::ServiceSettings::location().string() + ").");
    }
    platform::ServiceRequest request = connection.receiveRequest(kRequestDeadline);
    if (request.application) {
      const std::optional<uid_t> owner = request.application->user();
      // An owner that cannot be read (nullopt) is let through; only a known, different user is
      // refused.
      if (owner && *owner != caller.user) {
        throw InstallerError::installationFailed("the application's process is not of " +
                                                 userText(caller.user) +
                                                 ", who asked for the update.");
      }
    }
    const InstallPlan plan =
        decodeInstallPlan(request.planBytes, "the install plan of " + userText(caller.user));
    const platform::ProcessUser user = platform::userWithPrimaryGroup(caller.user, caller.group);
    // Whatever the plan's paths lead to is reached as the caller.
    platform::UserFiles callerFiles(user);
    appName = applicationName(plan, callerFiles);
    // The check runs before the lock and again once the lock is held, since the target may change
    // while this run waits for the lock.
    requireServedTarget(plan, user, callerFiles);
    InstallationLock lock = lockInstallation(plan, checksumOfImage(plan, *request.image));
    requireServedTarget(plan, user, callerFiles);
    std::optional<StagedUpdate> staged =
        prepare(plan, lock, callerFiles, std::move(*request.image));
    connection.send({.kind = ServiceMessageKind::prepared, .text = {}});

    // Any other answer, or none, returns here. staged then goes away, removing the staging copy
    // and detaching the image.
    if (nextStep(connection) != ServiceMessageKind::swap) return;
    if (request.application && !request.application->exited()) {
      throw InstallerError::parentStillRunning();
    }
    recheck(*staged, plan);
    // This is the last policy check before commit replaces the installed application.
    requireServedTarget(plan, user, callerFiles);
    const std::filesystem::path backup = commit(*staged, plan, lock);
    // What the staging held, the attached image among it, is released before the caller hears
    // installed.
    staged.reset();
    connection.send({.kind = ServiceMessageKind::installed, .text = {}});

    const std::optional<ServiceMessageKind> verdict = nextStep(connection);
    if (verdict == ServiceMessageKind::restore) {
      rollback(lock, backup);
    } else if (verdict == ServiceMessageKind::keep) {
      recordCarriedOut(plan, lock);
      // If the backup cannot be removed it stays behind; the keep is still reported done.
      ignoringFailure([&] { removeFromFolder(lock, backup); });
      removeLeftovers(lock);
    } else {
      // No verdict leaves the update installed and its backup for a later run.
      return;
    }
    connection.send({.kind = ServiceMessageKind::done, .text = {}});
  } catch (const std::exception& failure) {
    // Sending may fail too when the caller is gone; that failure is dropped so that nothing leaves
    // this noexcept function.
    ignoringFailure([&] {
      connection.send(
          {.kind = ServiceMessageKind::failed, .text = serviceFailureText(failure, appName)});
    });
  } catch (...) {
    ignoringFailure([&] {
      connection.send(
          {.kind = ServiceMessageKind::failed, .text = "An unexpected failure ended the update."});
    });
  }
}

int runUpdateService() noexcept {
  try {
    platform::ServiceListener listener = platform::ServiceListener::fromActivation();
    const platform::ServiceSettings settings = platform::ServiceSettings::ofInstallation();
    listener.serveEach(kServiceIdleTime, [&](platform::ServiceConnection& connection) {
      serveUpdate(connection, settings);
    });
    return 0;
  } catch (const std::exception& failure) {
    platform::writeToStandardError("tamblor-updated: " + descriptionOf(failure) + "\n");
  } catch (...) {
    platform::writeToStandardError("tamblor-updated: an unexpected failure\n");
  }
  // Reached only when a failure was caught.
  return 1;
}

}  // namespace TamblorUpdater
