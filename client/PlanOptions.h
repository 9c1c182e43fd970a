#pragma once

#include "formats/InstallRecords.h"
#include "tamblor/client.h"

namespace tamblor::internal {

// The caller's options as this library knows them: the first options->size bytes, the
// members beyond them zero. Raises ClientError: TAMBLOR_ERROR_INVALID_ARGUMENT for a
// size below the first version's, TAMBLOR_ERROR_UNSUPPORTED for a non-zero member this
// library does not know.
tamblor_plan_options knownPlanOptions(const tamblor_plan_options& options);

// Sets the plan's optional members from the options' non-zero ones.
void addPlanOptions(const tamblor_plan_options& options, TamblorUpdater::InstallPlan& plan);

}  // namespace tamblor::internal
