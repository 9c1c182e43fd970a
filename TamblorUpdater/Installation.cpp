#include "TamblorUpdater/Installation.h"

#include <algorithm>
#include <cctype>
#include <string>
#include <thread>

#include "TamblorUpdater/DiskImages.h"
#include "TamblorUpdater/InstallerError.h"
#include "TamblorUpdater/ScopeGuard.h"
#include "TamblorUpdater/Subprocess.h"
#include "TamblorUpdater/Verification.h"
#include "platform/ActingUser.h"
#include "platform/FileManager.h"
#include "platform/InstalledLayout.h"
#include "platform/ReadOnlyFile.h"
#include "platform/System.h"
#include "platform/Uuid.h"

namespace TamblorUpdater {

namespace {

constexpr std::string_view kSwapFailureAdvice =
    " If Tamblor is owned by another user, install the DMG manually or correct the "
    "application permissions.";

// The names of the hidden siblings that install and restorePrevious make.
constexpr std::string_view kStagingPrefix = ".Tamblor-update-";
constexpr std::string_view kBackupPrefix = ".Tamblor-backup-";
constexpr std::string_view kRejectedPrefix = ".Tamblor-rejected-";
constexpr std::string_view kBundleSuffix = ".app";
// What the file manager's move across file systems names its copy until it is whole.
constexpr std::string_view kMovingMarker = ".moving-";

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

std::string asciiLowercase(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  });
  return text;
}

// The text after the last "." of the last component, empty when there is none.
std::string pathExtension(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  const auto dot = name.rfind('.');
  return dot == std::string::npos ? std::string() : name.substr(dot + 1);
}

// A name the transaction gives a hidden sibling: prefix, a token (the 8-4-4-4-12 form of
// a UUID), ".app".
bool isTokenName(std::string_view name, std::string_view prefix) {
  constexpr std::string_view kShape = "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx";
  if (name.size() != prefix.size() + kShape.size() + kBundleSuffix.size() ||
      !name.starts_with(prefix) || !name.ends_with(kBundleSuffix)) {
    return false;
  }
  const std::string_view token = name.substr(prefix.size(), kShape.size());
  for (std::size_t i = 0; i < kShape.size(); ++i) {
    const bool hex = std::isxdigit(static_cast<unsigned char>(token[i])) != 0;
    if (kShape[i] == '-' ? token[i] != '-' : !hex) return false;
  }
  return true;
}

// What ends a wait or a preparation that the run no longer needs; never reported.
InstallerError stopped() { return InstallerError::installationFailed("The update was stopped."); }

// The mark of a run waiting for the installation, on the installed application's
// folder; none while another run holds it for a moment to look, or when there is none.
std::optional<platform::FolderLock> markWaiting(const std::filesystem::path& target) {
  try {
    platform::FolderLock mark(target);
    if (mark.tryToLock()) return mark;
  } catch (const std::exception&) {
    // No application to mark: the update will refuse the plan anyway.
  }
  return std::nullopt;
}

template <typename Action>
void ignoringFailure(Action&& action) noexcept {
  try {
    action();
  } catch (...) {
    // Clean-up: its failure must never replace the outcome being reported.
  }
}

// Puts the previous bundle at backup back at target, a location as installedLocation
// gives it. What is at the target is swapped out and only then removed, so that the
// target holds a whole application at every moment, whenever the updater may be stopped.
// If the swap cannot be made, the plain way: remove the target, then move the backup in.
void restorePrevious(const std::filesystem::path& target, const std::filesystem::path& backup) {
  if (!platform::fileExists(target)) {
    platform::moveItem(backup, target);
    return;
  }
  const std::string rejectedName =
      std::string(kRejectedPrefix) + platform::randomUuidString() + ".app";
  try {
    platform::replaceItem(target, backup, rejectedName);
  } catch (const platform::IncompleteReplacement&) {
    // The previous bundle is at the target already; the rejected one is at backup.
    ignoringFailure([&] { platform::removeItem(backup); });
    return;
  } catch (const std::exception&) {
    // Unless the swap went through before the failure (a failed sync of the folder).
    if (platform::fileExists(backup)) {
      ignoringFailure([&] { platform::removeItem(target); });
      platform::moveItem(backup, target);
    }
  }
  // Wherever the rejected bundle ended up under its name (the two-rename fallback can
  // leave it there too), it goes.
  ignoringFailure([&] { platform::removeItem(target.parent_path() / rejectedName); });
}

}  // namespace

std::optional<InstallationLock> lockInstallation(const InstallPlan& plan) {
  return lockInstallation(plan, kInstallationLockDeadline);
}

std::optional<InstallationLock> lockInstallation(const InstallPlan& plan,
                                                 std::chrono::steady_clock::duration timeout) {
  return lockInstallation(plan, timeout, {});
}

