#include "TamblorUpdater/Driver.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

#include "TamblorUpdater/ApplicationName.h"
#include "TamblorUpdater/Confirmation.h"
#include "TamblorUpdater/DiskImages.h"
#include "TamblorUpdater/Installation.h"
#include "TamblorUpdater/InstallerError.h"
#include "TamblorUpdater/ParentWait.h"
#include "TamblorUpdater/Plan.h"
#include "TamblorUpdater/Preparation.h"
#include "TamblorUpdater/ScopeGuard.h"
#include "TamblorUpdater/ServiceUpdate.h"
#include "TamblorUpdater/ToolDeadlines.h"
#include "formats/CommandLine.h"
#include "formats/PlanFormat.h"
#include "formats/UpdateOutcome.h"
#include "platform/FileManager.h"
#include "platform/PlatformError.h"
#include "platform/System.h"
#include "platform/UserFiles.h"
#include "platform/Users.h"

namespace TamblorUpdater {

namespace {

constexpr std::string_view kReportPrefix = "TamblorUpdater: ";
constexpr std::int32_t kLowestParentPID = 2;

// The command line that the application's client gives. Words it does not know are
// ignored, so that nothing a newer client adds makes an older updater refuse it.
const formats::Program kCommandLine{
    .name = "TamblorUpdater",
    .purpose =
        "Installs the update that the plan describes once the app with process id PID has "
        "quit, relaunches the app and writes the status the plan names.",
    .commands = {{.options = {{.name = "--plan",
                               .value = "PLAN.json",
                               .required = true,
                               .help = "the install plan the app wrote"},
                              {.name = "--parent-pid",
                               .value = "PID",
                               .required = true,
                               .help = "the app's process; the update starts once it has quit"}}}},
    .epilogue =
        "Exits 0 once the new version is installed, 1 with one line on standard error "
        "otherwise. See TamblorUpdater(1).",
    .firstOccurrenceCounts = true,
};

// An optional single sign, then one or more ASCII digits, within the signed 32-bit range.
std::optional<std::int32_t> parseSigned32(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  const std::int64_t limit = negative ? std::int64_t{1} << 31 : (std::int64_t{1} << 31) - 1;
  std::int64_t magnitude = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    magnitude = magnitude * 10 + (c - '0');
    if (magnitude > limit) return std::nullopt;
  }
  return static_cast<std::int32_t>(negative ? -magnitude : magnitude);
}

// Whom the run acts for: the user of the parent process, as seen before the wait. When
// that is root or nobody (the parent is gone already, its identifier perhaps taken by
// another process since), the owner of the plan file, but only where the system vouches
// for owners: on a volume mounted from a disk image or through FUSE, whoever made it
// chose them, root included. Root only when both say root.
platform::ProcessUser actingUserOf(const std::optional<platform::ProcessUser>& parent,
                                   const std::filesystem::path& planPath) {
  if (parent && parent->user != 0) return *parent;
  const platform::FileOwner owner = platform::ownerOfFile(planPath);
  if (!owner.vouchedFor) {
    throw InstallerError::installationFailed(
        "a run as root that no running app of a user started takes the plan's owner for "
        "its user, and " +
        planPath.string() +
        " is on a volume mounted from a disk image or through FUSE, where files may name any "
        "owner.");
  }
  return owner.user;
}

// A run as root carries out only a plan of the user it acts for, or of root's: a plan of
// somebody else's, read as the user whose app is named, would make that user's files do
// what the plan's author chose. The owner counts only where the system vouches for it.
void requirePlanOf(uid_t actingUser, const platform::ReadOnlyFile& plan) {
  const platform::FileOwner owner = platform::ownerOfFile(plan);
  if (owner.vouchedFor && (owner.user.user == actingUser || owner.user.user == 0)) return;
  throw InstallerError::installationFailed(
      "the install plan " + plan.path().string() + " is not a plan of user " +
      std::to_string(actingUser) +
      ", whose app started the update, nor of root, and a run as root carries out no other.");
}

// The user the run lends nothing to, with the environment of that user's session (the
// parent's, when it is that user's): none when this process has no more privilege.
std::optional<LaunchUser> lessPrivileged(const platform::ProcessUser& user,
                                         const std::optional<platform::ProcessUser>& parent,
                                         pid_t parentPID) {
  if (!platform::hasMorePrivilegeThan(user.user)) return std::nullopt;
  const std::vector<std::string> session = parent && parent->user == user.user
                                               ? platform::sessionVariablesOf(parentPID)
                                               : std::vector<std::string>{};
  return LaunchUser{.user = user, .environment = platform::environmentFor(user, session)};
}

void removeQuietly(const std::filesystem::path& path, platform::UserFiles& as) noexcept {
  ignoringFailure([&] { as.removeItem(path); });
}

// The run's user and what is done as that user.
struct RunUser {
  // The user to launch the application as, when the run has more privilege than that user.
  std::optional<LaunchUser> launchAs;
  uid_t id = 0;
  std::unique_ptr<platform::UserFiles> files;
  // False while the target is not known to be one the run may touch.
  bool mayLaunch = true;
};

std::string successMessage(const InstallPlan& plan, std::string_view appName) {
  return std::string(appName) + " was updated successfully to version " + plan.expectedVersion +
         " (build " + plan.expectedBuild + ").";
}

bool relaunches(const InstallPlan& plan) { return plan.relaunch.value_or(true); }

// How the run ended when it did not fail.
enum class RunOutcome { installed, gaveWay };

// How long the application is given to quit: the plan's time, else the deadline.
WaitClock::duration parentExitTimeout(const InstallPlan& plan) {
  return plan.parentExitTimeout ? std::chrono::duration_cast<WaitClock::duration>(
                                      std::chrono::duration<double>(*plan.parentExitTimeout))
                                : WaitClock::duration(toolDeadlines().parentExit);
}

// Whether the application has written another plan where this one was: a newer update
// that it is about to start, or has started. Read as the plan's user.
bool planReplaced(const Arguments& arguments, std::string_view planBytes,
                  platform::UserFiles& as) noexcept {
  try {
    return as.readFile(arguments.planPath, kPlanSizeLimit) != planBytes;
  } catch (...) {
    // Gone or unreadable: removed, not replaced.
    return false;
  }
}

// Waits for the parent to exit and prepares the update: while the parent still runs,
// beside the wait, a failure found meanwhile held until the parent has gone, as if
// found then, and what the parent could have changed meanwhile checked again. None when
// a newer update of the installation came while the parent still ran (another run
// waits for the installation, or the plan was replaced): this one gives way.
std::optional<PreparedUpdate> waitAndPrepare(const InstallPlan& plan, std::string_view planBytes,
                                             const Arguments& arguments, platform::UserFiles& files,
                                             UpdateObserver* observer,
                                             const std::function<void()>& onceLocked) {
  const WaitClock::duration timeout = parentExitTimeout(plan);
  std::optional<Preparation> preparation;
  try {
    if (platform::processExists(arguments.parentPID)) {
      preparation.emplace(plan, files, observer, onceLocked);
    }
  } catch (const std::system_error&) {
    // No thread to prepare on: everything after the wait, as when the parent is gone.
  }
  if (!preparation) {
    observePhase(observer, UpdatePhase::wait,
                 [&] { waitForProcessToExit(arguments.parentPID, timeout, {}); });
    PreparedUpdate prepared;
    InstallationLock& lock =
        prepared.lock.emplace(lockInstallation(plan, checksumOfImage(plan, files)));
    onceLocked();
    if (!carriedOutEarlier(plan, lock, files)) {
      prepared.staged.emplace(prepare(plan, lock, files, observer));
    }
    return prepared;
  }
  const auto newerUpdate = [&] {
    return preparation->anotherUpdateWaits() || planReplaced(arguments, planBytes, files);
  };
  const bool exited = observePhase(observer, UpdatePhase::wait, [&] {
    return waitForProcessToExit(arguments.parentPID, timeout, newerUpdate);
  });
  // An application that writes a newer plan and quits at once may be gone before the
  // newer run shows: its plan is what tells.
  if (!exited || planReplaced(arguments, planBytes, files)) return std::nullopt;
  PreparedUpdate prepared = preparation->take();
  if (prepared.staged) recheck(*prepared.staged, plan);
  return prepared;
}

// The status of an installed update, the same whichever process did the installing.
void writeSuccessStatus(const InstallPlan& plan, std::string_view appName,
                        platform::UserFiles& files, UpdateObserver* observer) {
  observePhase(observer, UpdatePhase::status, [&] {
    writeStatus({.succeeded = true,
                 .message = successMessage(plan, appName),
                 .version = plan.expectedVersion,
                 .outcome = std::string(formats::outcomeName(formats::UpdateOutcome::updated))},
                plan.statusPath, files);
  });
}

// The update of an application installed for all users that this process's user may not
// change: the root-only steps are the service's, the rest as in runUpdate.
RunOutcome runThroughService(const InstallPlan& plan, std::string_view planBytes,
                             const Arguments& arguments, RunUser& user, std::string_view appName,
                             UpdateObserver* observer) {
  platform::UserFiles& files = *user.files;
  std::optional<ConfirmationFolder> confirmationFolder;
  if (plan.confirmationTimeout) confirmationFolder.emplace(plan, files, user.id, appName);
  ServiceUpdate service(plan, planBytes, arguments.parentPID, files, appName);
  try {
    service.awaitPrepared();
  } catch (...) {
    // Held until the application has quit, as a run of the user's own holds it: the
    // status and the relaunch come after the quit, and never beside a running instance.
    observePhase(observer, UpdatePhase::wait,
                 [&] { waitForProcessToExit(arguments.parentPID, parentExitTimeout(plan), {}); });
    throw;
  }
  {
    const ReadySignal ready(plan, files);
    const WaitClock::duration timeout = parentExitTimeout(plan);
    observePhase(observer, UpdatePhase::wait, [&] {
      if (!waitForProcessToExit(arguments.parentPID, timeout, [&] { return service.ended(); })) {
        throw InstallerError::installationFailed(
            "the update service ended before the update was installed.");
      }
    });
  }
  service.swap();
  writeSuccessStatus(plan, appName, files, observer);
  if (relaunches(plan)) {
    if (plan.confirmationTimeout) clearConfirmation(plan, files);
    bool restored = false;
    const auto restore = [&] {
      restored = true;
      service.restore();
    };
    try {
      std::optional<pid_t> launched;
      try {
        launched = observePhase(observer, UpdatePhase::relaunch, [&] {
          return launchApplication(fileLocation(plan.targetAppPath));
        });
      } catch (const InstallerError& failure) {
        throw failure.withOutcome(formats::UpdateOutcome::relaunchFailed);
      }
      if (plan.confirmationTimeout) {
        // Used once, however the wait ends: one made too late would otherwise stay.
        const ScopeGuard used([&] { clearConfirmation(plan, files); });
        requireConfirmedStart(
            plan, restore, *confirmationFolder,
            launched ? std::optional(LaunchedInstance{*launched, files}) : std::nullopt);
      }
    } catch (...) {
      // A failing restore replaces the launch failure.
      if (!restored) restore();
      throw;
    }
  }
  service.keep();
  observePhase(observer, UpdatePhase::cleanup, [&] {
    removeQuietly(fileLocation(plan.dmgPath), files);
    removeQuietly(arguments.planPath, files);
  });
  return RunOutcome::installed;
}

// Everything after the plan is loaded, up to the end of a run that did not fail.
RunOutcome runUpdate(const InstallPlan& plan, std::string_view planBytes,
                     const Arguments& arguments, RunUser& user, std::string_view appName,
                     UpdateObserver* observer) {
  platform::UserFiles& files = *user.files;
  // Another user's application, or an older build, is not for root to put in place, nor
  // to launch after the refusal. Checked when the run starts, again once it holds the
  // installation (another update may have installed a newer build meanwhile), and right
  // before the swap.
  const auto requireOpenTarget = [&] {
    if (!user.launchAs) return;
    user.mayLaunch = false;
    requireTargetOpenTo(plan, user.launchAs->user, files);
    user.mayLaunch = true;
  };
  requireOpenTarget();
  if (!user.launchAs && platform::userOfThisProcess() != 0 && needsUpdateService(plan, files)) {
    return runThroughService(plan, planBytes, arguments, user, appName, observer);
  }
  // Where nobody else could be kept from taking its name, the confirmation could never
  // count: refused before anything changes.
  std::optional<ConfirmationFolder> confirmationFolder;
  if (plan.confirmationTimeout) confirmationFolder.emplace(plan, files, user.id, appName);
  std::optional<PreparedUpdate> prepared =
      waitAndPrepare(plan, planBytes, arguments, files, observer, requireOpenTarget);
  if (!prepared) return RunOutcome::gaveWay;
  // The same plan started again, carried out by the run this one waited for: that run
  // wrote its status and relaunched the application, and this one leaves both alone.
  if (!prepared->staged) return RunOutcome::installed;
  InstallationLock& lock = *prepared->lock;
  // The application has quit: nothing is to offer a restart any more.
  prepared->ready.reset();
  requireOpenTarget();
  const std::filesystem::path backup = commit(*prepared->staged, plan, lock);
  writeSuccessStatus(plan, appName, files, observer);

  const std::filesystem::path& target = lock.target;
  std::optional<pid_t> launched;
  if (relaunches(plan)) {
    if (plan.confirmationTimeout) clearConfirmation(plan, files);
    try {
      launched = observePhase(observer, UpdatePhase::relaunch,
                              [&] { return launchApplication(target, user.launchAs); });
    } catch (const InstallerError& failure) {
      // A failing rollback replaces the launch failure.
      rollback(lock, backup);
      throw failure.withOutcome(formats::UpdateOutcome::relaunchFailed);
    } catch (...) {
      rollback(lock, backup);
      throw;
    }
  }
  // Detached once the application runs again, out of the downtime.
  prepared->staged.reset();
  if (plan.confirmationTimeout) {
    // Used once, however the wait ends: one made too late would otherwise stay.
    const ScopeGuard used([&] { clearConfirmation(plan, files); });
    // Until the new application vouches for itself, the backup is the way back.
    requireConfirmedStart(
        plan, lock, backup, *confirmationFolder,
        launched ? std::optional(LaunchedInstance{*launched, files}) : std::nullopt);
  }

  recordCarriedOut(plan, lock);
  // The backup sits beside the installed application, removed as its owner; the image and
  // the plan are the user's. Leftovers after a successful update are harmless.
  observePhase(observer, UpdatePhase::cleanup, [&] {
    ignoringFailure([&] { removeFromFolder(lock, backup); });
    // With the new application installed and relaunched, what stopped runs of this
    // installation left beside it is nobody's only copy any more.
    removeLeftovers(lock);
    removeQuietly(downloadLocation(plan), files);
    removeQuietly(arguments.planPath, files);
  });
  return RunOutcome::installed;
}

// Brings the application back after any failure once the plan is known.
void runFailureSteps(const InstallPlan& plan, RunUser& user, const std::string& description,
                     formats::UpdateOutcome outcome, std::string_view appName,
                     std::optional<pid_t> parent) noexcept {
  writeStatus({.succeeded = false,
               .message = std::string(appName) + " update failed: " + description,
               .version = plan.expectedVersion,
               .outcome = std::string(formats::outcomeName(outcome))},
              plan.statusPath, *user.files);
  // The user quit on purpose, or the target is not the run's: the application comes back
  // only by the user's hand.
  if (!relaunches(plan) || !user.mayLaunch) return;
  // It never went away, or the run failed before it quit: a second instance would run
  // beside it.
  if (plan.formatVersion >= formats::kSingleInstanceFormatVersion &&
      (outcome == formats::UpdateOutcome::appStillRunning ||
       (parent && platform::processExists(*parent)))) {
    return;
  }
  try {
    launchApplication(std::filesystem::path(plan.targetAppPath), user.launchAs);
  } catch (...) {
    // Nothing more can be done; the failure being reported stands.
  }
}

// One line on standard error, written unbuffered in one piece.
void writeReport(const std::string& description) noexcept {
  std::string line;
  line.reserve(kReportPrefix.size() + description.size() + 1);
  line.append(kReportPrefix).append(description).push_back('\n');
  platform::writeToStandardError(line);
}

// For "--help" or "--version" alone, the usage or the version; anything else is for
// parseArguments.
std::optional<std::string> helpOrVersion(std::span<const std::string> commandLine) {
  formats::CommandRequest request = formats::CommandRequest::run;
  try {
    request =
        formats::parseCommandLine(kCommandLine, commandLine.subspan(commandLine.empty() ? 0 : 1))
            .request;
  } catch (const formats::UsageError&) {
    return std::nullopt;
  }
  if (request == formats::CommandRequest::help) return formats::helpText(kCommandLine);
  if (request == formats::CommandRequest::version) return formats::versionText(kCommandLine.name);
  return std::nullopt;
}

}  // namespace

