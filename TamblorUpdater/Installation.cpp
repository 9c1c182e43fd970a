#include "TamblorUpdater/Installation.h"

#include <algorithm>
#include <cctype>
#include <exception>
#include <string>
#include <system_error>
#include <thread>

#include "TamblorUpdater/DiskImages.h"
#include "TamblorUpdater/InstallerError.h"
#include "TamblorUpdater/RecordedVolumes.h"
#include "TamblorUpdater/ScopeGuard.h"
#include "TamblorUpdater/Subprocess.h"
#include "TamblorUpdater/ToolDeadlines.h"
#include "TamblorUpdater/Verification.h"
#include "formats/BuildNumber.h"
#include "platform/FileManager.h"
#include "platform/HandoverFolder.h"
#include "platform/InstalledLayout.h"
#include "platform/ReadOnlyFile.h"
#include "platform/TreeSnapshot.h"
#include "platform/Users.h"
#include "platform/Uuid.h"
#include "platform/VolumeWatchdog.h"

namespace TamblorUpdater {

void removeFromFolder(const InstallationLock& lock, const std::filesystem::path& item) {
  // Whatever the owner put at the name reaches nothing that the owner may not remove.
  if (lock.owner != nullptr) {
    lock.owner->removeItem(item);
  } else {
    platform::removeItem(item);
  }
}

namespace {

constexpr std::string_view kSwapFailureAdvice =
    " If Tamblor is owned by another user, install the DMG manually or correct the "
    "application permissions.";

// A mounted image that leaves a question unanswered this long has stopped answering: its
// daemon is ended, so that the run fails the image's gate rather than wait for ever.
constexpr auto kVolumeAnswerDeadline = std::chrono::seconds(30);

// The names of the hidden siblings that prepare, commit and restorePrevious make.
constexpr std::string_view kStagingPrefix = ".Tamblor-update-";
constexpr std::string_view kBackupPrefix = ".Tamblor-backup-";
constexpr std::string_view kRejectedPrefix = ".Tamblor-rejected-";
// The folder of root's in which the staging copy of another user's application is made.
constexpr std::string_view kHandoverPrefix = ".Tamblor-handover-";
constexpr std::string_view kBundleSuffix = ".app";
// The record's kind for the hidden items a run makes beside the application.
constexpr std::string_view kHiddenItem = "item";
// The kind for the checksum of the last image a run installed to the end.
constexpr std::string_view kCarriedOut = "installed";
constexpr std::string_view kRecordSuffix = ".update-record";

constexpr std::chrono::milliseconds kLockPollInterval{200};

// The installed application's location: its folder as the file system resolves it now
// (so that the staging copy, the swap and the backup all happen in the folder the path
// names, whatever links or ".." it holds), and its name. None when there is no folder.
std::optional<std::filesystem::path> installedLocation(const std::filesystem::path& path) {
  std::string text = path.native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  const std::size_t slash = text.rfind('/');
  const std::string name = slash == std::string::npos ? text : text.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return platform::resolvedDirectory(text);
  const std::string folder =
      slash == std::string::npos ? std::string() : text.substr(0, std::max<std::size_t>(slash, 1));
  const auto resolved = platform::resolvedDirectory(folder);
  if (!resolved) return std::nullopt;
  return *resolved / name;
}

// The plan's installed application, located as installedLocation does: an item whose
// name ends in ".app", else invalidArguments.
std::filesystem::path installedApplication(const InstallPlan& plan) {
  std::optional<std::filesystem::path> installed = installedLocation(plan.targetAppPath);
  if (!installed || !platform::fileExists(*installed) ||
      !platform::hasApplicationExtension(*installed)) {
    throw InstallerError::invalidArguments();
  }
  return std::move(*installed);
}

std::string asciiLowercase(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  });
  return text;
}

// A name the transaction gives a hidden sibling: prefix, a token (the 8-4-4-4-12 form of
// a UUID), the suffix (".app" but for the handover folder).
bool isTokenName(std::string_view name, std::string_view prefix,
                 std::string_view suffix = kBundleSuffix) {
  constexpr std::string_view kShape = "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx";
  if (name.size() != prefix.size() + kShape.size() + suffix.size() || !name.starts_with(prefix) ||
      !name.ends_with(suffix)) {
    return false;
  }
  const std::string_view token = name.substr(prefix.size(), kShape.size());
  for (std::size_t i = 0; i < kShape.size(); ++i) {
    const bool hex = std::isxdigit(static_cast<unsigned char>(token[i])) != 0;
    if (kShape[i] == '-' ? token[i] != '-' : !hex) return false;
  }
  return true;
}

