#include "TamblorUpdater/Driver.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

#include "TamblorUpdater/Confirmation.h"
#include "TamblorUpdater/DiskImages.h"
#include "TamblorUpdater/Installation.h"
#include "TamblorUpdater/InstallerError.h"
#include "TamblorUpdater/ParentWait.h"
#include "TamblorUpdater/Plan.h"
#include "TamblorUpdater/Preparation.h"
#include "TamblorUpdater/ScopeGuard.h"
#include "platform/ActingUser.h"
#include "platform/FileManager.h"
#include "platform/PlatformError.h"
#include "platform/System.h"
#include "platform/Users.h"

namespace TamblorUpdater {

namespace {

constexpr std::string_view kReportPrefix = "TamblorUpdater: ";
constexpr std::int32_t kLowestParentPID = 2;
constexpr std::string_view kGaveWayDescription =
    "A newer update of Tamblor was started; this one gave way to it.";

// The value right after the first occurrence of the option.
std::optional<std::string> optionValue(std::span<const std::string> arguments,
                                       std::string_view option) {
  const auto found = std::find(arguments.begin(), arguments.end(), option);
  if (found == arguments.end() || std::next(found) == arguments.end()) return std::nullopt;
  return *std::next(found);
}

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

// Whom the run acts for. When the updater runs with more privilege than the user who
// started the update (as root), it lends none of it: the plan's paths are used with the
// permissions of the plan's author, and the application runs as its user.
struct Principals {
  // The plan file's owner, when the run has more privilege than that user.
  std::optional<platform::ProcessUser> planAuthor;
  // The user to launch the application as, when the run has more privilege than that user.
  std::optional<platform::ProcessUser> launchUser;
};

// The application is launched as the user of the parent process, as seen before the wait,
// or as the plan's author once the parent is gone. A parent identifier may have been
// taken by another process since; when the two users differ, the one that is not root
// counts, and between two users that are not root, the author of the plan that names
// what is launched.
Principals principalsOf(const std::optional<platform::ProcessUser>& parent,
                        const platform::ProcessUser& author) {
  platform::ProcessUser launchUser = author;
  if (parent && (parent->user == author.user || author.user == 0)) launchUser = *parent;
  const auto ifLessPrivileged = [](const platform::ProcessUser& user) {
    return platform::hasMorePrivilegeThan(user.user) ? std::optional(user) : std::nullopt;
  };
  return {.planAuthor = ifLessPrivileged(author), .launchUser = ifLessPrivileged(launchUser)};
}

void removeQuietly(const std::filesystem::path& path,
                   const std::optional<platform::ProcessUser>& as = {}) noexcept {
  // Leftovers after a successful update are harmless.
  ignoringFailure([&] {
    const platform::ActingUser user(as);
    platform::removeItem(path);
  });
}

void writeStatusAsAuthor(const InstallStatus& status, const InstallPlan& plan,
                         const Principals& principals) noexcept {
  // Not even acting as the author: then no status at all.
  ignoringFailure([&] {
    const platform::ActingUser author(principals.planAuthor);
    writeStatus(status, plan.statusPath);
  });
}

std::string successMessage(const InstallPlan& plan) {
  return "Tamblor was updated successfully to version " + plan.expectedVersion + " (build " +
         plan.expectedBuild + ").";
}

bool relaunches(const InstallPlan& plan) { return plan.relaunch.value_or(true); }

// How the run ended when it did not fail.
enum class RunOutcome { installed, gaveWay };

// The update staged, and what the run holds for it until it ends.
struct ReadyToCommit {
  // Held until the run ends: no other update works on the application meanwhile.
  std::optional<InstallationLock> lock;
  // None when the run this one waited for carried the same plan out.
  std::optional<StagedUpdate> staged;
  std::unique_ptr<ReadySignal> ready;
};

// Whether the application has written another plan where this one was: a newer update
// that it is about to start, or has started. Read as the plan's author.
bool planReplaced(const Arguments& arguments, std::string_view planBytes,
                  const Principals& principals) noexcept {
  try {
    const platform::ActingUser author(principals.planAuthor);
    return platform::readWholeFile(arguments.planPath, kPlanSizeLimit) != planBytes;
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
std::optional<ReadyToCommit> waitAndPrepare(const InstallPlan& plan, std::string_view planBytes,
                                            const Arguments& arguments,
                                            const Principals& principals,
                                            UpdateObserver* observer) {
  const auto timeout = plan.parentExitTimeout
                           ? std::chrono::duration_cast<WaitClock::duration>(
                                 std::chrono::duration<double>(*plan.parentExitTimeout))
                           : WaitClock::duration(kParentExitDeadline);
  ReadyToCommit ready;
  std::optional<Preparation> preparation;
  try {
    if (platform::processExists(arguments.parentPID)) {
      preparation.emplace(plan, principals.planAuthor, observer);
    }
  } catch (const std::system_error&) {
    // No thread to prepare on: everything after the wait, as when the parent is gone.
  }
  if (!preparation) {
    observePhase(observer, UpdatePhase::wait,
                 [&] { waitForProcessToExit(arguments.parentPID, timeout, {}); });
    InstallationLock& lock = ready.lock.emplace(lockInstallation(plan));
    if (!carriedOutEarlier(plan, lock, principals.planAuthor)) {
      ready.staged.emplace(prepare(plan, lock, principals.planAuthor, observer));
    }
    return ready;
  }
  const auto newerUpdate = [&] {
    return preparation->anotherUpdateWaits() || planReplaced(arguments, planBytes, principals);
  };
  const bool exited = observePhase(observer, UpdatePhase::wait, [&] {
    return waitForProcessToExit(arguments.parentPID, timeout, newerUpdate);
  });
  // An application that writes a newer plan and quits at once may be gone before the
  // newer run shows: its plan is what tells.
  if (!exited || planReplaced(arguments, planBytes, principals)) return std::nullopt;
  PreparedUpdate prepared = preparation->take();
  if (prepared.staged) recheck(*prepared.staged, plan);
  ready.lock = std::move(prepared.lock);
  ready.staged = std::move(prepared.staged);
  ready.ready = std::move(prepared.ready);
  return ready;
}

// Everything after the plan is loaded, up to the end of a run that did not fail.
RunOutcome runUpdate(const InstallPlan& plan, std::string_view planBytes,
                     const Arguments& arguments, const Principals& principals,
                     UpdateObserver* observer) {
  std::optional<ReadyToCommit> ready =
      waitAndPrepare(plan, planBytes, arguments, principals, observer);
  if (!ready) return RunOutcome::gaveWay;
  // The same plan started again, carried out by the run this one waited for: that run
  // wrote its status and relaunched the application, and this one leaves both alone.
  if (!ready->staged) return RunOutcome::installed;
  InstallationLock& lock = *ready->lock;
  // The application has quit: nothing is to offer a restart any more.
  ready->ready.reset();
  const std::filesystem::path backup = commit(*ready->staged, plan, lock);
  observePhase(observer, UpdatePhase::status, [&] {
    writeStatusAsAuthor(
        {.succeeded = true, .message = successMessage(plan), .version = plan.expectedVersion}, plan,
        principals);
  });

  const std::filesystem::path& target = lock.target;
  std::optional<pid_t> launched;
  if (relaunches(plan)) {
    if (plan.confirmationTimeout) clearConfirmation(plan, principals.planAuthor);
    try {
      launched = observePhase(observer, UpdatePhase::relaunch,
                              [&] { return launchApplication(target, principals.launchUser); });
    } catch (...) {
      // A failing rollback replaces the launch failure.
      rollback(lock, backup);
      throw;
    }
  }
  // Detached once the application runs again, out of the downtime.
  ready->staged.reset();
  if (plan.confirmationTimeout) {
    // Until the new application vouches for itself, the backup is the way back.
    requireConfirmedStart(
        plan, lock, backup,
        principals.launchUser ? principals.launchUser->user : platform::userOfThisProcess(),
        launched);
    clearConfirmation(plan, principals.launchUser);
  }

  recordCarriedOut(plan, lock);
  // The backup sits beside the installed application, this process's to remove; the
  // image and the plan are the author's.
  observePhase(observer, UpdatePhase::cleanup, [&] {
    removeQuietly(backup);
    // With the new application installed and relaunched, what stopped runs of this
    // installation left beside it is nobody's only copy any more.
    removeLeftovers(lock);
    removeQuietly(fileLocation(plan.dmgPath), principals.planAuthor);
    removeQuietly(arguments.planPath, principals.planAuthor);
  });
  return RunOutcome::installed;
}

// Brings the application back after any failure once the plan is known.
void runFailureSteps(const InstallPlan& plan, const Principals& principals,
                     const std::string& description) noexcept {
  writeStatusAsAuthor({.succeeded = false,
                       .message = "Tamblor update failed: " + description,
                       .version = plan.expectedVersion},
                      plan, principals);
  // The user quit on purpose: the application comes back only by the user's hand.
  if (!relaunches(plan)) return;
  try {
    launchApplication(std::filesystem::path(plan.targetAppPath), principals.launchUser);
  } catch (...) {
    // Nothing more can be done; the failure being reported stands.
  }
}

std::string describe(const std::exception& failure) {
  if (const auto* installerError = dynamic_cast<const InstallerError*>(&failure)) {
    return installerError->errorDescription();
  }
  return oneLine(failure.what());
}

// One line on standard error, written unbuffered in one piece.
void writeReport(const std::string& description) noexcept {
  std::string line;
  line.reserve(kReportPrefix.size() + description.size() + 1);
  line.append(kReportPrefix).append(description).push_back('\n');
  platform::writeToStandardError(line);
}

}  // namespace

Arguments parseArguments(std::span<const std::string> arguments) {
  const auto planPath = optionValue(arguments, "--plan");
  if (!planPath) throw InstallerError::invalidArguments();
  const auto pidText = optionValue(arguments, "--parent-pid");
  if (!pidText) throw InstallerError::invalidArguments();
  const auto pid = parseSigned32(*pidText);
  if (!pid || *pid < kLowestParentPID) throw InstallerError::invalidArguments();
  return Arguments{.planPath = std::filesystem::path(*planPath), .parentPID = *pid};
}

void main(int argc, char** argv, UpdateObserver* observer) {
  std::optional<InstallPlan> plan;
  Principals principals;
  std::string description;
  try {
    const std::vector<std::string> commandLine(argv, argv + argc);
    const Arguments arguments = parseArguments(commandLine);
    // Before the wait: once the parent is gone, its identifier may name another process.
    const auto parent = platform::userOfProcess(arguments.parentPID);
    const platform::OwnedFile planFile =
        platform::readOwnedFile(arguments.planPath, kPlanSizeLimit);
    principals = principalsOf(
        parent, platform::userWithPrimaryGroup(planFile.owner.user, planFile.owner.group));
    plan = decodeInstallPlan(planFile.contents, arguments.planPath);
    if (runUpdate(*plan, planFile.contents, arguments, principals, observer) ==
        RunOutcome::installed) {
      std::exit(EXIT_SUCCESS);
    }
    // Nothing was changed, and the newer update reports for both.
    writeReport(std::string(kGaveWayDescription));
    std::exit(EXIT_FAILURE);
  } catch (const std::exception& failure) {
    description = describe(failure);
  } catch (...) {
    description = "An unexpected failure ended the update.";
  }
  if (plan) runFailureSteps(*plan, principals, description);
  writeReport(description);
  std::exit(EXIT_FAILURE);
}

}  // namespace TamblorUpdater