std::optional<InstallationLock> lockInstallation(const InstallPlan& plan,
                                                 std::chrono::steady_clock::duration timeout,
                                                 std::stop_token stop) {
  std::optional<std::filesystem::path> target = installedLocation(plan.targetAppPath);
  if (!target) return std::nullopt;
  const std::filesystem::path folder = target->parent_path();
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  platform::FolderLock lock(folder);
  std::optional<platform::FolderLock> waitingMark;
  while (!lock.tryToLock()) {
    if (!waitingMark) waitingMark = markWaiting(*target);
    if (stop.stop_requested()) throw stopped();
    if (std::chrono::steady_clock::now() >= deadline) {
      throw InstallerError::installationFailed("Another update is still running in " +
                                               folder.string() + ".");
    }
    platform::sleepFor(kLockPollInterval);
  }
  return InstallationLock{.folder = std::move(lock), .target = std::move(*target)};
}

bool anotherUpdateWaits(const InstallationLock& lock) {
  try {
    // Held only for this look: a waiting run that finds it taken tries again.
    platform::FolderLock mark(lock.target);
    return !mark.tryToLock();
  } catch (const std::exception&) {
    return false;
  }
}

std::vector<std::filesystem::path> leftoversOfEarlierUpdates(const InstallationLock& lock) {
  const std::filesystem::path folder = lock.target.parent_path();
  const std::string moving = "." + lock.target.filename().string() + std::string(kMovingMarker);
  std::vector<std::filesystem::path> leftovers;
  for (const std::string& name : platform::namesIn(folder)) {
    if (isTokenName(name, kStagingPrefix) || isTokenName(name, kBackupPrefix) ||
        isTokenName(name, kRejectedPrefix) ||
        (name.starts_with(moving) && name.size() > moving.size())) {
      leftovers.push_back(folder / name);
    }
  }
  return leftovers;
}

namespace {

// The precondition gate: the image and the installed application exist, and the latter's
// name ends in ".app". Returns the application's location as installedLocation gives it.
std::filesystem::path checkedTarget(const InstallPlan& plan) {
  const std::optional<std::filesystem::path> installed = installedLocation(plan.targetAppPath);
  if (!platform::fileExists(absoluteLocation(plan.dmgPath)) || !installed ||
      !platform::fileExists(*installed) || asciiLowercase(pathExtension(*installed)) != "app") {
    throw InstallerError::invalidArguments();
  }
  return *installed;
}

}  // namespace

struct StagedUpdate::Resources {
  UpdateObserver* observer = nullptr;
  std::filesystem::path target;
  std::string token;
  // Opened once, so that the bytes mounted are the bytes hashed, whatever becomes of the
  // image's name meanwhile.
  std::optional<platform::ReadOnlyFile> imageFile;
  std::optional<MountedImage> mounted;
  std::filesystem::path staging;
  // Until the swap has made the staging copy the installed application, or left the
  // previous one under its name.
  bool stagingOwned = false;

