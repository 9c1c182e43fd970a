#include "TamblorUpdater/Installation.h"

#include <algorithm>
#include <string>

#include "TamblorUpdater/DiskImages.h"
#include "TamblorUpdater/FileManager.h"
#include "TamblorUpdater/InstallerError.h"
#include "TamblorUpdater/ScopeGuard.h"
#include "TamblorUpdater/Subprocess.h"
#include "TamblorUpdater/Verification.h"
#include "platform/InstalledLayout.h"
#include "platform/ReadOnlyFile.h"
#include "platform/Uuid.h"

namespace TamblorUpdater {

namespace {

constexpr std::string_view kSwapFailureAdvice =
    " If Tamblor is owned by another user, install the DMG manually or correct the "
    "application permissions.";

// Absolute, without "." and ".." components, redundant separators or a trailing one.
std::filesystem::path standardized(const std::string& path) {
  std::filesystem::path result = std::filesystem::absolute(path).lexically_normal();
  if (!result.has_filename() && result.has_relative_path()) result = result.parent_path();
  return result;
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

template <typename Action>
void ignoringFailure(Action&& action) noexcept {
  try {
    action();
  } catch (...) {
    // Clean-up: its failure must never replace the outcome being reported.
  }
}

// Puts the previous bundle at backup back at target. What is at the target is swapped
// out and only then removed, so that the target holds a whole application at every
// moment, whenever the updater may be stopped. If the swap cannot be made, the plain way:
// remove the target, then move the backup in.
void restorePrevious(const std::filesystem::path& target, const std::filesystem::path& backup) {
  if (fileExists(target)) {
    const std::string rejectedName = ".Tamblor-rejected-" + platform::randomUuidString() + ".app";
    try {
      replaceItem(target, backup, rejectedName);
    } catch (const IncompleteReplacement&) {
      // The previous bundle is at the target already; the rejected one is at backup.
      ignoringFailure([&] { removeItem(backup); });
      return;
    } catch (const std::exception&) {
      // Unless the swap went through before the failure (a failed sync of the folder).
      if (fileExists(backup)) {
        ignoringFailure([&] { removeItem(target); });
        moveItem(backup, target);
        return;
      }
    }
    ignoringFailure(
        [&] { removeItem(standardized(target.string()).parent_path() / rejectedName); });
    return;
  }
  moveItem(backup, target);
}

}  // namespace

std::filesystem::path install(const InstallPlan& plan) {
  const std::filesystem::path image = standardized(plan.dmgPath);
  const std::filesystem::path target = standardized(plan.targetAppPath);

  if (!fileExists(image) || !fileExists(target) || asciiLowercase(pathExtension(target)) != "app") {
    throw InstallerError::invalidArguments();
  }
  // Opened once, so that the bytes mounted are the bytes hashed, whatever becomes of the
  // image's name meanwhile.
  platform::ReadOnlyFile imageFile(image);
  if (sha256(imageFile) != asciiLowercase(plan.expectedSHA256)) {
    throw InstallerError::checksumMismatch();
  }
  validateApplication(target, plan.expectedBundleIdentifier, plan.expectedTeamIdentifier);

  const MountedImage mounted = attachDiskImage(imageFile);
  const ScopeGuard detach([&] { ignoringFailure([&] { detachDiskImage(mounted); }); });

  const std::filesystem::path candidate =
      findApplication(mounted.mountURL, plan.expectedBundleIdentifier);
  const auto validateNewApplication = [&](const std::filesystem::path& at) {
    validateApplication(at, plan.expectedBundleIdentifier, plan.expectedTeamIdentifier,
                        plan.expectedVersion, plan.expectedBuild);
  };
  validateNewApplication(candidate);

  const std::filesystem::path parent = target.parent_path();
  const std::string token = platform::randomUuidString();
  const std::filesystem::path staging = parent / (".Tamblor-update-" + token + ".app");
  const std::string backupName = ".Tamblor-backup-" + token + ".app";
  const std::filesystem::path backup = parent / backupName;
  // After a replacement that could not be undone the staging name holds the previous
  // application, which must never be removed.
  bool stagingHoldsPreviousApplication = false;
  const ScopeGuard removeStaging([&] {
    if (!stagingHoldsPreviousApplication) ignoringFailure([&] { removeItem(staging); });
  });

  const ProcessResult copy =
      run(platform::installedLayout().copyTool, {candidate.string(), staging.string()});
  if (copy.status != 0) {
    throw InstallerError::installationFailed(text(copy.stderr, "ditto failed."));
  }
  validateNewApplication(staging);

  try {
    replaceItem(target, staging, backupName);
  } catch (const IncompleteReplacement& failure) {
    stagingHoldsPreviousApplication = true;
    throw InstallerError::installationFailed(failure.what() + std::string(kSwapFailureAdvice));
  } catch (const std::exception& failure) {
    throw InstallerError::installationFailed(failure.what() + std::string(kSwapFailureAdvice));
  }

  try {
    validateNewApplication(target);
  } catch (...) {
    if (fileExists(backup)) {
      ignoringFailure([&] { restorePrevious(target, backup); });
    } else {
      ignoringFailure([&] { removeItem(target); });
    }
    throw;
  }
  return backup;
}

void launchApplication(const std::filesystem::path& at) {
  // An absolute path can never be taken for one of the tool's options.
  const ProcessResult launch =
      run(platform::installedLayout().launchTool, {"-n", std::filesystem::absolute(at).string()});
  if (launch.status != 0) {
    throw InstallerError::installationFailed(text(launch.stderr, "Could not relaunch Tamblor."));
  }
}

void rollback(const std::filesystem::path& target,
              const std::optional<std::filesystem::path>& backup) {
  if (!backup || !fileExists(*backup)) return;
  try {
    restorePrevious(target, *backup);
  } catch (const std::exception& failure) {
    throw InstallerError::installationFailed(
        "The new app did not launch and restoring the previous app failed: " +
        std::string(failure.what()));
  }
}

}  // namespace TamblorUpdater