Arguments parseArguments(std::span<const std::string> arguments) {
  std::optional<formats::CommandArguments> options;
  try {
    // Searched from the program's own path on, as the callers' grammar always has been.
    options = formats::parseCommandLine(kCommandLine, arguments).arguments;
  } catch (const formats::UsageError&) {
    // The one sentence the callers of this command line know.
  }
  // Asked for help, or for the version: no run.
  if (!options) throw InstallerError::invalidArguments();
  const auto planPath = options->value("--plan");
  const auto pidText = options->value("--parent-pid");
  const auto pid = parseSigned32(*pidText);
  if (!pid || *pid < kLowestParentPID) throw InstallerError::invalidArguments();
  return Arguments{.planPath = std::filesystem::path(*planPath), .parentPID = *pid};
}

void main(int argc, char** argv, UpdateObserver* observer) {
  std::optional<InstallPlan> plan;
  RunUser user;
  std::string description;
  formats::UpdateOutcome outcome = formats::UpdateOutcome::systemFailure;
  std::string appName(kDefaultAppName);
  std::optional<pid_t> parentPID;
  try {
    const std::vector<std::string> commandLine(argv, argv + argc);
    if (const auto answer = helpOrVersion(commandLine)) {
      std::exit(platform::writeToStandardOutput(*answer) ? EXIT_SUCCESS : EXIT_FAILURE);
    }
    const Arguments arguments = parseArguments(commandLine);
    parentPID = arguments.parentPID;
    // Before the wait: once the parent is gone, its identifier may name another process.
    const auto parent = platform::userOfProcess(arguments.parentPID);
    // Everything the plan's paths drive is done as its user, from the plan itself on.
    std::string planBytes;
    try {
      if (platform::userOfThisProcess() == 0) {
        user.launchAs =
            lessPrivileged(actingUserOf(parent, arguments.planPath), parent, arguments.parentPID);
      }
      user.id = user.launchAs ? user.launchAs->user.user : platform::userOfThisProcess();
      user.files = std::make_unique<platform::UserFiles>(
          user.launchAs ? std::optional(user.launchAs->user) : std::nullopt);
      platform::ReadOnlyFile planFile = user.files->openForReading(arguments.planPath);
      if (platform::userOfThisProcess() == 0) requirePlanOf(user.id, planFile);
      planBytes = planFile.readRest(kPlanSizeLimit);
    } catch (const PlatformError& failure) {
      if (failure.resourceExhausted()) raiseOutOfResourcesWhile("reading the plan", failure);
      throw;
    }
    plan = decodeInstallPlan(planBytes, arguments.planPath);
    appName = applicationName(*plan, *user.files);
    if (runUpdate(*plan, planBytes, arguments, user, appName, observer) == RunOutcome::installed) {
      std::exit(EXIT_SUCCESS);
    }
    // Nothing was changed, and the newer update reports for both.
    writeReport("A newer update of " + appName + " was started; this one gave way to it.");
    std::exit(EXIT_FAILURE);
  } catch (const std::exception& failure) {
    description = descriptionOf(failure, appName);
    outcome = outcomeOf(failure);
  } catch (...) {
    description = "An unexpected failure ended the update.";
  }
  if (plan) runFailureSteps(*plan, user, description, outcome, appName, parentPID);
  writeReport(description);
  std::exit(EXIT_FAILURE);
}

}  // namespace TamblorUpdater
