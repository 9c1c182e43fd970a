#pragma once

#include "TamblorUpdater/StagingSource.h"

// The staging copy made from the plan's delta and the installed application, with no
// image to attach: only what changed travelled.
namespace TamblorUpdater {

// Makes the copy from the delta (platform/DeltaUpdate.h); the staged gate then validates
// it as it would a copy from an image. A delta that is damaged or does not fit the
// installed application fails with InstallerError::deltaNotApplied, its reason the
// delta's, so that the application fetches the full image instead; nothing is left at the
// staging name or in the handover folder, and the installed application is untouched.
class DeltaStagingSource final : public StagingSource {
 public:
  void makeCopy(const StagingContext& context) override;
};

}  // namespace TamblorUpdater
