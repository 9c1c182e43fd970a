#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "TamblorUpdater/InstallationRecord.h"
#include "TamblorUpdater/Plan.h"
#include "TamblorUpdater/UpdateObserver.h"
#include "TamblorUpdater/WaitClock.h"
#include "platform/Process.h"
#include "platform/UserFiles.h"

// The installation transaction: replacing the installed application with a backup,
// relaunching it, and rolling back.
//
// What install leaves behind when it fails. The image file and the plan are never changed
// here, and the installed path holds a whole application in every case but the last.
// - Before the image is attached (invalidArguments for the target, the image or the
//   extension; the read error or checksumMismatch at the checksum; the installed-app
//   gate's error; the attach's error): nothing changed and nothing mounted.
// - Locating, or the candidate gate: nothing changed; the image detached.
// - The copy (installationFailed with the copy tool's message, or the error of starting
//   it, or of giving the copy to the application's owner), or the staged gate: the staging
//   copy removed, with its handover folder; the image detached.
// - The swap (installationFailed: the reason followed by the advice on ownership): the
//   installed application untouched and the staging copy removed; or, when the swap went
//   half-way and could not be undone, the new application installed and the previous one
//   kept at the staging name; or, when only the folder's final sync failed, the new
//   application installed and the previous one at the backup name.
// - The post-swap gate (its own error, unwrapped; or installationFailed when a copy
//   changed since its flush could not be flushed again): the previous application swapped
//   back in (kept at the backup name should that fail too); or, when the backup has vanished
//   meanwhile, nothing at the installed path.
// On success the new application is installed, the previous one is at the backup location
// returned, and no staging copy is left.
// The clean-ups (removing the staging copy, then detaching the image) run on every exit
// after the attach and drop their own failures: a copy that cannot be removed or a volume
// that cannot be detached stays, and what is reported is what caused the exit.
//
// rollback changes nothing without a backup. Otherwise the previous application is back at
// the target and the rejected one removed; or it fails with installationFailed ("The new
// app did not launch and restoring the previous app failed: " and the reason), the
// previous application at the backup name if it could not be moved, and the target empty
// only when both the exchange and the plain move failed.
//
// launchApplication changes nothing on disk. It returns the started application's process
// identifier as the launch tool reports it (none when it reports none). It fails with
// installationFailed carrying the launch tool's message, or with the error of starting
// the tool.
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

// The record of the installed application at target: ".NAME.update-record" beside it.
std::filesystem::path recordLocation(const std::filesystem::path& target);

// For a run with more privilege than the user it acts for (as root): refuses, with
// InstallerError::installationFailed saying why, a target that is neither that user's
// own application (the bundle theirs, in a folder they may write in) nor one installed
// for all users (the bundle and its folder root's, writable by nobody else), and an
// update to an older build (the installed CFBundleVersion newer than the plan's build,
// compared as dot-separated numbers). Nothing to check when there is no bundle at the
// target (locking refuses that plan).
void requireTargetOpenTo(const InstallPlan& plan, const platform::ProcessUser& user,
                         platform::UserFiles& as);

// Waits until no other update holds the plan's installed application, for up to 5
// minutes, and holds it. The record is made when missing, owned by the application's
// owner. Raises InstallerError::invalidArguments when there is no application bundle at
// the target (install refuses such a plan too), InstallerError::installationFailed
// naming who holds it when another update still does at the deadline, and PlatformError
// when the record cannot be opened.
InstallationLock lockInstallation(const InstallPlan& plan);
// The same, ended by a stop request with InstallerError::installationFailed.
InstallationLock lockInstallation(const InstallPlan& plan, std::stop_token stop);
// While it waits, a run marks the installation as waited for with the plan's image (a
// second lock on its record, which only updates may open), so that an update of another
// image still waiting for its application to quit gives way to it; the same plan started
// twice is carried out once, as before. A stop request ends the wait with
// InstallerError::installationFailed. The wait is in the clock's time.
InstallationLock lockInstallation(const InstallPlan& plan, WaitClock& clock);
InstallationLock lockInstallation(const InstallPlan& plan, WaitClock& clock, std::stop_token stop);

// Removes an item of the held installation's folder (a backup): as the application's owner
// when the run has more privilege (InstallationLock::owner). Raises PlatformError.
void removeFromFolder(const InstallationLock& lock, const std::filesystem::path& item);

// Whether a run with another image than the plan's waits for the installation that
// this lock holds.
bool anotherUpdateWaits(const InstallationLock& lock, const InstallPlan& plan);

// The hidden items that runs of this installation recorded and that are still beside
// it: staging copies, backups, rejected bundles and half-made moves, each checked to be
// one of those names directly in the application's folder, whatever the record claims.
// Any of them may be the only copy of the previous application, so they may go only once
// the new one is installed and relaunched.
std::vector<std::filesystem::path> leftoversOfEarlierUpdates(const InstallationLock& lock);

// Removes the leftovers, and forgets in the record those that are gone. Never fails: what
// cannot be removed stays recorded for the next successful run.
void removeLeftovers(InstallationLock& lock) noexcept;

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

