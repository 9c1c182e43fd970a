#include "TamblorUpdater/ServiceUpdate.h"

#include <chrono>
#include <string>

#include "TamblorUpdater/InstallerError.h"
#include "TamblorUpdater/PlanLocations.h"
#include "TamblorUpdater/TargetPolicy.h"
#include "platform/PlatformError.h"

namespace TamblorUpdater {

namespace {

using platform::ServiceMessageKind;

// Long enough for another update of the installation to end (the lock's five minutes)
// and for a large application to be copied; short enough that a service that hangs does
// not hold the user's application for ever.
constexpr auto kPreparationDeadline = std::chrono::minutes(30);
// The swap, its gate, and putting back or removing a backup.
constexpr auto kStepDeadline = std::chrono::minutes(10);

}  // namespace

bool needsUpdateService(const InstallPlan& plan, platform::UserFiles& as) {
  const std::optional<std::filesystem::path> target = installedLocation(plan.targetAppPath);
  return target && installedForAllUsers(*target) && !as.mayWriteIn(target->parent_path());
}

ServiceUpdate::ServiceUpdate(const InstallPlan& plan, std::string_view planBytes, pid_t application,
                             platform::UserFiles& as) {
  const std::filesystem::path imagePath = fileLocation(plan.dmgPath);
  if (!as.fileExists(imagePath)) throw InstallerError::invalidArguments();
  const platform::ReadOnlyFile image = as.openForReading(imagePath);
  const std::optional<platform::HeldProcess> app = platform::HeldProcess::open(application);
  const platform::ServiceSettings settings = platform::ServiceSettings::ofInstallation();
  try {
    connection_.emplace(platform::ServiceConnection::connect(settings.socket));
  } catch (const PlatformError& failure) {
    throw InstallerError::installationFailed(
        "Tamblor is installed for all users in " +
        installedLocation(plan.targetAppPath)
            .value_or(fileLocation(plan.targetAppPath))
            .parent_path()
            .string() +
        ", which only the update service may change, and it does not answer (" +
        std::string(failure.what()) + ").");
  }
  connection_->sendRequest(planBytes, image, app ? &*app : nullptr);
}

void ServiceUpdate::expect(ServiceMessageKind answer) {
  const auto deadline =
      answer == ServiceMessageKind::prepared ? kPreparationDeadline : kStepDeadline;
  const platform::ServiceMessage message =
      connection_->receive(std::chrono::duration_cast<std::chrono::milliseconds>(deadline));
  if (message.kind == ServiceMessageKind::failed) throw PlatformError(message.text);
  if (message.kind != answer) {
    throw PlatformError("The update service answered out of turn.");
  }
}

void ServiceUpdate::ask(ServiceMessageKind step, ServiceMessageKind answer) {
  connection_->send({.kind = step, .text = {}});
  expect(answer);
}

bool ServiceUpdate::ended() const { return connection_->closedByPeer(); }

void ServiceUpdate::awaitPrepared() { expect(ServiceMessageKind::prepared); }
void ServiceUpdate::swap() { ask(ServiceMessageKind::swap, ServiceMessageKind::installed); }
void ServiceUpdate::keep() { ask(ServiceMessageKind::keep, ServiceMessageKind::done); }
void ServiceUpdate::restore() { ask(ServiceMessageKind::restore, ServiceMessageKind::done); }

}  // namespace TamblorUpdater
