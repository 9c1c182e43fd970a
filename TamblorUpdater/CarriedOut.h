#pragma once

#include "TamblorUpdater/InstallationLock.h"
#include "TamblorUpdater/Plan.h"
#include "platform/UserFiles.h"

// The installation record's note of the last plan carried out, so that the same plan
// started twice is carried out once.
namespace TamblorUpdater {

// Notes in the record that the plan was carried out (its image installed, the application
// relaunched and, when asked for, confirmed), in place of any earlier such note. Never
// fails.
void recordCarriedOut(const InstallPlan& plan, InstallationLock& lock) noexcept;

// True when an earlier update of this installation carried the plan out (the same plan
// started twice, the other run having held the installation meanwhile): the record says
// so, the image is gone (checked as the plan's user), and the installed application is the
// plan's, validly signed, at its version and build.
bool carriedOutEarlier(const InstallPlan& plan, const InstallationLock& lock,
                       platform::UserFiles& as);

}  // namespace TamblorUpdater
