#include "client/PlanOptions.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>

#include "client/ClientError.h"

namespace tamblor::internal {

namespace {

// New members are 8 bytes wide, so that the struct has no padding that an older library
// could take, uninitialised, for a member it does not know.
static_assert(sizeof(tamblor_plan_options) % 8 == 0);

// The size of the first published tamblor_plan_options; never changes.
constexpr std::size_t kFirstOptionsSize =
    offsetof(tamblor_plan_options, confirmation_timeout) + sizeof(double);

}  // namespace

tamblor_plan_options knownPlanOptions(const tamblor_plan_options& options) {
  if (options.size < kFirstOptionsSize) {
    throw ClientError(TAMBLOR_ERROR_INVALID_ARGUMENT,
                      "options->size is " + std::to_string(options.size) +
                          ", below that of any tamblor_plan_options (" +
                          std::to_string(kFirstOptionsSize) + ")");
  }
  const auto* bytes = reinterpret_cast<const unsigned char*>(&options);
  const bool unknownMemberSet =
      std::any_of(bytes + std::min(options.size, sizeof options), bytes + options.size,
                  [](unsigned char b) { return b != 0; });
  if (unknownMemberSet) {
    throw ClientError(TAMBLOR_ERROR_UNSUPPORTED,
                      "options hold members that this version of the library does not know");
  }
  tamblor_plan_options known{};
  std::memcpy(&known, &options, std::min(options.size, sizeof known));
  return known;
}

void addPlanOptions(const tamblor_plan_options& options, TamblorUpdater::InstallPlan& plan) {
  if (options.confirmation_timeout != 0) plan.confirmationTimeout = options.confirmation_timeout;
  if (options.parent_exit_timeout != 0) plan.parentExitTimeout = options.parent_exit_timeout;
  if (options.without_relaunch != 0) plan.relaunch = false;
  if (options.delta_path != nullptr) plan.deltaPath = options.delta_path;
}

}  // namespace tamblor::internal