// "." + the target's name + the suffix. Built by appending: GCC 12 at -O3 takes
// `"." + std::string(...)` for an overlapping copy (a false -Wrestrict).
std::string hiddenNameOf(const std::filesystem::path& target, std::string_view suffix) {
  std::string name = ".";
  name.append(target.filename().native()).append(suffix);
  return name;
}

// A name that a run of this installation may have made beside the application. Nothing
// else found in the record is ever touched.
bool isHiddenItemName(std::string_view name, const std::filesystem::path& target) {
  return isTokenName(name, kStagingPrefix) || isTokenName(name, kBackupPrefix) ||
         isTokenName(name, kRejectedPrefix) || isTokenName(name, kHandoverPrefix, "") ||
         platform::isUnfinishedMoveName(name, target.filename().string());
}

std::string stagingNameOf(std::string_view token) {
  return std::string(kStagingPrefix).append(token).append(kBundleSuffix);
}

std::string handoverNameOf(std::string_view token) {
  return std::string(kHandoverPrefix).append(token);
}

// The slot of the plan's image among the waiting marks: FNV-1a of its checksum, as the
// checksum gate compares it.
std::uint32_t waitingSlot(const InstallPlan& plan) {
  std::uint32_t hash = 2166136261u;
  for (const char c : asciiLowercase(plan.expectedSHA256)) {
    hash = (hash ^ static_cast<unsigned char>(c)) * 16777619u;
  }
  return hash;
}

// What ends a wait or a preparation that the run no longer needs; never reported.
InstallerError stopped() { return InstallerError::installationFailed("The update was stopped."); }

// The record beside the application stands in for the replacement's own steps: what
// fails in it is reported as theirs, apart from running out of resources.
template <typename Step>
decltype(auto) asReplacementStep(Step&& step) {
  try {
    return step();
  } catch (const PlatformError& failure) {
    if (failure.resourceExhausted()) throw;
    throw InstallerError::installationFailed(failure.what());
  }
}

// Recorded before it is made, so that a run stopped right after still knows it.
void recordHiddenItem(InstallationLock& lock, const std::string& name) {
  asReplacementStep([&] { lock.record.add(kHiddenItem, name); });
}

// Puts the previous bundle at backup back at the held installation's target. What is at
// the target is swapped out and only then removed, so that the target holds a whole
// application at every moment, whenever the updater may be stopped. If the swap cannot
// be made, the plain way: remove the target, then move the backup in.
void restorePrevious(InstallationLock& lock, const std::filesystem::path& backup) {
  const std::filesystem::path& target = lock.target;
  // Bringing the previous application back comes first: a name the record cannot take is
  // made all the same, and removed right after.
  const auto recordMove = [&](const std::string& name) {
    ignoringFailure([&] { recordHiddenItem(lock, name); });
  };
  if (!platform::fileExists(target)) {
    platform::moveItem(backup, target, recordMove);
    return;
  }
  const std::string rejectedName =
      std::string(kRejectedPrefix) + platform::randomUuidString() + std::string(kBundleSuffix);
  recordMove(rejectedName);
  try {
    platform::replaceItem(target, backup, rejectedName);
  } catch (const platform::IncompleteReplacement&) {
    // The previous bundle is at the target already; the rejected one is at backup.
    ignoringFailure([&] { removeFromFolder(lock, backup); });
    return;
  } catch (const std::exception&) {
    // Unless the swap went through before the failure (a failed sync of the folder).
    if (platform::fileExists(backup)) {
      ignoringFailure([&] { removeFromFolder(lock, target); });
      platform::moveItem(backup, target, recordMove);
    }
  }
  // Wherever the rejected bundle ended up under its name (the two-rename fallback can
  // leave it there too), it goes.
  ignoringFailure([&] { removeFromFolder(lock, target.parent_path() / rejectedName); });
}

// The owner of the installed application, when this process has more privilege: the
// record is the owner's, as the application is.
std::optional<platform::ProcessUser> recordOwner(const std::filesystem::path& target) {
  const std::optional<platform::ProcessUser> owner = platform::ownerOf(target);
  if (!owner || !platform::hasMorePrivilegeThan(owner->user)) return std::nullopt;
  return owner;
}