  Resources() = default;
  Resources(const Resources&) = delete;
  Resources& operator=(const Resources&) = delete;
  // The later acquired first: the staging copy, then the image.
  ~Resources() {
    if (stagingOwned) ignoringFailure([&] { platform::removeItem(staging); });
    if (mounted) {
      observePhase(observer, UpdatePhase::detach,
                   [&] { ignoringFailure([&] { detachDiskImage(*mounted); }); });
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

StagedUpdate prepare(const InstallPlan& plan,
                     const std::optional<platform::ProcessUser>& planAuthor,
                     UpdateObserver* observer, std::stop_token stop) {
  const std::filesystem::path installed = checkedTarget(plan);
  const std::filesystem::path image = absoluteLocation(plan.dmgPath);
  const auto stopIfAsked = [&] {
    if (stop.stop_requested()) throw stopped();
  };
  auto staged = std::make_unique<StagedUpdate::Resources>();
  staged->observer = observer;
  staged->target = installed;
  const std::filesystem::path& target = staged->target;
  // As the plan's author, who may not lend root's reach.
  std::string digest;
  {
    const platform::ActingUser author(planAuthor);
    staged->imageFile.emplace(image);
    digest =
        observePhase(observer, UpdatePhase::checksum, [&] { return sha256(*staged->imageFile); });
  }
  // What a killed run left mounted from this very file goes before anything else happens
  // to it: under the installation's lock, no live run is using it.
  detachVolumesLeftFrom(*staged->imageFile);
  if (digest != asciiLowercase(plan.expectedSHA256)) {
    throw InstallerError::checksumMismatch();
  }
  stopIfAsked();
  observePhase(observer, UpdatePhase::validateInstalled, [&] {
    validateApplication(target, plan.expectedBundleIdentifier, plan.expectedTeamIdentifier);
  });
  stopIfAsked();

  staged->mounted = observePhase(observer, UpdatePhase::attach,
                                 [&] { return attachDiskImage(*staged->imageFile); });

  const std::filesystem::path candidate = observePhase(observer, UpdatePhase::find, [&] {
    return findApplication(staged->mounted->mountPoint, plan.expectedBundleIdentifier);
  });
  const auto validateNewApplication = [&](UpdatePhase gate, const std::filesystem::path& at) {
    observePhase(observer, gate, [&] {
      validateApplication(at, plan.expectedBundleIdentifier, plan.expectedTeamIdentifier,
                          plan.expectedVersion, plan.expectedBuild);
    });
  };
  validateNewApplication(UpdatePhase::validateImage, candidate);
  stopIfAsked();

  staged->token = platform::randomUuidString();
  staged->staging = target.parent_path() / (std::string(kStagingPrefix) + staged->token + ".app");
  staged->stagingOwned = true;

  const ProcessResult copy = observePhase(observer, UpdatePhase::copy, [&] {
    return run(platform::installedLayout().copyTool,
               {candidate.string(), staged->staging.string()});
  });
  if (copy.status != 0) {
    throw InstallerError::installationFailed(
        messageFromOutput(copy.standardError, "ditto failed."));
  }
  stopIfAsked();
  {
    // Flushed beside the copy's validation rather than in the swap, in the downtime; a
    // failure shows again there.
    const std::jthread flush(
        [&] { ignoringFailure([&] { platform::flushFileSystemOf(staged->staging); }); });
    validateNewApplication(UpdatePhase::validateCopy, staged->staging);
  }
  return StagedUpdate(std::move(staged));
}

void recheck(const StagedUpdate& staged, const InstallPlan& plan) {
  const StagedUpdate::Resources& resources = *staged.resources_;
  observePhase(resources.observer, UpdatePhase::recheck, [&] {
    if (checkedTarget(plan) != resources.target) throw InstallerError::invalidArguments();
    validateApplication(resources.target, plan.expectedBundleIdentifier,
                        plan.expectedTeamIdentifier);
  });
}

std::filesystem::path commit(StagedUpdate& staged, const InstallPlan& plan) {
  StagedUpdate::Resources& resources = *staged.resources_;
  UpdateObserver* const observer = resources.observer;
  const std::filesystem::path& target = resources.target;
  const std::string backupName = std::string(kBackupPrefix) + resources.token + ".app";
  const std::filesystem::path backup = target.parent_path() / backupName;

  observePhase(observer, UpdatePhase::swap, [&] {
    try {
      platform::replaceItem(target, resources.staging, backupName);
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
        restorePrevious(target, backup);
      } else {
        platform::removeItem(target);
      }
    });
  });
  observePhase(observer, UpdatePhase::validateSwapped, [&] {
    validateApplication(target, plan.expectedBundleIdentifier, plan.expectedTeamIdentifier,
                        plan.expectedVersion, plan.expectedBuild);
  });
  restore.cancel();
  return backup;
}

std::filesystem::path install(const InstallPlan& plan,
                              const std::optional<platform::ProcessUser>& planAuthor,
                              UpdateObserver* observer) {
  StagedUpdate staged = prepare(plan, planAuthor, observer);
  return commit(staged, plan);
}

void launchApplication(const std::filesystem::path& at,
                       const std::optional<platform::ProcessUser>& as) {
  // An absolute path can never be taken for one of the tool's options.
  const ProcessResult launch = run(platform::installedLayout().launchTool,
                                   {"-n", absoluteLocation(at).string()}, {.runAs = as});
  if (launch.status != 0) {
    throw InstallerError::installationFailed(
        messageFromOutput(launch.standardError, "Could not relaunch Tamblor."));
  }
}

void rollback(const std::filesystem::path& target,
              const std::optional<std::filesystem::path>& backup) {
  if (!backup || !platform::fileExists(*backup)) return;
  try {
    // The target's folder resolved as install resolved it; a missing one fails the move.
    restorePrevious(installedLocation(target).value_or(absoluteLocation(target)), *backup);
  } catch (const std::exception& failure) {
    throw InstallerError::installationFailed(
        "The new app did not launch and restoring the previous app failed: " +
        std::string(failure.what()));
  }
}

std::filesystem::path absoluteLocation(const std::filesystem::path& path) {
  if (path.is_absolute()) return path;
  // std::filesystem::absolute refuses an empty path, which is the working directory.
  const std::filesystem::path workingDirectory = std::filesystem::current_path();
  return path.empty() ? workingDirectory : workingDirectory / path;
}

}  // namespace TamblorUpdater
