// The C entry points: each converts its arguments, runs one call of the library and
// turns any failure into a code and the caller's error report.
#include <cstdlib>
#include <cstring>

#include "client/ClientError.h"
#include "client/ImageDownload.h"
#include "client/PlanOptions.h"
#include "client/PlanWriter.h"
#include "client/StatusTaker.h"
#include "client/UpdateCheck.h"
#include "client/UpdateConfirmation.h"
#include "client/UpdateReadiness.h"
#include "client/UpdaterStart.h"
#include "formats/PlanFormat.h"
#include "formats/UpdateOutcome.h"
#include "tamblor/client.h"

namespace {

using tamblor::internal::ClientError;
using tamblor::internal::reportFailures;

// The C values follow the outcomes' order from 1, both only ever added to at the end.
static_assert(TAMBLOR_OUTCOME_UPDATED ==
              static_cast<int>(TamblorUpdater::formats::UpdateOutcome::updated) + 1);
// outcomeFrom's +1 conversion depends on these equalities holding.
static_assert(TAMBLOR_OUTCOME_SYSTEM_FAILURE ==
              static_cast<int>(TamblorUpdater::formats::UpdateOutcome::systemFailure) + 1);
static_assert(TAMBLOR_OUTCOME_DELTA_NOT_APPLIED ==
              static_cast<int>(TamblorUpdater::formats::UpdateOutcome::deltaNotApplied) + 1);

// A known name maps to its enum value plus 1, e.g. updated becomes TAMBLOR_OUTCOME_UPDATED. Names
// this library does not know give TAMBLOR_OUTCOME_UNKNOWN instead of failing.
tamblor_update_outcome outcomeFrom(const std::string& name) {
  const auto known = TamblorUpdater::formats::outcomeNamed(name);
  if (!known) return TAMBLOR_OUTCOME_UNKNOWN;
  return static_cast<tamblor_update_outcome>(static_cast<int>(*known) + 1);
}

// The ClientError carries the invalid-argument code and a message naming the argument, e.g.
// "plan_path is NULL", which reportFailures passes on to the caller.
void requireArgument(const void* pointer, const char* what) {
  if (pointer == nullptr) {
    throw ClientError(TAMBLOR_ERROR_INVALID_ARGUMENT, std::string(what) + " is NULL");
  }
}

TamblorUpdater::InstallPlan planFrom(const tamblor_plan& plan) {
  // The order here must match kPlanMembers, since index i pairs this pointer with that entry's
  // name and field; the static_assert checks only the count.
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
    // The first missing member stops the conversion, and the error names it.
    if (members[i] == nullptr) {
      throw ClientError(TAMBLOR_ERROR_INVALID_PLAN, "Cannot write the install plan: member \"" +
                                                        std::string(member.name) + "\" is missing");
    }
    // Assigns through the entry's member pointer to the matching field of the plan.
    result.*member.field = members[i];
  }
  return result;
}

// Checks the arguments, then writes the plan with what addOptions sets.
template <typename AddOptions>
void writeCPlan(const tamblor_plan* plan, const char* planPath, AddOptions addOptions) {
  // Both checks come before planFrom dereferences `plan`.
  requireArgument(plan, "plan");
  requireArgument(planPath, "plan_path");
  TamblorUpdater::InstallPlan written = planFrom(*plan);
  // The options are applied to the filled plan before it is written.
  addOptions(written);
  tamblor::internal::writePlan(written, planPath);
}

// Uses malloc so the C caller, and the *_free functions here, release copies with free; a failed
// allocation throws bad_alloc instead of returning null.
char* copyText(const std::string& text) {
  char* copy = static_cast<char*>(std::malloc(text.size() + 1));
  if (copy == nullptr) throw std::bad_alloc();
  std::memcpy(copy, text.c_str(), text.size() + 1);
  return copy;
}

// Used when timeout_seconds is zero or negative.
constexpr long kDefaultTimeoutSeconds = 30;

// The members up to and including the one at `end` are readable in a source whose
// size the caller set.
template <typename Member>
bool hasMember(const tamblor_update_source& source, const Member* member) {
  // Byte offset of the end of the member: a member at offset 40 that is 8 bytes long ends at 48,
  // so source.size must be at least 48. A caller built with a smaller struct thus skips members it
  // lacks.
  const auto end =
      reinterpret_cast<const char*>(member + 1) - reinterpret_cast<const char*>(&source);
  return source.size >= static_cast<std::size_t>(end);
}

