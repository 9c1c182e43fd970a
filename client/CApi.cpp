// The C entry points: each converts its arguments, runs one call of the library and
// turns any failure into a code and the caller's error report.
#include <cstdlib>
#include <cstring>

#include "client/ClientError.h"
#include "client/PlanOptions.h"
#include "client/PlanWriter.h"
#include "client/StatusTaker.h"
#include "client/UpdateConfirmation.h"
#include "client/UpdateReadiness.h"
#include "client/UpdaterStart.h"
#include "formats/PlanFormat.h"
#include "tamblor/client.h"

namespace {

using tamblor::internal::ClientError;
using tamblor::internal::reportFailures;

void requireArgument(const void* pointer, const char* what) {
  if (pointer == nullptr) {
    throw ClientError(TAMBLOR_ERROR_INVALID_ARGUMENT, std::string(what) + " is NULL");
  }
}

TamblorUpdater::InstallPlan planFrom(const tamblor_plan& plan) {
  const char* const members[] = {
      plan.dmg_path,
      plan.target_app_path,
      plan.expected_bundle_identifier,
      plan.expected_team_identifier,
      plan.expected_version,
      plan.expected_build,
      plan.expected_sha256,
      plan.status_path,
  };
  static_assert(std::size(members) == TamblorUpdater::formats::kPlanMembers.size());
  TamblorUpdater::InstallPlan result;
  for (std::size_t i = 0; i < std::size(members); ++i) {
    const auto& member = TamblorUpdater::formats::kPlanMembers[i];
    if (members[i] == nullptr) {
      throw ClientError(TAMBLOR_ERROR_INVALID_PLAN, "Cannot write the install plan: member \"" +
                                                        std::string(member.name) + "\" is missing");
    }
    result.*member.field = members[i];
  }
  return result;
}

// Checks the arguments, then writes the plan with what addOptions sets.
template <typename AddOptions>
void writeCPlan(const tamblor_plan* plan, const char* planPath, AddOptions addOptions) {
  requireArgument(plan, "plan");
  requireArgument(planPath, "plan_path");
  TamblorUpdater::InstallPlan written = planFrom(*plan);
  addOptions(written);
  tamblor::internal::writePlan(written, planPath);
}

char* copyText(const std::string& text) {
  char* copy = static_cast<char*>(std::malloc(text.size() + 1));
  if (copy == nullptr) throw std::bad_alloc();
  std::memcpy(copy, text.c_str(), text.size() + 1);
  return copy;
}

}  // namespace

extern "C" {

int tamblor_write_plan_with_options(const tamblor_plan* plan, const tamblor_plan_options* options,
                                    const char* plan_path, tamblor_error* error) {
  return reportFailures(error, [&] {
    writeCPlan(plan, plan_path, [&](TamblorUpdater::InstallPlan& written) {
      if (options != nullptr) {
        tamblor::internal::addPlanOptions(tamblor::internal::knownPlanOptions(*options), written);
      }
    });
  });
}

int tamblor_write_plan(const tamblor_plan* plan, const char* plan_path, tamblor_error* error) {
  return tamblor_write_plan_with_options(plan, nullptr, plan_path, error);
}

int tamblor_write_plan_with_confirmation(const tamblor_plan* plan, double confirmation_timeout,
                                         const char* plan_path, tamblor_error* error) {
  // Not through the options, where zero means none: here it was always refused.
  return reportFailures(error, [&] {
    writeCPlan(plan, plan_path, [&](TamblorUpdater::InstallPlan& written) {
      written.confirmationTimeout = confirmation_timeout;
    });
  });
}

int tamblor_confirm_update(const char* status_path, tamblor_error* error) {
  return reportFailures(error, [&] {
    requireArgument(status_path, "status_path");
    tamblor::internal::confirmUpdate(status_path);
  });
}

int tamblor_update_prepared(const char* status_path, int* prepared, tamblor_error* error) {
  return reportFailures(error, [&] {
    requireArgument(prepared, "prepared");
    *prepared = 0;
    requireArgument(status_path, "status_path");
    *prepared = tamblor::internal::updatePrepared(status_path) ? 1 : 0;
  });
}

int tamblor_start_updater(const char* updater_path, const char* plan_path, pid_t* updater_pid,
                          tamblor_error* error) {
  return reportFailures(error, [&] {
    requireArgument(updater_path, "updater_path");
    requireArgument(plan_path, "plan_path");
    const pid_t pid = tamblor::internal::startUpdater(updater_path, plan_path);
    if (updater_pid != nullptr) *updater_pid = pid;
  });
}

int tamblor_take_status(const char* status_path, tamblor_status* status, tamblor_error* error) {
  return reportFailures(error, [&] {
    requireArgument(status, "status");
    *status = tamblor_status{};
    requireArgument(status_path, "status_path");
    const auto taken = tamblor::internal::takeStatus(status_path);
    if (!taken) return;
    tamblor_status filled{.found = 1,
                          .succeeded = taken->succeeded ? 1 : 0,
                          .message = copyText(taken->message),
                          .version = nullptr};
    try {
      filled.version = copyText(taken->version);
    } catch (...) {
      std::free(filled.message);
      throw;
    }
    *status = filled;
  });
}

void tamblor_status_free(tamblor_status* status) {
  if (status == nullptr) return;
  std::free(status->message);
  std::free(status->version);
  *status = tamblor_status{};
}

}  // extern "C"
