#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "TamblorUpdater/InstallationLock.h"
#include "TamblorUpdater/Plan.h"
#include "TamblorUpdater/UpdateObserver.h"
#include "platform/ReadOnlyFile.h"
#include "platform/TreeSnapshot.h"
#include "platform/UserFiles.h"

// The staging pipeline: everything up to the swap. The precondition, checksum and
// installed-app gates, the staging copy made by a source (StagingSource.h; today's is the
// disk image, ImageStagingSource.h), and the copy validated by the staged gate.
//
// What prepare leaves behind when it fails. The image file and the plan are never changed
// here, and the installed application is untouched.
// - Before the source begins (invalidArguments for the target, the image or the
//   extension; the read error or checksumMismatch at the checksum; the installed-app
//   gate's error): nothing changed and nothing mounted.
// - In the source: what ImageStagingSource.h says, and the staging copy removed; the
//   image detached.
// - The staged gate: the staging copy removed, with its handover folder; the image
//   detached.
// The clean-ups (removing the staging copy, then what the source holds: detaching the
// image) run on every exit after the source began, and drop their own failures: a copy
// that cannot be removed or a volume that cannot be detached stays, and what is reported
// is what caused the exit.
namespace TamblorUpdater {

// The new application made ready beside the installed one, for commit to swap in: it
// owns the image file, the staging source (the attached image), the validated staging copy
// and their clean-up. Going away, it removes the staging copy (unless a commit made it the
// installed application) and then releases the source, dropping failures of both; the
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

  // The observer given to prepare.
  UpdateObserver* observer() const;
  // The copy's record, taken and flushed before its gate while the application ran; null
  // when the copy was neither recorded nor flushed then.
  const platform::TreeSnapshot* stagingRecord() const;
  // The staging copy is no longer this object's to remove: the swap made it the installed
  // application, or left the previous one under its name.
  void disownStaging() noexcept;

 private:
  struct Resources;
  explicit StagedUpdate(std::unique_ptr<Resources> resources);
  std::unique_ptr<Resources> resources_;

  friend StagedUpdate prepareStaged(const InstallPlan&, InstallationLock&, platform::UserFiles&,
                                    std::optional<platform::ReadOnlyFile>, UpdateObserver*,
                                    std::stop_token, bool);
  friend void recheck(const StagedUpdate&, const InstallPlan&);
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

// prepare with the image already open, as the plan's user handed it over (the update
// service's caller): the checksum and the attach read that file.
StagedUpdate prepare(const InstallPlan& plan, InstallationLock& lock, platform::UserFiles& as,
                     platform::ReadOnlyFile download, UpdateObserver* observer = nullptr);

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

}  // namespace TamblorUpdater