tamblor::internal::UpdateSource sourceFrom(const tamblor_update_source* source) {
  requireArgument(source, "source");
  // timeout_seconds is required in every caller's struct; channel and state_folder are read only
  // when the size covers them.
  if (!hasMember(*source, &source->timeout_seconds)) {
    throw ClientError(TAMBLOR_ERROR_INVALID_ARGUMENT,
                      "source->size is not sizeof(tamblor_update_source)");
  }
  requireArgument(source->feed_url, "source->feed_url");
  requireArgument(source->updater_path, "source->updater_path");
  tamblor::internal::UpdateSource result{.feedUrl = source->feed_url,
                                         .updaterPath = source->updater_path};
  if (source->app_path != nullptr) result.appPath = source->app_path;
  if (source->skipped_build != nullptr) result.skippedBuild = source->skipped_build;
  if (source->ca_file != nullptr) result.http.caFile = source->ca_file;
  if (hasMember(*source, &source->channel) && source->channel != nullptr)
    result.channel = source->channel;
  if (hasMember(*source, &source->state_folder) && source->state_folder != nullptr)
    result.stateFolder = source->state_folder;
  // Zero or negative falls back to 30 seconds.
  result.http.timeoutSeconds = source->timeout_seconds > 0
                                   ? static_cast<long>(source->timeout_seconds)
                                   : kDefaultTimeoutSeconds;
  return result;
}

// An update as the C caller holds it, read back: what the download needs.
tamblor::internal::UpdateOffer offerFrom(const tamblor_update* update) {
  requireArgument(update, "update");
  // A record checkForUpdate left empty has available == 0.
  if (update->available == 0) {
    throw ClientError(TAMBLOR_ERROR_INVALID_ARGUMENT, "update holds no available update");
  }
  // All three are required; the error does not say which one is missing.
  for (const char* member : {update->image_url, update->image_name, update->sha256}) {
    requireArgument(member, "a member of update");
  }
  tamblor::internal::UpdateOffer offer;
  offer.imageUrl = update->image_url;
  offer.imageName = update->image_name;
  offer.release.record.sha256 = update->sha256;
  offer.release.size = update->size;
  tamblor::internal::requireWebUrl(offer.imageUrl, "The image URL");
  // The name must be a plain file name: not empty, no slash, not starting with a dot, so "../x"
  // and ".hidden" are refused. The empty check must come first for front() to be valid.
  if (offer.imageName.empty() || offer.imageName.find('/') != std::string::npos ||
      offer.imageName.front() == '.') {
    throw ClientError(TAMBLOR_ERROR_INVALID_ARGUMENT,
                      "update->image_name \"" + offer.imageName + "\" is not a file name");
  }
  return offer;
}

// Each string is a new malloc copy; release_notes stays as it was when the offer has none. A throw
// partway leaves earlier copies in `update`, which checkForUpdate frees.
void fillUpdate(const tamblor::internal::UpdateOffer& offer, tamblor_update& update) {
  const TamblorUpdater::formats::ReleaseRecord& record = offer.release.record;
  update.available = 1;
  update.size = offer.release.size;
  update.app_path = copyText(offer.app.path);
  update.bundle_identifier = copyText(record.bundleIdentifier);
  update.team_identifier = copyText(offer.teamIdentifier);
  update.version = copyText(record.version);
  update.build = copyText(record.build);
  update.sha256 = copyText(record.sha256);
  update.image_url = copyText(offer.imageUrl);
  update.image_name = copyText(offer.imageName);
  if (offer.release.releaseNotes) update.release_notes = copyText(*offer.release.releaseNotes);
}

// The delta's members fill what the caller's size holds.
void fillDelta(const tamblor::internal::DeltaOffer& offer, tamblor_delta& delta) {
  // length comes from the delta's size.
  delta.available = 1;
  delta.sha256 = copyText(offer.delta.sha256);
  delta.url = copyText(offer.url);
  delta.name = copyText(offer.name);
  delta.length = offer.delta.size;
}

// Checks for the update, and with `delta` for the delta besides.
int checkForUpdate(const tamblor_update_source* source, tamblor_update* update,
                   tamblor_delta* delta, tamblor_error* error) {
  return reportFailures(error, [&] {
    // The update is zeroed first, so on any failure the caller holds an empty record that
    // tamblor_update_free can take.
    requireArgument(update, "update");
    *update = tamblor_update{};
    if (delta != nullptr) {
      // The caller sets delta->size; a smaller value is refused, and the size is kept when the
      // record is cleared.
      if (delta->size < sizeof(tamblor_delta)) {
        throw ClientError(TAMBLOR_ERROR_INVALID_ARGUMENT,
                          "delta->size is not sizeof(tamblor_delta)");
      }
      *delta = tamblor_delta{.size = delta->size};
    }
    tamblor::internal::UpdateSource from = sourceFrom(source);
    // A delta is only requested when the caller gave a record for it.
    from.offerDelta = delta != nullptr;
    const auto offer = tamblor::internal::checkForUpdate(from);
    // No update: the records stay cleared and the call succeeds.
    if (!offer) return;
    // Results are built in locals and copied out only after every allocation succeeded, so the
    // caller never holds a partial record; on failure all copies made so far are freed and the
    // exception rethrown.
    tamblor_update filled{};
    tamblor_delta filledDelta{.size = sizeof(tamblor_delta)};
    try {
      fillUpdate(*offer, filled);
      if (offer->delta) fillDelta(*offer->delta, filledDelta);
    } catch (...) {
      tamblor_update_free(&filled);
      tamblor_delta_free(&filledDelta);
      throw;
    }
    *update = filled;
    // When the offer has no delta, the caller's record receives filledDelta with available still
    // 0.
    if (delta != nullptr) *delta = filledDelta;
  });
}

}  // namespace

