// The C++ face of tamblor/client.h: the same calls, failures raised as tamblor::Error.
// Needs C++17 (std::optional).
#pragma once

#include <sys/types.h>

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
};

struct Status {
  bool succeeded = false;
  std::string message;
  std::string version;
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
  detail::check(tamblor_take_status(detail::text(statusPath, "the status path"), &status, &error),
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
  return taken;
}

}  // namespace tamblor