ToolDeadline copyDeadline() {
  return {.step = "copying the new app", .limit = toolDeadlines().copy};
}

// The launch tool's report: the started process's identifier on one line. None when it
// says anything else.
std::optional<pid_t> launchedProcess(std::string_view report) {
  if (!report.ends_with('\n')) return std::nullopt;
  report.remove_suffix(1);
  if (report.empty() || report.size() > 9) return std::nullopt;
  pid_t pid = 0;
  for (const char c : report) {
    if (c < '0' || c > '9') return std::nullopt;
    pid = pid * 10 + (c - '0');
  }
  return pid > 0 ? std::optional(pid) : std::nullopt;
}

}  // namespace

void requireTargetOpenTo(const InstallPlan& plan, const platform::ProcessUser& user,
                         platform::UserFiles& as) {
  const std::optional<std::filesystem::path> target = installedLocation(plan.targetAppPath);
  if (!target || !platform::fileExists(*target)) return;
  const std::filesystem::path folder = target->parent_path();
  const auto bundleOwnership = platform::folderOwnership(*target);
  const auto folderOwnership = platform::folderOwnership(folder);
  const bool usersOwn =
      bundleOwnership && bundleOwnership->owner.user == user.user && as.mayWriteIn(folder);
  const bool forAllUsers = bundleOwnership && folderOwnership && bundleOwnership->owner.user == 0 &&
                           folderOwnership->owner.user == 0 && !bundleOwnership->writableByOthers &&
                           !folderOwnership->writableByOthers;
  if (!usersOwn && !forAllUsers) {
    throw InstallerError::installationFailed(
        target->string() + " is neither an app of user " + std::to_string(user.user) +
        ", who asked for the update, in a folder that user may write in, nor installed for all "
        "users by root.");
  }
  std::string installedBuild;
  try {
    installedBuild = applicationMetadata(*target).build;
  } catch (const InstallerError&) {
    // The installed application's gate says what is wrong with it.
    return;
  }
  if (!formats::isBuildNumber(installedBuild) || !formats::isBuildNumber(plan.expectedBuild) ||
      formats::compareBuildNumbers(installedBuild, plan.expectedBuild) > 0) {
    throw InstallerError::installationFailed("Tamblor build " + installedBuild +
                                             " is installed; an update run as root does not put "
                                             "build " +
                                             plan.expectedBuild + " in its place.");
  }
}

std::filesystem::path recordLocation(const std::filesystem::path& target) {
  return target.parent_path() / hiddenNameOf(target, kRecordSuffix);
}

InstallationLock lockInstallation(const InstallPlan& plan) {
  return lockInstallation(plan, std::stop_token{});
}

InstallationLock lockInstallation(const InstallPlan& plan, std::stop_token stop) {
  try {
    MonotonicClock clock;
    return lockInstallation(plan, clock, std::move(stop));
  } catch (const PlatformError& failure) {
    if (!failure.resourceExhausted()) throw;
    raiseOutOfResourcesWhile("locking the application's folder", failure);
  }
}

InstallationLock lockInstallation(const InstallPlan& plan, WaitClock& clock) {
  return lockInstallation(plan, clock, {});
}

InstallationLock lockInstallation(const InstallPlan& plan, WaitClock& clock, std::stop_token stop) {
  // Nothing is made beside what is not an application.
  std::filesystem::path target = installedApplication(plan);
  const std::filesystem::path folder = target.parent_path();
  const auto deadline = clock.now() + kInstallationLockDeadline;
  platform::RecordFile record = asReplacementStep([&] {
    return platform::RecordFile(folder, recordLocation(target).filename().string(),
                                recordOwner(target));
  });
  bool marked = false;
  while (!asReplacementStep([&] { return record.tryToLock(); })) {
    // Tried again while another run looks for it.
    if (!marked) marked = record.tryToMarkWaiting(waitingSlot(plan));
    if (stop.stop_requested()) throw stopped();
    if (clock.now() >= deadline) {
      const std::string holder = record.holder();
      throw InstallerError::installationFailed(
          "Another update is still running in " + folder.string() + ": " +
          (holder.empty() ? "someone" : holder) + " holds " + record.path().string() + ".")
          .withOutcome(formats::UpdateOutcome::anotherUpdateRunning);
    }
    clock.sleepFor(kLockPollInterval);
  }
  record.stopWaiting();
  return InstallationLock{.record = InstallationRecord(std::move(record)),
                          .target = std::move(target)};
}

