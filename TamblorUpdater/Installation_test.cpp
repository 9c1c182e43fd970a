#include "TamblorUpdater/Installation.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "TamblorUpdater/InstallerError.h"
#include "platform/PlatformError.h"
#include "tests/support/TempDirectory.h"
#include "tests/support/UpdateScenario.h"
#include "tests/support/VirtualClock.h"

namespace TamblorUpdater {
namespace {

namespace fs = std::filesystem;
using testing::readFile;
using testing::snapshot;
using testing::TempDirectory;
using testing::writeFile;

void makeFakeBundle(const fs::path& at, const std::string& version) {
  writeFile(at / "Contents/Info.plist", version);
  writeFile(at / "Contents/MacOS/Tamblor", "#!/bin/sh\n");
}

InstallPlan planFor(const fs::path& target) {
  InstallPlan plan;
  plan.targetAppPath = target.string();
  return plan;
}

// What is in the folder besides the installation's record.
std::map<std::string, std::string> contentsBesideRecord(const fs::path& folder) {
  auto items = snapshot(folder);
  items.erase(".Tamblor.app.update-record");
  return items;
}

// Rolling back swaps the previous bundle in (the target never lacks a whole bundle, see
// tests/e2e/CrashConsistency_test.cpp) and leaves nothing else behind.
TEST(RollbackTest, PutsThePreviousBundleBackAndLeavesNothingElse) {
  const struct {
    const char* name;
    bool withTarget;
  } cases[] = {{"over the new bundle", true}, {"into an empty target", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDirectory folder;
    const fs::path target = folder / "Tamblor.app";
    const fs::path backup = folder / ".Tamblor-backup-T.app";
    makeFakeBundle(target, "2.0");
    InstallationLock lock = lockInstallation(planFor(target));
    if (!c.withTarget) fs::remove_all(target);
    makeFakeBundle(backup, "1.0");
    const auto previous = snapshot(backup);

    rollback(lock, backup);

    EXPECT_EQ(snapshot(target), previous);
    EXPECT_EQ(contentsBesideRecord(folder.path()).size(), previous.size() + 1)
        << "only the target is left";
    // What the swap parked under a hidden name was recorded before it was made.
    if (c.withTarget) {
      const std::string record = readFile(recordLocation(target));
      EXPECT_TRUE(record.starts_with("item .Tamblor-rejected-")) << record;
    }
  }
}

TEST(RollbackTest, WithoutABackupChangesNothing) {
  TempDirectory folder;
  const fs::path target = folder / "Tamblor.app";
  makeFakeBundle(target, "2.0");
  InstallationLock lock = lockInstallation(planFor(target));
  const auto before = snapshot(folder.path());
  rollback(lock, std::nullopt);
  rollback(lock, folder / ".Tamblor-backup-missing.app");
  EXPECT_EQ(snapshot(folder.path()), before);
}

// One update at a time for an installation: a second one waits for the first, and gives
// up at the deadline saying who holds it. Nobody else's lock on the folder counts.
TEST(InstallationLockTest, HoldsTheInstallationForOneUpdateAtATime) {
  TempDirectory folder;
  makeFakeBundle(folder / "Tamblor.app", "1.0");
  const InstallPlan plan = planFor(folder / "Tamblor.app");
  testing::VirtualClock clock;
  // A file manager, a backup tool or anyone else holding the folder itself.
  const int folderDescriptor = ::open(folder.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folderDescriptor, 0);
  ASSERT_EQ(::flock(folderDescriptor, LOCK_EX), 0);
  {
    const InstallationLock first = lockInstallation(plan, clock);
    EXPECT_EQ(first.target, folder / "Tamblor.app");
    EXPECT_EQ(first.record.path(), folder / ".Tamblor.app.update-record");
    try {
      lockInstallation(plan, clock);
      ADD_FAILURE() << "a second lock was granted";
    } catch (const InstallerError& failure) {
      EXPECT_EQ(failure.errorDescription(),
                "The application could not be replaced: Another update is still running in " +
                    folder.path().string() + ": process " + std::to_string(::getpid()) +
                    " (Installation_te) holds " + first.record.path().string() + ".");
    }
    // Another update of a large application has its five minutes, and no more.
    EXPECT_GE(clock.elapsed(), std::chrono::minutes(5));
    EXPECT_LT(clock.elapsed(), std::chrono::minutes(5) + std::chrono::seconds(1));
  }
  ::close(folderDescriptor);
  EXPECT_NO_THROW(lockInstallation(plan, clock)) << "not released";
  // Without an application there is nothing to hold, and nothing is made beside it.
  for (const char* missing : {"missing/Tamblor.app", "Other.app", "Tamblor.txt"}) {
    if (std::string(missing) == "Tamblor.txt") writeFile(folder / missing, "");
    EXPECT_THROW(lockInstallation(planFor(folder / missing)), InstallerError) << missing;
  }
  EXPECT_FALSE(fs::exists(folder / ".Other.app.update-record"));
  EXPECT_FALSE(fs::exists(folder / ".Tamblor.txt.update-record"));
}

// A run that waits asks the holder to give way only with an image that passed its checksum
// and a build newer than the holder's; any other only waits.
TEST(InstallationLockTest, AWaitingRunAsksTheHolderToGiveWayOnlyForANewerCheckedImage) {
  const struct {
    const char* name;
    bool imagePassed;
    const char* build;
    bool asksToGiveWay;
  } cases[] = {
      {"newer build, image checked", true, "210", true},
      {"newer build, image failed its checksum", false, "210", false},
      {"the holder's build", true, "200", false},
      {"older build", true, "190", false},
      {"no build number", true, "2.1 beta", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDirectory folder;
    makeFakeBundle(folder / "Tamblor.app", "1.0");
    InstallPlan holding = planFor(folder / "Tamblor.app");
    holding.expectedBuild = "200";
    holding.expectedSHA256 = std::string(64, 'a');
    InstallPlan waiting = holding;
    waiting.expectedBuild = c.build;
    waiting.expectedSHA256 = std::string(64, 'b');
    testing::VirtualClock clock;
    const InstallationLock held = lockInstallation(holding, clock);
    bool askedToGiveWay = false;
    clock.duringSleep = [&](std::size_t) {
      askedToGiveWay = askedToGiveWay || anotherUpdateWaits(held, holding);
    };
    EXPECT_THROW(lockInstallation(waiting, clock, [&] { return c.imagePassed; }), InstallerError);
    EXPECT_EQ(askedToGiveWay, c.asksToGiveWay);
  }
}

// The record is opened only as a file of its own: anything planted at its name stops the
// run before it makes anything, and nothing planted is written through.
TEST(InstallationLockTest, RefusesARecordThatIsNotAFileOfItsOwn) {
  const struct {
    const char* name;
    std::function<void(const fs::path& record, const fs::path& elsewhere)> plant;
  } cases[] = {
      {"a link", [](auto& record, auto& elsewhere) { fs::create_symlink(elsewhere, record); }},
      {"a dangling link",
       [](auto& record, auto& elsewhere) { fs::create_symlink(elsewhere / "new", record); }},
      {"a second name",
       [](auto& record, auto& elsewhere) { fs::create_hard_link(elsewhere, record); }},
      {"a folder", [](auto& record, auto&) { fs::create_directory(record); }},
      {"a FIFO", [](auto& record, auto&) { ASSERT_EQ(::mkfifo(record.c_str(), 0600), 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDirectory folder;
    makeFakeBundle(folder / "Tamblor.app", "1.0");
    const fs::path elsewhere = folder / "victim";
    writeFile(elsewhere, "precious\n");
    c.plant(folder / ".Tamblor.app.update-record", elsewhere);
    // Reported as the replacement it stands in for.
    try {
      lockInstallation(planFor(folder / "Tamblor.app"));
      ADD_FAILURE() << "locked";
    } catch (const InstallerError& error) {
      EXPECT_EQ(error.errorCase(), InstallerError::Case::installationFailed);
      EXPECT_NE(error.message().find(".Tamblor.app.update-record"), std::string::npos)
          << error.message();
    }
    EXPECT_EQ(readFile(elsewhere), "precious\n");
    EXPECT_FALSE(fs::exists(elsewhere / "new"));
  }
}

// A run with more privilege than the application's owner makes the record the owner's,
// so that the owner's own later runs can take it, and refuses one of anybody else.
TEST(InstallationLockTest, TheRecordIsTheApplicationOwners) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files away";
  constexpr uid_t kOwner = 65534;
  constexpr uid_t kStranger = 4242;
  TempDirectory folder;
  makeFakeBundle(folder / "Tamblor.app", "1.0");
  ASSERT_EQ(::lchown((folder / "Tamblor.app").c_str(), kOwner, kOwner), 0);
  const fs::path record = folder / ".Tamblor.app.update-record";
  { const InstallationLock lock = lockInstallation(planFor(folder / "Tamblor.app")); }
  struct stat status {};
  ASSERT_EQ(::stat(record.c_str(), &status), 0);
  EXPECT_EQ(status.st_uid, kOwner);
  EXPECT_EQ(status.st_mode & 07777, 0600u);
  EXPECT_NO_THROW(lockInstallation(planFor(folder / "Tamblor.app"))) << "the owner's refused";

  ASSERT_EQ(::chown(record.c_str(), kStranger, kStranger), 0);
  EXPECT_THROW(lockInstallation(planFor(folder / "Tamblor.app")), InstallerError);
}

// Clean-up removes only what runs of this installation recorded, and of that only the
// names such runs make directly beside the application: not another copy's backup nor
// anything a forged record names.
TEST(InstallationLockTest, LeftoversAreOnlyTheHiddenItemsThisInstallationRecorded) {
  constexpr char kToken[] = "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0";
  constexpr char kOtherToken[] = "1F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0";
  const std::string staging = std::string(".Tamblor-update-") + kToken + ".app";
  const std::string backup = std::string(".Tamblor-backup-") + kToken + ".app";
  const std::string rejected = std::string(".Tamblor-rejected-") + kToken + ".app";
  const std::string moving = ".Tamblor.app.moving-0123456789abcdef";
  const std::string othersBackup = std::string(".Tamblor-backup-") + kOtherToken + ".app";
  const struct {
    std::string recorded;  // as the record's line holds it
    std::string made;      // what is in the folder, empty for nothing
    bool leftover;
  } cases[] = {
      {"item " + staging, staging, true},
      {"item " + backup, backup, true},
      {"item " + rejected, rejected, true},
      {"item " + moving, moving, true},
      {"", othersBackup, false},  // another copy's, never recorded here
      {"item .Tamblor-rejected-" + std::string(kOtherToken) + ".app", "", false},  // gone already
      {"item Tamblor.app", "Tamblor.app", false},
      {"item ..", "", false},
      {"item ../victim", "", false},
      {"item " + std::string(kToken), "", false},
      {"item .Tamblor.app.moving-", "", false},
      {"item .Tamblor.app.moving-0123456789ABCDEF", ".Tamblor.app.moving-0123456789ABCDEF", false},
      {"item .Other.app.moving-0123456789abcdef", ".Other.app.moving-0123456789abcdef", false},
      {"item .Tamblor-update-notes.app", ".Tamblor-update-notes.app", false},
      {"item " + backup + ".old", backup + ".old", false},
      {"item " + backup + "/Contents", "", false},
      {"item  " + backup, "", false},
      {"volume " + rejected, "", false},  // another kind's entry
  };
  TempDirectory folder;
  makeFakeBundle(folder / "Tamblor.app", "2.0");
  writeFile(folder / "victim" / "file", "precious");
  std::string record;
  for (const auto& c : cases) {
    if (!c.made.empty() && c.made != "Tamblor.app") writeFile(folder / c.made / "file", "");
    if (!c.recorded.empty()) record += c.recorded + "\n";
  }
  record += "item " + std::string(".Tamblor-update-") + kOtherToken + ".app";  // torn
  writeFile(folder / ".Tamblor.app.update-record", record);
  writeFile(folder / (".Tamblor-update-" + std::string(kOtherToken) + ".app/file"), "");

  InstallationLock lock = lockInstallation(planFor(folder / "Tamblor.app"));
  const std::vector<fs::path> leftovers = leftoversOfEarlierUpdates(lock);
  for (const auto& c : cases) {
    if (c.made.empty()) continue;
    EXPECT_EQ(std::count(leftovers.begin(), leftovers.end(), folder / c.made), c.leftover ? 1 : 0)
        << c.recorded;
  }
  EXPECT_EQ(leftovers.size(), 4u);

  removeLeftovers(lock);
  for (const auto& c : cases) {
    if (!c.made.empty()) {
      EXPECT_EQ(fs::exists(folder / c.made), !c.leftover) << c.made;
    }
  }
  EXPECT_EQ(readFile(folder / "victim/file"), "precious");
  // Only the other kind's entry is left: the hidden items are gone, and so are the
  // claims that were never valid.
  EXPECT_EQ(readFile(folder / ".Tamblor.app.update-record"), "volume " + rejected + "\n");
}

// A recorded name that someone replaced with a link is removed as a link: what it points
// to stays.
TEST(InstallationLockTest, RemovesARecordedLinkNotWhatItPointsTo) {
  TempDirectory folder;
  makeFakeBundle(folder / "Tamblor.app", "2.0");
  writeFile(folder / "victim/file", "precious");
  const std::string backup = ".Tamblor-backup-0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0.app";
  fs::create_directory_symlink(folder / "victim", folder / backup);
  writeFile(folder / ".Tamblor.app.update-record", "item " + backup + "\n");
  InstallationLock lock = lockInstallation(planFor(folder / "Tamblor.app"));
  removeLeftovers(lock);
  EXPECT_FALSE(fs::exists(fs::symlink_status(folder / backup)));
  EXPECT_EQ(readFile(folder / "victim/file"), "precious");
}

}  // namespace
}  // namespace TamblorUpdater
