#include "TamblorUpdater/Installation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "TamblorUpdater/InstallerError.h"
#include "platform/FolderLock.h"
#include "tests/support/TempDirectory.h"
#include "tests/support/UpdateScenario.h"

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
    if (c.withTarget) makeFakeBundle(target, "2.0");
    makeFakeBundle(backup, "1.0");
    const auto previous = snapshot(backup);

    rollback(target, backup);

    EXPECT_EQ(snapshot(target), previous);
    EXPECT_EQ(snapshot(folder.path()).size(), previous.size() + 1) << "only the target is left";
  }
}

TEST(RollbackTest, WithoutABackupChangesNothing) {
  TempDirectory folder;
  const fs::path target = folder / "Tamblor.app";
  makeFakeBundle(target, "2.0");
  const auto before = snapshot(folder.path());
  rollback(target, std::nullopt);
  rollback(target, folder / ".Tamblor-backup-missing.app");
  EXPECT_EQ(snapshot(folder.path()), before);
}

InstallPlan planFor(const fs::path& target) {
  InstallPlan plan;
  plan.targetAppPath = target.string();
  return plan;
}

// One update at a time in a folder: a second one waits for the first, and gives up with
// a clear message at the deadline.
TEST(InstallationLockTest, HoldsTheApplicationsFolderForOneUpdateAtATime) {
  TempDirectory folder;
  const InstallPlan plan = planFor(folder / "Tamblor.app");
  {
    const std::optional<InstallationLock> first = lockInstallation(plan);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->target, folder / "Tamblor.app");
    EXPECT_FALSE(platform::FolderLock(folder.path()).tryToLock());
    try {
      lockInstallation(plan, std::chrono::milliseconds(0));
      ADD_FAILURE() << "a second lock was granted";
    } catch (const InstallerError& failure) {
      EXPECT_EQ(failure.errorDescription(),
                "The application could not be replaced: Another update is still running in " +
                    folder.path().string() + ".");
    }
  }
  EXPECT_TRUE(platform::FolderLock(folder.path()).tryToLock()) << "not released";
  EXPECT_TRUE(lockInstallation(plan, std::chrono::milliseconds(0)));
  // Without a folder there is nothing to lock; install refuses such a plan.
  EXPECT_FALSE(lockInstallation(planFor(folder / "missing/Tamblor.app")));
}

TEST(InstallationLockTest, LeftoversAreTheHiddenSiblingsThatUpdatesMake) {
  constexpr char kToken[] = "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0";
  const struct {
    std::string name;
    bool leftover;
  } cases[] = {
      {std::string(".Tamblor-update-") + kToken + ".app", true},
      {std::string(".Tamblor-backup-") + kToken + ".app", true},
      {std::string(".Tamblor-rejected-") + kToken + ".app", true},
      {".Tamblor.app.moving-0123456789abcdef", true},
      {"Tamblor.app", false},
      {".Tamblor.app.moving-", false},
      {".Other.app.moving-0123456789abcdef", false},
      {".Tamblor-update-notes.app", false},
      {std::string(".Tamblor-backup-") + kToken + ".app.old", false},
      {std::string(".Tamblor-backup-") + kToken, false},
      {std::string("Tamblor-backup-") + kToken + ".app", false},
      {".Tamblor-update-0F1E2D3C_4B5A-6978-8796-A5B4C3D2E1F0.app", false},
      {".Tamblor-update-0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1FG.app", false},
  };
  TempDirectory folder;
  makeFakeBundle(folder / "Tamblor.app", "2.0");
  for (const auto& c : cases) {
    if (c.name != "Tamblor.app") writeFile(folder / c.name / "file", "");
  }
  const std::optional<InstallationLock> lock = lockInstallation(planFor(folder / "Tamblor.app"));
  ASSERT_TRUE(lock);
  const std::vector<fs::path> leftovers = leftoversOfEarlierUpdates(*lock);
  for (const auto& c : cases) {
    EXPECT_EQ(std::count(leftovers.begin(), leftovers.end(), folder / c.name), c.leftover ? 1 : 0)
        << c.name;
  }
}

}  // namespace
}  // namespace TamblorUpdater