bool anotherUpdateWaits(const InstallationLock& lock, const InstallPlan& plan) {
  return lock.record.othersWaiting(waitingSlot(plan));
}

std::vector<std::filesystem::path> leftoversOfEarlierUpdates(const InstallationLock& lock) {
  const std::filesystem::path folder = lock.target.parent_path();
  const std::vector<std::string> present = platform::namesIn(folder);
  std::vector<std::filesystem::path> leftovers;
  for (const std::string& name : lock.record.values(kHiddenItem)) {
    if (isHiddenItemName(name, lock.target) &&
        std::find(present.begin(), present.end(), name) != present.end()) {
      leftovers.push_back(folder / name);
    }
  }
  return leftovers;
}

void removeLeftovers(InstallationLock& lock) noexcept {
  ignoringFailure([&] {
    for (const auto& leftover : leftoversOfEarlierUpdates(lock)) {
      ignoringFailure([&] {
        const std::string name = leftover.filename().string();
        // Root's, closed to the owner, and holding no more than the copy it was making.
        if (isTokenName(name, kHandoverPrefix, "")) {
          platform::removeLeftHandoverFolder(leftover.parent_path(), name,
                                             stagingNameOf(name.substr(kHandoverPrefix.size())));
        } else {
          removeFromFolder(lock, leftover);
        }
      });
    }
    // What is still there stays recorded; every other item entry goes, claims that
    // were never valid included.
    std::vector<std::string> gone = lock.record.values(kHiddenItem);
    for (const auto& left : leftoversOfEarlierUpdates(lock)) {
      std::erase(gone, left.filename().string());
    }
    lock.record.forget(kHiddenItem, gone);
  });
}

void recordCarriedOut(const InstallPlan& plan, InstallationLock& lock) noexcept {
  ignoringFailure([&] {
    const std::string image = asciiLowercase(plan.expectedSHA256);
    lock.record.forget(kCarriedOut, lock.record.values(kCarriedOut));
    lock.record.add(kCarriedOut, image);
  });
}

bool carriedOutEarlier(const InstallPlan& plan, const InstallationLock& lock,
                       platform::UserFiles& as) {
  const std::vector<std::string> carriedOut = lock.record.values(kCarriedOut);
  if (carriedOut.empty() || carriedOut.back() != asciiLowercase(plan.expectedSHA256)) return false;
  if (as.fileExists(fileLocation(plan.dmgPath))) return false;
  try {
    validateApplication(lock.target, plan.expectedBundleIdentifier, plan.expectedTeamIdentifier,
                        plan.expectedVersion, plan.expectedBuild);
    return true;
  } catch (const InstallerError&) {
    return false;
  }
}

namespace {

// The precondition gate: the image and the installed application exist, and the latter's
// name ends in ".app". Returns the application's location as installedLocation gives it.
std::filesystem::path checkedTarget(const InstallPlan& plan) {
  if (!platform::fileExists(fileLocation(plan.dmgPath))) throw InstallerError::invalidArguments();
  return installedApplication(plan);
}

}  // namespace

struct StagedUpdate::Resources {
  UpdateObserver* observer = nullptr;
  std::filesystem::path target;
  std::string token;
  // Opened once, so that the bytes mounted are the bytes hashed, whatever becomes of the
  // image's name meanwhile.
  std::optional<platform::ReadOnlyFile> imageFile;
  std::optional<RecordedVolume> volume;
  std::optional<platform::VolumeWatchdog> watchdog;  // while the volume is read
  std::filesystem::path staging;
  // Recorded before their gates, when the file system gives that proof: the installed
  // application only while it still runs, the staging copy before it is validated.
  std::optional<platform::TreeSnapshot> installedSnapshot;
  std::optional<platform::TreeSnapshot> stagingSnapshot;
  // Who removes the staging copy (InstallationLock::owner).
  platform::UserFiles* owner = nullptr;
  // Until the swap has made the staging copy the installed application, or left the
  // previous one under its name.
  bool stagingOwned = false;