extern "C" {

int tamblor_write_plan_with_options(const tamblor_plan* plan, const tamblor_plan_options* options,
                                    const char* plan_path, tamblor_error* error) {
  return reportFailures(error, [&] {
    writeCPlan(plan, plan_path, [&](TamblorUpdater::InstallPlan& written) {
      // A null options pointer writes the plain plan; otherwise the options pass through
      // knownPlanOptions before being added.
      if (options != nullptr) {
        tamblor::internal::addPlanOptions(tamblor::internal::knownPlanOptions(*options), written);
      }
    });
  });
}

int tamblor_write_plan(const tamblor_plan* plan, const char* plan_path, tamblor_error* error) {
  // Same as passing null options.
  return tamblor_write_plan_with_options(plan, nullptr, plan_path, error);
}

int tamblor_write_plan_with_confirmation(const tamblor_plan* plan, double confirmation_timeout,
                                         const char* plan_path, tamblor_error* error) {
  // Not through the options, where zero means none: here it was always refused.
  return reportFailures(error, [&] {
    writeCPlan(plan, plan_path, [&](TamblorUpdater::InstallPlan& written) {
      // The timeout is stored as given.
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
    // `prepared` is set to 0 before status_path is checked, so it reads 0 on any later failure.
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
    // The PID is reported only when the caller asks for it.
    if (updater_pid != nullptr) *updater_pid = pid;
  });
}

int tamblor_take_status(const char* status_path, tamblor_status* status, tamblor_error* error) {
  // The outcome is taken and discarded.
  tamblor_update_outcome ignored = TAMBLOR_OUTCOME_UNKNOWN;
  return tamblor_take_status_with_outcome(status_path, status, &ignored, error);
}

int tamblor_take_status_with_outcome(const char* status_path, tamblor_status* status,
                                     tamblor_update_outcome* outcome, tamblor_error* error) {
  return reportFailures(error, [&] {
    // Status and outcome are reset before anything can fail, so on error the caller sees found = 0
    // and an unknown outcome.
    requireArgument(status, "status");
    *status = tamblor_status{};
    requireArgument(outcome, "outcome");
    *outcome = TAMBLOR_OUTCOME_UNKNOWN;
    requireArgument(status_path, "status_path");
    const auto taken = tamblor::internal::takeStatus(status_path);
    // No status to take: success with found still 0.
    if (!taken) return;
    *outcome = outcomeFrom(taken->outcome);
    // The message is copied first; if copying the version throws, the message is freed before
    // rethrowing, so nothing leaks and *status stays cleared.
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

int tamblor_check_for_update(const tamblor_update_source* source, tamblor_update* update,
                             tamblor_error* error) {
  return checkForUpdate(source, update, nullptr, error);
}

int tamblor_check_for_update_with_delta(const tamblor_update_source* source, tamblor_update* update,
                                        tamblor_delta* delta, tamblor_error* error) {
  // This entry requires a delta; the null check runs through reportFailures, so the caller gets
  // the usual invalid-argument report.
  if (delta == nullptr) {
    return reportFailures(error, [] { requireArgument(nullptr, "delta"); });
  }
  return checkForUpdate(source, update, delta, error);
}

void tamblor_delta_free(tamblor_delta* delta) {
  if (delta == nullptr) return;
  // free accepts null, so unset members are fine; the reset keeps size, so the record can go
  // straight into another call.
  for (char* text : {delta->sha256, delta->url, delta->name}) std::free(text);
  *delta = tamblor_delta{.size = delta->size};
}

// Works on an empty or partly filled record; the reset makes a second call harmless.
void tamblor_update_free(tamblor_update* update) {
  if (update == nullptr) return;
  for (char* text : {update->app_path, update->bundle_identifier, update->team_identifier,
                     update->version, update->build, update->sha256, update->image_url,
                     update->image_name, update->release_notes}) {
    std::free(text);
  }
  *update = tamblor_update{};
}

int tamblor_download_update(const tamblor_update_source* source, const tamblor_update* update,
                            const char* folder, tamblor_progress_callback progress,
                            void* progress_context, tamblor_error* error) {
  return reportFailures(error, [&] {
    // The source is checked before the update, so a bad source is reported first.
    const tamblor::internal::UpdateSource from = sourceFrom(source);
    const tamblor::internal::UpdateOffer offer = offerFrom(update);
    requireArgument(folder, "folder");
    tamblor::internal::DownloadProgress report;
    if (progress != nullptr) {
      // A callback result of 0 maps to true and any other value to false; the lambda captures by
      // reference, which stays valid for the call.
      report = [&](unsigned long long received, unsigned long long total) {
        return progress(progress_context, received, total) == 0;
      };
    }
    // `report` stays empty when no callback was given.
    tamblor::internal::downloadImage(offer, from.http, folder, report);
  });
}

void tamblor_status_free(tamblor_status* status) {
  if (status == nullptr) return;
  // Both members are freed and the record cleared, so freeing it again does nothing.
  std::free(status->message);
  std::free(status->version);
  *status = tamblor_status{};
}

}  // extern "C"
