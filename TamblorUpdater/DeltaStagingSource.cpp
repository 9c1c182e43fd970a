#include "TamblorUpdater/DeltaStagingSource.h"

#include <optional>
#include <string>

#include "TamblorUpdater/HiddenItems.h"
#include "TamblorUpdater/InstallerError.h"
#include "platform/DeltaUpdate.h"
#include "platform/HandoverFolder.h"

namespace TamblorUpdater {

void DeltaStagingSource::makeCopy(const StagingContext& context) {
  const StagingPlace place = context.reserve();
  const std::string stagingName = place.staging.filename().string();
  const std::filesystem::path folder = context.target.parent_path();
  try {
    observePhase(context.observer, UpdatePhase::copy, [&] {
      // Another user's application gets a copy made where that user cannot reach it until
      // it is theirs, as a copy from an image does.
      if (place.owner) {
        const std::string handoverName = handoverNameOf(place.token);
        recordHiddenItem(context.lock, handoverName);
        platform::HandoverFolder handover(folder, handoverName);
        platform::makeFromDelta(context.download, context.target, handover.descriptor(),
                                stagingName, folder / handoverName / stagingName);
        handover.handOver(stagingName, *place.owner);
      } else {
        platform::makeFromDelta(context.download, context.target, place.staging);
      }
    });
  } catch (const platform::DeltaError& failure) {
    throw InstallerError::deltaNotApplied(failure.detail() + ".");
  }
}

}  // namespace TamblorUpdater
