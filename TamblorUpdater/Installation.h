#pragma once

#include <filesystem>

#include "TamblorUpdater/CarriedOut.h"
#include "TamblorUpdater/HiddenItems.h"
#include "TamblorUpdater/InstallationLock.h"
#include "TamblorUpdater/Launch.h"
#include "TamblorUpdater/Plan.h"
#include "TamblorUpdater/PlanLocations.h"
#include "TamblorUpdater/StagedUpdate.h"
#include "TamblorUpdater/Swap.h"
#include "TamblorUpdater/TargetPolicy.h"
#include "TamblorUpdater/UpdateObserver.h"
#include "platform/UserFiles.h"

// The installation transaction: replacing the installed application with a backup,
// relaunching it, and rolling back. Its parts: the installation held (InstallationLock.h)
// and what runs leave beside it (HiddenItems.h, CarriedOut.h), what a run as root may
// install (TargetPolicy.h), everything up to the swap (StagedUpdate.h, with the staging
// copy's sources in StagingSource.h), the swap and its undoing (Swap.h), and the relaunch
// (Launch.h).
namespace TamblorUpdater {

// prepare and commit in one: replaces the installed application with the one in the
// plan's disk image and returns the location of the previous bundle, kept beside it as
// a backup. The observer is told the transaction's phases, from the checksum to the
// detach. A failure leaves what prepare's (StagedUpdate.h) or commit's (Swap.h) leaves,
// the staging copy removed and the image detached in every case.
std::filesystem::path install(const InstallPlan& plan, InstallationLock& lock,
                              platform::UserFiles& as, UpdateObserver* observer = nullptr);

}  // namespace TamblorUpdater