  Resources() = default;
  Resources(const Resources&) = delete;
  Resources& operator=(const Resources&) = delete;
  // The later acquired first: the staging copy, then the image.
  ~Resources() {
    if (stagingOwned) {
      ignoringFailure([&] { owner ? owner->removeItem(staging) : platform::removeItem(staging); });
    }
    watchdog.reset();
    if (volume) {
      observePhase(observer, UpdatePhase::detach,
                   [&] { ignoringFailure([&] { volume->detach(); }); });
    }
  }
};

StagedUpdate::StagedUpdate(std::unique_ptr<Resources> resources)
    : resources_(std::move(resources)) {}
StagedUpdate::~StagedUpdate() = default;
StagedUpdate::StagedUpdate(StagedUpdate&&) noexcept = default;
StagedUpdate& StagedUpdate::operator=(StagedUpdate&&) noexcept = default;

const std::filesystem::path& StagedUpdate::target() const { return resources_->target; }
const std::filesystem::path& StagedUpdate::staging() const { return resources_->staging; }
const std::string& StagedUpdate::token() const { return resources_->token; }

StagedUpdate prepareStaged(const InstallPlan& plan, InstallationLock& lock, platform::UserFiles& as,
                           UpdateObserver* observer, std::stop_token stop, bool appRuns) {
  const std::filesystem::path installed = checkedTarget(plan);
  if (installed != lock.target) throw InstallerError::invalidArguments();
  const std::filesystem::path image = fileLocation(plan.dmgPath);
  const auto stopIfAsked = [&] {
    if (stop.stop_requested()) throw stopped();
  };
  auto staged = std::make_unique<StagedUpdate::Resources>();
  staged->observer = observer;
  staged->target = installed;
  const std::filesystem::path& target = staged->target;
  // The image's checksum and the installed application's validation read different
  // files: they run side by side, and their failures are reported in the gates' order.
  std::string digest;
  std::exception_ptr checksumFailure;
  std::exception_ptr installedFailure;
  const auto checksum = [&] {
    try {
      digest = observePhase(observer, UpdatePhase::checksum, [&] {
        // Opened by the plan's user, who may not borrow root's reach.
        staged->imageFile.emplace(as.openForReading(image));
        return sha256(*staged->imageFile);
      });
    } catch (...) {
      checksumFailure = std::current_exception();
    }
  };
  {
    std::optional<std::jthread> aside;
    try {
      aside.emplace(checksum);
    } catch (const std::system_error&) {
      // No thread to be had: one after the other.
      checksum();
    }
    try {
      observePhase(observer, UpdatePhase::validateInstalled, [&] {
        // What the application may still change is recorded before it is validated.
        if (appRuns) staged->installedSnapshot = platform::TreeSnapshot::take(target);
        validateApplication(target, plan.expectedBundleIdentifier, plan.expectedTeamIdentifier);
      });
    } catch (...) {
      installedFailure = std::current_exception();
    }
  }
  if (checksumFailure) std::rethrow_exception(checksumFailure);
  if (digest != asciiLowercase(plan.expectedSHA256)) {
    throw InstallerError::checksumMismatch();
  }
  // What stopped runs of this installation left mounted goes: under the installation's
  // lock, no live run is using it. Only once the image passed its gate: a run for any
  // other image is nobody's update of this installation.
  detachRecordedVolumes(lock.record);
  if (installedFailure) std::rethrow_exception(installedFailure);
  stopIfAsked();

  observePhase(observer, UpdatePhase::attach, [&] {
    staged->volume.emplace(lock.record, *staged->imageFile);
    staged->watchdog.emplace(staged->volume->mounted().mountPoint, staged->imageFile->descriptor(),
                             kVolumeAnswerDeadline);
  });
  // Whatever a reader of a volume that stopped answering met, the image failed its gate.
  try {
    const std::filesystem::path candidate = observePhase(observer, UpdatePhase::find, [&] {
      return findApplication(staged->volume->mounted().mountPoint, plan.expectedBundleIdentifier);
    });
    observePhase(observer, UpdatePhase::validateImage, [&] {
      validateApplication(candidate, plan.expectedBundleIdentifier, plan.expectedTeamIdentifier,
                          plan.expectedVersion, plan.expectedBuild);
    });
    stopIfAsked();

    staged->token = platform::randomUuidString();
    const std::string stagingName = stagingNameOf(staged->token);
    recordHiddenItem(lock, stagingName);
    recordHiddenItem(lock, std::string(kBackupPrefix) + staged->token + std::string(kBundleSuffix));
    staged->staging = target.parent_path() / stagingName;
    staged->stagingOwned = true;

    // Another user's application gets a copy of its owner's, made where that user, who
    // may change the names of the folder, cannot reach it until it is theirs.
    const std::optional<platform::ProcessUser> owner = recordOwner(target);
    std::optional<platform::HandoverFolder> handover;
    if (owner) {
      // The run's rules leave no other user's application to a run with more privilege.
      lock.owner = &as;
      staged->owner = &as;
      const std::string handoverName = handoverNameOf(staged->token);
      recordHiddenItem(lock, handoverName);
      handover.emplace(target.parent_path(), handoverName);
    }
    const ProcessResult copy = observePhase(observer, UpdatePhase::copy, [&] {
      ProcessResult copied =
          handover ? run(platform::installedLayout().copyTool,
                         {candidate.string(), platform::passedDescriptorPath() + "/" + stagingName},
                         {.passedDescriptor = handover->descriptor()}, copyDeadline())
                   : run(platform::installedLayout().copyTool,
                         {candidate.string(), staged->staging.string()}, {}, copyDeadline());
      passOnToolExhaustion(copied, "ditto failed.");
      return copied;
    });
    if (copy.status != 0) {
      std::string message = messageFromOutput(copy.standardError, "ditto failed.");
      if (handover) {
        // The tool names the copy as it was handed the folder.
        const std::string given = platform::passedDescriptorPath() + "/";
        const std::string folder = (target.parent_path() / handoverNameOf(staged->token)).string();
        for (std::size_t at = 0; (at = message.find(given, at)) != std::string::npos;
             at += folder.size() + 1) {
          message.replace(at, given.size(), folder + "/");
        }
      }
      throw InstallerError::installationFailed(message);
    }
    if (handover) handover->handOver(stagingName, *owner);
  } catch (...) {
    if (staged->watchdog && staged->watchdog->tookDown()) {
      throw InstallerError::invalidDiskImage(
          "the mounted image did not answer for " +
          std::to_string(std::chrono::seconds(kVolumeAnswerDeadline).count()) + " seconds.");
    }
    throw;
  }
  staged->watchdog.reset();  // the volume is read no more
  stopIfAsked();
  observePhase(observer, UpdatePhase::validateCopy, [&] {
    // While the app runs, recorded and flushed before it is validated: the swap at the
    // quit then flushes nothing, and the gate after it need not read the copy again. After
    // the quit the flush goes beside the validation instead, which costs the downtime
    // less than the gate it saves.
    if (appRuns) staged->stagingSnapshot = platform::TreeSnapshot::take(staged->staging);
    // Otherwise flushed beside the validation rather than in the swap, in the downtime; a
    // failure shows again there.
    std::optional<std::jthread> flush;
    try {
      if (!staged->stagingSnapshot) {
        flush.emplace(
            [&] { ignoringFailure([&] { platform::flushFileSystemOf(staged->staging); }); });
      }
    } catch (const std::system_error&) {
      // No thread to be had: the swap flushes it.
    }
    validateApplication(staged->staging, plan.expectedBundleIdentifier, plan.expectedTeamIdentifier,
                        plan.expectedVersion, plan.expectedBuild);
  });
  return StagedUpdate(std::move(staged));
}

