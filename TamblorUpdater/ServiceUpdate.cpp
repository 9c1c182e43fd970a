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

// The service's failure as the caller raises it; a name this build does not know is a
// failure of the system.
InstallerError relayedFailure(std::string_view text) {
  const auto lineBreak = text.find('\n');
  if (lineBreak == std::string_view::npos) {
    return InstallerError::relayed(oneLine(text), formats::UpdateOutcome::systemFailure);
  }
  return InstallerError::relayed(oneLine(text.substr(lineBreak + 1)),
                                 formats::outcomeNamed(text.substr(0, lineBreak))
                                     .value_or(formats::UpdateOutcome::systemFailure));
}

}  // namespace

std::string serviceFailureText(const std::exception& failure, std::string_view appName) {
  return std::string(formats::outcomeName(outcomeOf(failure))) + "\n" +
         descriptionOf(failure, appName);
}

bool needsUpdateService(const InstallPlan& plan, platform::UserFiles& as) {
  const std::optional<std::filesystem::path> target = installedLocation(plan.targetAppPath);
  return target && installedForAllUsers(*target) && !as.mayWriteIn(target->parent_path());
}

ServiceUpdate::ServiceUpdate(const InstallPlan& plan, std::string_view planBytes, pid_t application,
                             platform::UserFiles& as, std::string_view appName) {
  const std::filesystem::path imagePath = fileLocation(plan.dmgPath);
  if (!as.fileExists(imagePath)) throw InstallerError::invalidArguments();
  const platform::ReadOnlyFile image = as.openForReading(imagePath);
  const std::optional<platform::HeldProcess> app = platform::HeldProcess::open(application);
  const platform::ServiceSettings settings = platform::ServiceSettings::ofInstallation();
  try {
    connection_.emplace(platform::ServiceConnection::connect(settings.socket));
  } catch (const PlatformError& failure) {
    throw InstallerError::installationFailed(
        std::string(appName) + " is installed for all users in " +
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
  if (message.kind == ServiceMessageKind::failed) throw relayedFailure(message.text);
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