// The new application made ready beside the installed one, for commit to swap in: it
// owns the image file, the attached image, the validated staging copy and their
// clean-up. Going away, it removes the staging copy (unless a commit made it the
// installed application) and then detaches the image, dropping failures of both; the
// observer given to prepare is told the detach.
class StagedUpdate {
 public:
  ~StagedUpdate();
  StagedUpdate(StagedUpdate&&) noexcept;
  StagedUpdate& operator=(StagedUpdate&&) noexcept;

  // The installed application, its folder resolved as prepare resolved it.
  const std::filesystem::path& target() const;
  // The validated copy, a hidden sibling of the target until commit swaps it in.
  const std::filesystem::path& staging() const;
  // The token shared by the staging copy's name and the backup's.
  const std::string& token() const;

 private:
  struct Resources;
  explicit StagedUpdate(std::unique_ptr<Resources> resources);
  std::unique_ptr<Resources> resources_;

  friend StagedUpdate prepareStaged(const InstallPlan&, InstallationLock&, platform::UserFiles&,
                                    UpdateObserver*, std::stop_token, bool);
  friend void recheck(const StagedUpdate&, const InstallPlan&);
  friend std::filesystem::path commit(StagedUpdate&, const InstallPlan&, InstallationLock&);
};

// Everything up to the swap: the precondition, checksum and installed-app gates, the
// attach, the new application located and validated in the image, copied to a hidden
// staging name beside the installed one, and the copy validated. The copy is the installed
// application's owner's: for an owner with less privilege than this process, made in a
// handover folder of this process's (platform/HandoverFolder.h) and given to the owner
// before it is moved to its staging name; what the run removes from the folder is then
// removed as the plan's user (`as`), whom the run's rules make the owner. The image is read with
// the permissions of the plan's user (`as`), read here through the descriptor. Once the
// image passed its checksum, the volumes that stopped runs of this installation recorded
// are detached (RecordedVolumes.h), so the caller holds the installation's lock; the
// volume attached is recorded until it is detached. The observer, when given, is told each phase.
// The staging and backup names are recorded before the copy is made, and the copy is
// flushed to disk, so that the swap is quick.
StagedUpdate prepare(const InstallPlan& plan, InstallationLock& lock, platform::UserFiles& as,
                     UpdateObserver* observer = nullptr);

// prepare while the application still runs: where the file system allows, the installed
// application and the copy are each recorded (platform/TreeSnapshot.h) before their
// gates, the copy flushed then, so that recheck and commit's gate need not read them
// again while they are unchanged. A stop request ends it between two phases with
// InstallerError::installationFailed, leaving nothing.
StagedUpdate prepareWhileAppRuns(const InstallPlan& plan, InstallationLock& lock,
                                 platform::UserFiles& as, UpdateObserver* observer,
                                 std::stop_token stop);

// For an update prepared while the application still ran, which may have changed its
// installation meanwhile: the precondition gate again (invalidArguments: the image or the
// installed application gone, or the application's folder resolved elsewhere) and the
// installed-app gate again (its own errors). The installed application's files are read
// again only when its record does not show them unchanged since the gate passed:
// change times only the kernel sets, on a file system of its own (see
// platform/TreeSnapshot.h for what that proof rests on); the owner can change a file but
// not make it look unchanged.
void recheck(const StagedUpdate& staged, const InstallPlan& plan);

// Swaps the staged copy in with this process's own permissions, keeping the previous
// application as a backup, validates the result, and returns the backup's location.
// A copy recorded and flushed when it was validated is not flushed again, and its gate
// reads its files again only when the record no longer shows them unchanged (then they
// are flushed as well). Whatever it raises, the staged update still owes its clean-up.
std::filesystem::path commit(StagedUpdate& staged, const InstallPlan& plan, InstallationLock& lock);

// prepare and commit in one: replaces the installed application with the one in the
// plan's disk image and returns the location of the previous bundle, kept beside it as
// a backup. The observer is told the transaction's phases, from the checksum to the
// detach.
std::filesystem::path install(const InstallPlan& plan, InstallationLock& lock,
                              platform::UserFiles& as, UpdateObserver* observer = nullptr);

// The user an application is launched for by a run with more privilege, and the
// environment built for that user (platform::environmentFor).
struct LaunchUser {
  platform::ProcessUser user;
  std::vector<std::string> environment;
};

// Opens a new instance of the application with the installed launch tool, as the user
// given (in a session of its own, its input on /dev/null, with that user's environment
// only), else as this process's user. The tool is ended at its deadline (ToolDeadlines.h).
std::optional<pid_t> launchApplication(const std::filesystem::path& at,
                                       const std::optional<LaunchUser>& as = {});

// Puts the backup back at the held installation's target; nothing to do when there is no
// backup.
void rollback(InstallationLock& lock, const std::optional<std::filesystem::path>& backup);

// The location of a path from the working directory, without changing what the file
// system makes of it: the working directory itself for an empty path.
std::filesystem::path absoluteLocation(const std::filesystem::path& path);

// The location of a file named by a path, as absoluteLocation gives it but without the
// separators and "." components after its last name, which the file system allows after
// a folder's name only.
std::filesystem::path fileLocation(const std::filesystem::path& path);

}  // namespace TamblorUpdater