StagedUpdate prepare(const InstallPlan& plan, InstallationLock& lock, platform::UserFiles& as,
                     UpdateObserver* observer) {
  return prepareStaged(plan, lock, as, observer, {}, false);
}

StagedUpdate prepareWhileAppRuns(const InstallPlan& plan, InstallationLock& lock,
                                 platform::UserFiles& as, UpdateObserver* observer,
                                 std::stop_token stop) {
  return prepareStaged(plan, lock, as, observer, std::move(stop), true);
}

void recheck(const StagedUpdate& staged, const InstallPlan& plan) {
  const StagedUpdate::Resources& resources = *staged.resources_;
  observePhase(resources.observer, UpdatePhase::recheck, [&] {
    if (checkedTarget(plan) != resources.target) throw InstallerError::invalidArguments();
    if (resources.installedSnapshot) {
      revalidateApplication(*resources.installedSnapshot, resources.target,
                            plan.expectedBundleIdentifier, plan.expectedTeamIdentifier);
    } else {
      validateApplication(resources.target, plan.expectedBundleIdentifier,
                          plan.expectedTeamIdentifier);
    }
  });
}

std::filesystem::path commit(StagedUpdate& staged, const InstallPlan& plan,
                             InstallationLock& lock) {
  StagedUpdate::Resources& resources = *staged.resources_;
  UpdateObserver* const observer = resources.observer;
  const std::filesystem::path& target = resources.target;
  const std::string backupName =
      std::string(kBackupPrefix) + resources.token + std::string(kBundleSuffix);
  const std::filesystem::path backup = target.parent_path() / backupName;

  observePhase(observer, UpdatePhase::swap, [&] {
    try {
      platform::replaceItem(
          target, resources.staging, backupName,
          resources.stagingSnapshot ? platform::NewItem::durable : platform::NewItem::toFlush);
    } catch (const platform::IncompleteReplacement& failure) {
      // The staging name holds the previous application now, which must never be removed.
      resources.stagingOwned = false;
      throw InstallerError::installationFailed(failure.what() + std::string(kSwapFailureAdvice));
    } catch (const std::exception& failure) {
      throw InstallerError::installationFailed(failure.what() + std::string(kSwapFailureAdvice));
    }
  });
  // The staging copy is the installed application now.
  resources.stagingOwned = false;

  // Until the result passes its gate, the previous application is to come back.
  ScopeGuard restore([&] {
    ignoringFailure([&] {
      if (platform::fileExists(backup)) {
        restorePrevious(lock, backup);
      } else {
        removeFromFolder(lock, target);
      }
    });
  });
  observePhase(observer, UpdatePhase::validateSwapped, [&] {
    if (!resources.stagingSnapshot) {
      validateApplication(target, plan.expectedBundleIdentifier, plan.expectedTeamIdentifier,
                          plan.expectedVersion, plan.expectedBuild);
    } else if (!revalidateApplication(*resources.stagingSnapshot, target,
                                      plan.expectedBundleIdentifier, plan.expectedTeamIdentifier,
                                      plan.expectedVersion, plan.expectedBuild)) {
      // Changed since its flush, and yet valid: durable before it counts as installed.
      try {
        platform::flushFileSystemOf(target);
      } catch (const std::exception& failure) {
        throw InstallerError::installationFailed(failure.what());
      }
    }
  });
  restore.cancel();
  return backup;
}

