#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>

#include "TamblorUpdater/InstallationRecord.h"
#include "TamblorUpdater/InstallerError.h"
#include "TamblorUpdater/Plan.h"
#include "TamblorUpdater/WaitClock.h"
#include "platform/Process.h"
#include "platform/ReadOnlyFile.h"
#include "platform/UserFiles.h"

// The installation held by one update, and the marks of the runs that wait for it.
namespace TamblorUpdater {

// One installation held by one update, so that no other update works on it meanwhile:
// from before install to the clean-up after the relaunch. Only updates take it (the
// lock is its record's, see InstallationRecord.h), never the folder the user sees.
struct InstallationLock {
  InstallationRecord record;
  // The installed application, its folder resolved as install resolves it.
  std::filesystem::path target;
  // The application's owner, when the run has more privilege: what the run removes from
  // the application's folder is removed as that user, who may rename and replace its
  // names. Set by prepare, which is given that user's files (the run's rules leave it no
  // other user's application); none: removed by this process.
  platform::UserFiles* owner = nullptr;
};

// How long a run waits for another update of the same installation: long enough for
// another update of a large application, short enough that the user gets the
// application back when that update hangs.
inline constexpr std::chrono::minutes kInstallationLockDeadline{5};

// What a run shows for its update while it waits for the installation: whether its image
// passed its checksum. Asked once, when the installation is first found held.
using ImageCheck = std::function<bool()>;

// The plan's image, read as the plan's user (`as`), passes its checksum; false when it
// cannot be read.
ImageCheck checksumOfImage(const InstallPlan& plan, platform::UserFiles& as);
// The same for an image already open (the update service's caller's), read from its start
// and left at its start.
ImageCheck checksumOfImage(const InstallPlan& plan, platform::ReadOnlyFile& image);

// Waits until no other update holds the plan's installed application, for up to 5
// minutes, and holds it. The record is made when missing, owned by the application's
// owner. Raises InstallerError::invalidArguments when there is no application bundle at
// the target (install refuses such a plan too), InstallerError::installationFailed
// naming who holds it when another update still does at the deadline, and PlatformError
// when the record cannot be opened.
//
// The holder notes its plan's build in the record. A run that waits, and whose image
// passes `imagePassed` and whose build is newer than the holder's, marks the installation
// as waited for with its image (a second lock on its record, which only updates may
// open), so that the holder, while still waiting for its application to quit, gives way
// to it; a junk image, or an older build, only waits. The same plan started twice is
// carried out once, as before. A stop request ends the wait with
// InstallerError::installationFailed. The wait is in the clock's time.
InstallationLock lockInstallation(const InstallPlan& plan, const ImageCheck& imagePassed = {},
                                  std::stop_token stop = {});
InstallationLock lockInstallation(const InstallPlan& plan, WaitClock& clock,
                                  const ImageCheck& imagePassed = {}, std::stop_token stop = {});

// Whether a run with another image than the plan's waits for the installation that
// this lock holds.
bool anotherUpdateWaits(const InstallationLock& lock, const InstallPlan& plan);

// Removes an item of the held installation's folder (a backup): as the application's owner
// when the run has more privilege (InstallationLock::owner). Raises PlatformError.
void removeFromFolder(const InstallationLock& lock, const std::filesystem::path& item);

// The owner of the installed application when this process has more privilege than that
// user (none otherwise): the record is the owner's, as the application and its staging
// copy are.
std::optional<platform::ProcessUser> lessPrivilegedOwner(const std::filesystem::path& target);

// What ends a wait or a preparation that the run no longer needs; never reported.
InstallerError stoppedUpdate();

}  // namespace TamblorUpdater
