// The C++ face of tamblor/client.h: the same calls, failures raised as tamblor::Error.
// Needs C++17 (std::optional, std::function).
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include "tamblor/client.h"

namespace tamblor {

// A failed call: what() is the one-line message, code() one of the TAMBLOR_ERROR_ codes.
class Error : public std::runtime_error {
 public:
  Error(int code, int systemErrno, const std::string& message)
      : std::runtime_error(message), code_(code), systemErrno_(systemErrno) {}

  int code() const noexcept { return code_; }
  int systemErrno() const noexcept { return systemErrno_; }

 private:
  int code_;
  int systemErrno_;
};

struct Plan {
  std::string dmgPath;
  std::string targetAppPath;
  std::string expectedBundleIdentifier;
  std::string expectedTeamIdentifier;
  std::string expectedVersion;
  std::string expectedBuild;
  std::string expectedSHA256;
  std::string statusPath;
  // The optional members: see tamblor_plan_options. None: left out of the plan.
  std::optional<double> confirmationTimeout;
  std::optional<double> parentExitTimeout;
  // false: not started again (without_relaunch); true is the default, written as none.
  std::optional<bool> relaunch;
  // The downloaded delta the update is made from (delta_path); none: the image.
  std::optional<std::string> deltaPath;
};

// See tamblor_update_outcome; the same values.
enum class UpdateOutcome {
  unknown = TAMBLOR_OUTCOME_UNKNOWN,
  updated = TAMBLOR_OUTCOME_UPDATED,
  appStillRunning = TAMBLOR_OUTCOME_APP_STILL_RUNNING,
  checksumMismatch = TAMBLOR_OUTCOME_CHECKSUM_MISMATCH,
  invalidDiskImage = TAMBLOR_OUTCOME_INVALID_DISK_IMAGE,
  applicationNotFound = TAMBLOR_OUTCOME_APPLICATION_NOT_FOUND,
  signatureRejected = TAMBLOR_OUTCOME_SIGNATURE_REJECTED,
  identityMismatch = TAMBLOR_OUTCOME_IDENTITY_MISMATCH,
  invalidApplication = TAMBLOR_OUTCOME_INVALID_APPLICATION,
  invalidArguments = TAMBLOR_OUTCOME_INVALID_ARGUMENTS,
  anotherUpdateRunning = TAMBLOR_OUTCOME_ANOTHER_UPDATE_RUNNING,
  installationFailed = TAMBLOR_OUTCOME_INSTALLATION_FAILED,
  relaunchFailed = TAMBLOR_OUTCOME_RELAUNCH_FAILED,
  startNotConfirmed = TAMBLOR_OUTCOME_START_NOT_CONFIRMED,
  quitBeforeConfirming = TAMBLOR_OUTCOME_QUIT_BEFORE_CONFIRMING,
  rollbackFailed = TAMBLOR_OUTCOME_ROLLBACK_FAILED,
  outOfResources = TAMBLOR_OUTCOME_OUT_OF_RESOURCES,
  systemFailure = TAMBLOR_OUTCOME_SYSTEM_FAILURE,
  deltaNotApplied = TAMBLOR_OUTCOME_DELTA_NOT_APPLIED,
};

struct Status {
  bool succeeded = false;
  std::string message;
  std::string version;
  UpdateOutcome outcome = UpdateOutcome::unknown;
  // The update's delta could not be applied (TAMBLOR_DELTA_NOT_APPLIED): check with
  // UpdateSource::noDelta set, for the full image.
  bool deltaNotApplied = false;
};

namespace detail {

inline void check(int code, const tamblor_error& error) {
  if (code != TAMBLOR_OK) throw Error(error.code, error.system_errno, error.message);
}

// The C calls take NUL-terminated texts: one with a NUL inside would arrive cut short.
inline const char* text(const std::string& value, const char* what) {
  if (value.find('\0') != std::string::npos) {
    throw Error(TAMBLOR_ERROR_INVALID_ARGUMENT, 0, std::string(what) + " holds a NUL character");
  }
  return value.c_str();
}

inline const char* member(const std::string& value, const char* name) {
  if (value.find('\0') != std::string::npos) {
    throw Error(TAMBLOR_ERROR_INVALID_PLAN, 0,
                std::string("Cannot write the install plan: member \"") + name +
                    "\" holds a NUL character");
  }
  return value.c_str();
}

// tamblor_plan_options leaves a zero member out; a value the application set is never
// left out.
inline double option(double value, const char* name) {
  if (value == 0) {
    throw Error(
        TAMBLOR_ERROR_INVALID_PLAN, 0,
        std::string("Cannot write the install plan: member \"") + name + "\" must not be 0");
  }
  return value;
}

}  // namespace detail

// See tamblor_write_plan_with_options.
inline void writePlan(const Plan& plan, const std::string& planPath) {
  tamblor_plan cPlan{};
  cPlan.dmg_path = detail::member(plan.dmgPath, "dmgPath");
  cPlan.target_app_path = detail::member(plan.targetAppPath, "targetAppPath");
  cPlan.expected_bundle_identifier =
      detail::member(plan.expectedBundleIdentifier, "expectedBundleIdentifier");
  cPlan.expected_team_identifier =
      detail::member(plan.expectedTeamIdentifier, "expectedTeamIdentifier");
  cPlan.expected_version = detail::member(plan.expectedVersion, "expectedVersion");
  cPlan.expected_build = detail::member(plan.expectedBuild, "expectedBuild");
  cPlan.expected_sha256 = detail::member(plan.expectedSHA256, "expectedSHA256");
  cPlan.status_path = detail::member(plan.statusPath, "statusPath");
  tamblor_plan_options options{};
  options.size = sizeof options;
  if (plan.confirmationTimeout) {
    options.confirmation_timeout = detail::option(*plan.confirmationTimeout, "confirmationTimeout");
  }
  if (plan.parentExitTimeout) {
    options.parent_exit_timeout = detail::option(*plan.parentExitTimeout, "parentExitTimeout");
  }
  options.without_relaunch = plan.relaunch == false ? 1 : 0;
  if (plan.deltaPath) options.delta_path = detail::member(*plan.deltaPath, "deltaPath");
  tamblor_error error{};
  detail::check(tamblor_write_plan_with_options(&cPlan, &options,
                                                detail::text(planPath, "the plan path"), &error),
                error);
}

// See tamblor_confirm_update.
inline void confirmUpdate(const std::string& statusPath) {
  tamblor_error error{};
  detail::check(tamblor_confirm_update(detail::text(statusPath, "the status path"), &error), error);
}

// See tamblor_update_prepared.
inline bool updatePrepared(const std::string& statusPath) {
  int prepared = 0;
  tamblor_error error{};
  detail::check(
      tamblor_update_prepared(detail::text(statusPath, "the status path"), &prepared, &error),
      error);
  return prepared != 0;
}

// See tamblor_start_updater. Returns the updater's process id.
inline pid_t startUpdater(const std::string& updaterPath, const std::string& planPath) {
  tamblor_error error{};
  pid_t pid = 0;
  detail::check(tamblor_start_updater(detail::text(updaterPath, "the updater path"),
                                      detail::text(planPath, "the plan path"), &pid, &error),
                error);
  return pid;
}

// See tamblor_take_status: none when there was no status.
inline std::optional<Status> takeStatus(const std::string& statusPath) {
  tamblor_error error{};
  tamblor_status status{};
  tamblor_update_outcome outcome = TAMBLOR_OUTCOME_UNKNOWN;
  detail::check(tamblor_take_status_with_outcome(detail::text(statusPath, "the status path"),
                                                 &status, &outcome, &error),
                error);
  struct Release {
    tamblor_status* status;
    ~Release() { tamblor_status_free(status); }
  } release{&status};
  if (status.found == 0) return std::nullopt;
  Status taken;
  taken.succeeded = status.succeeded != 0;
  taken.message = status.message;
  taken.version = status.version;
  taken.outcome = static_cast<UpdateOutcome>(outcome);
  taken.deltaNotApplied =
      !taken.succeeded && taken.message.rfind(TAMBLOR_DELTA_NOT_APPLIED, 0) == 0;
  return taken;
}

// See tamblor_update_source; empty texts are the NULLs there.
struct UpdateSource {
  std::string feedUrl;
  std::string updaterPath;
  std::string appPath;              // empty: the bundle of the running executable
  std::string caFile;               // empty: the system's certificate authorities
  std::string skippedBuild;         // empty: none
  unsigned int timeoutSeconds = 0;  // 0: 30
  std::string channel;              // empty: releases of no channel only
  std::string stateFolder;          // empty: the user's own (see state_folder)
  bool noDelta = false;             // true: the full image always, never a delta
};

// See tamblor_update.
struct Update {
  std::string appPath;
  std::string bundleIdentifier;
  std::string teamIdentifier;
  std::string version;
  std::string build;
  std::string sha256;
  std::string imageUrl;
  std::string imageName;
  unsigned long long size = 0;
  std::optional<std::string> releaseNotes;
  // See tamblor_delta: what downloadUpdate downloads instead of the image.
  struct Delta {
    std::string sha256;
    std::string url;
    std::string name;
    unsigned long long size = 0;
  };
  std::optional<Delta> delta;
};

namespace detail {

struct CSource {
  tamblor_update_source source;
  explicit CSource(const UpdateSource& from) : source() {
    source.size = sizeof source;
    source.feed_url = text(from.feedUrl, "the feed URL");
    source.updater_path = text(from.updaterPath, "the updater path");
    source.app_path = from.appPath.empty() ? nullptr : text(from.appPath, "the app path");
    source.ca_file = from.caFile.empty() ? nullptr : text(from.caFile, "the CA file");
    source.skipped_build =
        from.skippedBuild.empty() ? nullptr : text(from.skippedBuild, "the skipped build");
    source.timeout_seconds = from.timeoutSeconds;
    source.channel = from.channel.empty() ? nullptr : text(from.channel, "the channel");
    source.state_folder =
        from.stateFolder.empty() ? nullptr : text(from.stateFolder, "the state folder");
  }
};

struct CUpdate {
  tamblor_update update{};
  ~CUpdate() { tamblor_update_free(&update); }
};

struct CDelta {
  tamblor_delta delta{};
  CDelta() { delta.size = sizeof delta; }
  ~CDelta() { tamblor_delta_free(&delta); }
};

}  // namespace detail

// See tamblor_check_for_update_with_delta, or with source.noDelta tamblor_check_for_update:
// none when the application is up to date.
inline std::optional<Update> checkForUpdate(const UpdateSource& source) {
  const detail::CSource cSource(source);
  detail::CUpdate found;
  detail::CDelta delta;
  tamblor_error error{};
  detail::check(source.noDelta ? tamblor_check_for_update(&cSource.source, &found.update, &error)
                               : tamblor_check_for_update_with_delta(&cSource.source, &found.update,
                                                                     &delta.delta, &error),
                error);
  if (found.update.available == 0) return std::nullopt;
  const tamblor_update& u = found.update;
  Update update;
  update.appPath = u.app_path;
  update.bundleIdentifier = u.bundle_identifier;
  update.teamIdentifier = u.team_identifier;
  update.version = u.version;
  update.build = u.build;
  update.sha256 = u.sha256;
  update.imageUrl = u.image_url;
  update.imageName = u.image_name;
  update.size = u.size;
  if (u.release_notes != nullptr) update.releaseNotes = std::string(u.release_notes);
  if (delta.delta.available != 0) {
    update.delta =
        Update::Delta{delta.delta.sha256, delta.delta.url, delta.delta.name, delta.delta.length};
  }
  return update;
}

// What a progress callback answers, the C callback's return value: proceed (0) to go
// on, stop (non-zero) to stop the download with TAMBLOR_ERROR_CANCELLED. An enum rather
// than a bool, so that callbacks written when true meant "go on" no longer compile
// instead of stopping every download.
enum class ProgressAnswer : int { proceed = 0, stop = 1 };

// Receives the bytes so far and the image's size; answers whether to stop.
using DownloadProgress =
    std::function<ProgressAnswer(unsigned long long received, unsigned long long total)>;

// See tamblor_download_update: the update's delta when it has one, else its image.
// Returns the file's path, folder/imageName (or the delta's name).
inline std::string downloadUpdate(const UpdateSource& source, const Update& update,
                                  const std::string& folder,
                                  const DownloadProgress& progress = nullptr) {
  const detail::CSource cSource(source);
  const std::string& sha256 = update.delta ? update.delta->sha256 : update.sha256;
  const std::string& url = update.delta ? update.delta->url : update.imageUrl;
  const std::string& name = update.delta ? update.delta->name : update.imageName;
  tamblor_update cUpdate{};
  cUpdate.available = 1;
  cUpdate.sha256 = const_cast<char*>(detail::text(sha256, "the SHA-256"));
  cUpdate.image_url = const_cast<char*>(detail::text(url, "the image URL"));
  cUpdate.image_name = const_cast<char*>(detail::text(name, "the image name"));
  cUpdate.size = update.delta ? update.delta->size : update.size;
  tamblor_error error{};
  const auto call = [](void* context, unsigned long long received, unsigned long long total) {
    return static_cast<int>((*static_cast<const DownloadProgress*>(context))(received, total));
  };
  const void* context = &progress;
  detail::check(tamblor_download_update(
                    &cSource.source, &cUpdate, detail::text(folder, "the download folder"),
                    progress ? +call : nullptr, const_cast<void*>(context), &error),
                error);
  return folder + (!folder.empty() && folder.back() == '/' ? "" : "/") + name;
}

// The plan that installs the downloaded update over the installed bundle: from the delta
// when the update has one (imagePath is then the delta's), else from the image.
inline Plan planFor(const Update& update, const std::string& imagePath,
                    const std::string& statusPath) {
  Plan plan;
  plan.dmgPath = imagePath;
  if (update.delta) plan.deltaPath = imagePath;
  plan.targetAppPath = update.appPath;
  plan.expectedBundleIdentifier = update.bundleIdentifier;
  plan.expectedTeamIdentifier = update.teamIdentifier;
  plan.expectedVersion = update.version;
  plan.expectedBuild = update.build;
  plan.expectedSHA256 = update.delta ? update.delta->sha256 : update.sha256;
  plan.statusPath = statusPath;
  return plan;
}

}  // namespace tamblor