std::filesystem::path install(const InstallPlan& plan, InstallationLock& lock,
                              platform::UserFiles& as, UpdateObserver* observer) {
  StagedUpdate staged = prepare(plan, lock, as, observer);
  return commit(staged, plan, lock);
}

std::optional<pid_t> launchApplication(const std::filesystem::path& at,
                                       const std::optional<LaunchUser>& as) {
  platform::ProcessOptions options;
  if (as) {
    options.runAs = as->user;
    options.environment = as->environment;
  }
  // An absolute path can never be taken for one of the tool's options.
  const ProcessResult launch =
      run(platform::installedLayout().launchTool, {"-n", absoluteLocation(at).string()}, options,
          {.step = "relaunching Tamblor", .limit = toolDeadlines().launch});
  if (launch.status != 0) {
    throw InstallerError::installationFailed(
        messageFromOutput(launch.standardError, "Could not relaunch Tamblor."));
  }
  return launchedProcess(launch.standardOutput);
}

void rollback(InstallationLock& lock, const std::optional<std::filesystem::path>& backup) {
  if (!backup || !platform::fileExists(*backup)) return;
  try {
    restorePrevious(lock, *backup);
  } catch (const std::exception& failure) {
    throw InstallerError::installationFailed(
        "The new app did not launch and restoring the previous app failed: " +
        std::string(failure.what()))
        .withOutcome(formats::UpdateOutcome::rollbackFailed);
  }
}

std::filesystem::path absoluteLocation(const std::filesystem::path& path) {
  if (path.is_absolute()) return path;
  // std::filesystem::absolute refuses an empty path, which is the working directory.
  const std::filesystem::path workingDirectory = std::filesystem::current_path();
  return path.empty() ? workingDirectory : workingDirectory / path;
}

std::filesystem::path fileLocation(const std::filesystem::path& path) {
  std::string text = absoluteLocation(path).native();
  for (;;) {
    if (text.size() > 1 && text.ends_with('/')) {
      text.pop_back();
    } else if (text.size() > 2 && text.ends_with("/.")) {
      text.resize(text.size() - 2);
    } else {
      return text;
    }
  }
}

}  // namespace TamblorUpdater
