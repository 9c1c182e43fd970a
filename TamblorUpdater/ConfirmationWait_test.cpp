/*
 * Tests the confirmation rules and the wait. Table tests feed made-up ItemStatus values to
 * othersMayCreateNames and countsAsConfirmation. The fixture tests run requireConfirmedStart
 * against real folders under a temporary directory. A VirtualClock lets the timeout and the end
 * grace pass without real waiting, and forked child processes act as the launched instance. A
 * target holding "2.0" and a backup holding "1.0" show, through the version file, whether the
 * rollback took place.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>

#include "TamblorUpdater/Confirmation.h"
#include "TamblorUpdater/Installation.h"
#include "TamblorUpdater/InstallerError.h"
#include "tests/support/TempDirectory.h"
#include "tests/support/VirtualClock.h"

namespace TamblorUpdater {
namespace {

namespace fs = std::filesystem;
using testing::readFile;
using testing::TempDirectory;
using testing::VirtualClock;
using testing::writeFile;

// Only equality with kUser matters to the checks; kOther is any different user, and 0 in the
// tables is root.
constexpr uid_t kUser = 1000;
constexpr uid_t kOther = 1001;
constexpr gid_t kGroup = 1000;

// Every folder case shares group and link count, so each row differs only in owner and mode.
platform::ItemStatus folderOf(uid_t owner, mode_t permissions) {
  return {.owner = owner,
          .group = kGroup,
          .permissions = permissions,
          .regularFile = false,
          .links = 2};
}

TEST(ConfirmationFolderTest, OnlyTheUserAndRootMayCreateNamesInAFolderThatCounts) {
  const struct {
    const char* name;
    platform::ItemStatus folder;
    bool groupIsUsersOwn;
    bool othersMayCreateNames;
  } cases[] = {
      {"the user's own", folderOf(kUser, 0755), false, false},
      {"root's", folderOf(0, 0755), false, false},
      {"another user's", folderOf(kOther, 0755), false, true},
      {"another user's, sticky", folderOf(kOther, 01777), false, true},
      // Sticky keeps others from renaming the user's items, not from taking a name first.
      {"anyone may write, sticky", folderOf(0, 01777), false, true},
      {"anyone may write", folderOf(0, 0777), false, true},
      {"the user's, anyone may write", folderOf(kUser, 0757), false, true},
      {"its group may write, the user's private group", folderOf(kUser, 0775), true, false},
      {"its group may write, a shared group", folderOf(kUser, 0775), false, true},
      {"its group may write, sticky", folderOf(kUser, 01775), false, true},
      {"its group may only read", folderOf(kUser, 0755), false, false},
  };
  // Group write passes only with the user's private group and no other write bit; with a shared
  // group it fails, and with a sticky bit added (01775, shared group) it fails as well.
  for (const auto& c : cases) {
    EXPECT_EQ(othersMayCreateNames(c.folder, kUser, c.groupIsUsersOwn), c.othersMayCreateNames)
        << c.name;
  }
}

TEST(ConfirmationFolderTest, OnlyARegularFileOfTheUsersWithOneNameCounts) {
  const platform::ItemStatus file{
      .owner = kUser, .group = kGroup, .permissions = 0644, .regularFile = true, .links = 1};
  // Copies the counting file and alters one field, so each refused case differs from an accepted
  // one in exactly that field.
  auto changed = [&](auto change) {
    platform::ItemStatus item = file;
    change(item);
    return item;
  };
  const struct {
    const char* name;
    std::optional<platform::ItemStatus> item;
    bool counts;
  } cases[] = {
      {"the user's file", file, true},
      {"nothing, or not openable", std::nullopt, false},
      {"another user's file", changed([](auto& item) { item.owner = kOther; }), false},
      {"root's file", changed([](auto& item) { item.owner = 0; }), false},
      {"a second name of the user's file", changed([](auto& item) { item.links = 2; }), false},
      {"not a regular file", changed([](auto& item) { item.regularFile = false; }), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(countsAsConfirmation(c.item, kUser), c.counts) << c.name;
  }
}

// The wait, on real files, in virtual time: an installed application and its backup.
class ConfirmationWaitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(target_);
    writeFile(target_ / "version", "2.0");
    fs::create_directories(backup_);
    writeFile(backup_ / "version", "1.0");
    fs::create_directories(state_);
    // 0700 keeps others from creating names, so ConfirmationFolder accepts the folder.
    fs::permissions(state_, fs::perms(0700));
    plan_.targetAppPath = target_.string();
    plan_.expectedVersion = "2.0";
    plan_.statusPath = (state_ / "status.json").string();
    // Three seconds of virtual time, which the deadline test's message and elapsed checks are
    // measured against.
    plan_.confirmationTimeout = 3;
  }

  TempDirectory directory_;
  fs::path target_ = directory_ / "Tamblor.app";
  fs::path backup_ = directory_ / ".Tamblor-backup-0123456789abcdef.app";
  fs::path state_ = directory_ / "state";
  InstallPlan plan_;
  VirtualClock clock_;
};

TEST_F(ConfirmationWaitTest, AConfirmationEndsTheWait) {
  // The confirmation exists before the wait, so the first confirmed() ends it with no sleep and
  // the clock stays at zero.
  writeFile(confirmationPath(plan_.statusPath), "");
  InstallationLock lock = lockInstallation(plan_);
  platform::UserFiles self;
  // The running user is the confirming user, so a file this process writes is owned by them and
  // counts.
  requireConfirmedStart(plan_, lock, backup_, ConfirmationFolder(plan_, self, ::geteuid()), clock_);
  EXPECT_EQ(clock_.elapsed(), WaitClock::duration::zero());
  EXPECT_EQ(readFile(target_ / "version"), "2.0");
}

// An application that has quit will not confirm: the previous version comes back at once,
// unless the application confirmed before it quit.
TEST_F(ConfirmationWaitTest, AnApplicationThatQuitsUnconfirmedIsRolledBackAtOnce) {
  // The child exits at once and is reaped, so its pid names a process that has ended.
  const pid_t quit = ::fork();
  if (quit == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(quit, nullptr, 0), quit);
  {
    InstallationLock lock = lockInstallation(plan_);
    // With a confirmation already there, the loop never asks about the process, so the ended
    // instance causes no rollback.
    writeFile(confirmationPath(plan_.statusPath), "");
    platform::UserFiles self;
    requireConfirmedStart(plan_, lock, backup_, ConfirmationFolder(plan_, self, ::geteuid()),
                          clock_, LaunchedInstance{quit, self});
    EXPECT_EQ(readFile(target_ / "version"), "2.0");
    // Removing the confirmation leaves the second wait with none, so it meets the ended process
    // instead.
    fs::remove(confirmationPath(plan_.statusPath));
  }
  try {
    InstallationLock lock = lockInstallation(plan_);
    platform::UserFiles self;
    requireConfirmedStart(plan_, lock, backup_, ConfirmationFolder(plan_, self, ::geteuid()),
                          clock_, LaunchedInstance{quit, self});
    ADD_FAILURE() << "the wait ended without a confirmation";
  } catch (const InstallerError& error) {
    // errorDescription puts the installationFailed text before the message, unlike message() in
    // the deadline test.
    EXPECT_EQ(error.errorDescription(),
              "The application could not be replaced: Tamblor 2.0 quit before confirming its "
              "start; the previous version was restored.");
  }
  // The ended process is seen on the first pass, before any sleep, and ending it waits for no
  // grace, so no virtual time passes.
  EXPECT_EQ(clock_.elapsed(), WaitClock::duration::zero());
  EXPECT_EQ(readFile(target_ / "version"), "1.0");
  // The backup is gone after the rollback, its version now at the target.
  EXPECT_FALSE(fs::exists(backup_));
}

TEST_F(ConfirmationWaitTest, WithoutOneTheDeadlineRestoresThePreviousVersion) {
  InstallationLock lock = lockInstallation(plan_);
  platform::UserFiles self;
  try {
    requireConfirmedStart(plan_, lock, backup_, ConfirmationFolder(plan_, self, ::geteuid()),
                          clock_);
    ADD_FAILURE() << "the wait ended without a confirmation";
  } catch (const InstallerError& error) {
    EXPECT_EQ(error.message(),
              "Tamblor 2.0 did not confirm its start within 3 seconds; the previous version was "
              "restored.");
  }
  // The application has its whole time, and no more than a poll beyond.
  EXPECT_GE(clock_.elapsed(), std::chrono::seconds(3));
  // Less than four seconds shows that the wait stops within a poll of the deadline, with no
  // launched instance to end.
  EXPECT_LT(clock_.elapsed(), std::chrono::seconds(4));
  EXPECT_EQ(readFile(target_ / "version"), "1.0");
  EXPECT_FALSE(fs::exists(backup_));
}

// The unconfirmed instance goes before the previous version comes back, with what it
// started in its process group, even when it ignores the request to end.
TEST_F(ConfirmationWaitTest, AnUnconfirmedInstanceIsEndedWithItsProcessGroup) {
  int pipe[2];
  // The helper writes one byte once it runs; later, a read returning 0 shows that every holder of
  // the writing end, the helper too, has ended.
  ASSERT_EQ(::pipe(pipe), 0);
  const pid_t instance = ::fork();
  // The child becomes a session leader, so its pid names its own process group, and it ignores
  // SIGTERM, so only SIGKILL can end it.
  if (instance == 0) {
    ::setsid();
    ::signal(SIGTERM, SIG_IGN);
    // A helper of the instance's, in its group, holding the pipe's writing end.
    if (::fork() == 0) {
      // The byte is written from inside the instance's group, so reading it means both processes
      // are in that group.
      if (::write(pipe[1], "", 1) != 1) ::_exit(1);
      for (;;) ::pause();
    }
    for (;;) ::pause();
  }
  ::close(pipe[1]);
  char byte = 0;
  ASSERT_EQ(::read(pipe[0], &byte, 1), 1) << "the helper has started";
  InstallationLock lock = lockInstallation(plan_);
  platform::UserFiles self;
  // With no confirmation the wait runs to the deadline; endInstance then sends SIGTERM, which is
  // ignored, and SIGKILL after the grace.
  EXPECT_THROW(
      requireConfirmedStart(plan_, lock, backup_, ConfirmationFolder(plan_, self, ::geteuid()),
                            clock_, LaunchedInstance{instance, self}),
      InstallerError);
  int status = 0;
  ASSERT_EQ(::waitpid(instance, &status, 0), instance);
  // Death by SIGKILL shows that the request to end was ignored and endInstance had to force it.
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  // Every writer of the pipe has ended: the helper too.
  EXPECT_EQ(::read(pipe[0], &byte, 1), 0);
  ::close(pipe[0]);
  // The grace came after the whole wait.
  EXPECT_GE(clock_.elapsed(), std::chrono::seconds(3) + kInstanceEndGrace);
  // Ending the group comes first, and the rollback still follows it.
  EXPECT_EQ(readFile(target_ / "version"), "1.0");
}

// A folder where anybody may take the confirmation's name is refused before any wait.
TEST_F(ConfirmationWaitTest, AFolderOthersMayWriteInIsRefusedAtOnce) {
  // 01777 lets anyone create names; the sticky bit does not make the folder acceptable.
  fs::permissions(state_, fs::perms(01777));
  platform::UserFiles self;
  try {
    // The constructor itself refuses, so no wait ever starts on such a folder.
    ConfirmationFolder folder(plan_, self, ::geteuid());
    ADD_FAILURE() << "accepted";
  } catch (const InstallerError& error) {
    EXPECT_EQ(error.message(), "Tamblor 2.0 cannot confirm its start in " + state_.string() +
                                   ": other users may create names in that folder.");
  }
}

}  // namespace
}  // namespace TamblorUpdater
