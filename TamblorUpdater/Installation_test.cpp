#include "TamblorUpdater/Installation.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>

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

}  // namespace
}  // namespace TamblorUpdater
