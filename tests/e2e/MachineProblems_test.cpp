// Problems of the machine rather than of the update (no access to /dev/fuse, a trust file
// that is missing or unreadable, a tool that cannot be started or that stops) are named in
// the failure line, with where they are, through the real updater.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/FailedRun.h"
#include "tests/support/UpdateScenario.h"

namespace TamblorUpdater::testing {
namespace {

namespace fs = std::filesystem;

// Runs the updater as an ordinary user: as root, nobody, to whom the scenario is given;
// otherwise the user running the test. A set-up command, when there is one, runs first in
// a mount namespace of the run's own: as root with root's privilege, otherwise in a user
// namespace of the user's with the capability to mount, given up before the updater runs.
ProcessResult runAsUser(const UpdateScenario& scenario, const std::string& setUp = {}) {
  const std::string then = setUp.empty() ? "" : setUp + " && ";
  if (::geteuid() == 0) {
    std::string nobody;
    for (const std::string& word : asNobody(scenario)) nobody += word + " ";
    return scenario.runUpdaterUnder(
        {"/usr/bin/unshare", "--mount", "/bin/sh", "-c", then + "exec " + nobody + "\"$@\"", "sh"});
  }
  if (setUp.empty()) return scenario.runUpdater();
  return scenario.runUpdaterUnder(
      {"/usr/bin/unshare", "--user", "--map-current-user", "--keep-caps", "--mount", "/bin/sh",
       "-c", then + "exec /usr/bin/setpriv --inh-caps=-all --ambient-caps=-all \"$@\"", "sh"});
}

// A failed update that leaves the installed application as it was and says why.
void expectFailure(const UpdateScenario& scenario, const ProcessResult& result,
                   const std::string& line) {
  expectFailedRunKeptEverything(scenario, result, line);
  EXPECT_EQ(scenario.installedVersion(), "1.0");
}

// Each piece is hidden behind a file that the user can neither open nor run, whatever
// the machine's own permissions.
TEST(MachineProblemsTest, WhatFuseNeedsIsNamedNotBlamedOnTheImage) {
  const struct {
    const char* hidden;
    std::string reason;
  } cases[] = {
      {"/dev/fuse", "the user needs access to /dev/fuse to mount disk images"},
      {"/usr/bin/squashfuse_ll",
       "disk images are mounted with squashfuse_ll (Debian package squashfuse)"},
      {"/usr/bin/fusermount3", "disk images are mounted with fusermount3 (Debian package fuse3)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hidden);
    const auto scenario = makeReadyScenario();
    const fs::path closed = scenario->root() / "closed";
    writeFile(closed, "");
    fs::permissions(closed, fs::perms::none);

    const ProcessResult result =
        runAsUser(*scenario, "mount --bind '" + closed.string() + "' " + c.hidden);

    expectFailure(*scenario, result,
                  "The update DMG is invalid: hdiutil: " + std::string(c.hidden) +
                      ": Permission denied: " + c.reason);
  }
}

TEST(MachineProblemsTest, AMissingOrUnreadableTrustFileIsNamed) {
  const std::string failed =
      "The update application is invalid: Code signature validation failed: ";
  const struct {
    const char* name;
    std::function<void(const fs::path&)> spoil;
    std::string line;  // after the path
  } cases[] = {
      {"missing", [](const fs::path& file) { fs::remove(file); },
       "the signing certificate does not chain to a trusted root: no trusted roots: @: No such "
       "file or directory"},
      {"unreadable", [](const fs::path& file) { fs::permissions(file, fs::perms::none); },
       "an item could not be read: read trusted roots @: Permission denied"},
      {"in a folder that cannot be searched",
       [](const fs::path& file) { fs::permissions(file.parent_path(), fs::perms::owner_read); },
       "an item could not be read: read trusted roots @: Permission denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto scenario = makeReadyScenario();
    const fs::path trustFile = scenario->prefix() / "share/tamblor/trusted-signers.pem";
    c.spoil(trustFile);

    const ProcessResult result = runAsUser(*scenario);

    std::string line = c.line;
    line.replace(line.find('@'), 1, trustFile.string());
    expectFailure(*scenario, result, failed + line);
    fs::permissions(trustFile.parent_path(), fs::perms::owner_all);
  }
}

// The updater's own tools are found beside it; one that is not there is named.
TEST(MachineProblemsTest, AToolThatCannotBeStartedIsNamed) {
  const auto scenario = makeReadyScenario();
  const fs::path tool = scenario->prefix() / "libexec/tamblor/hdiutil";
  fs::remove(tool);

  const ProcessResult result = runAsUser(*scenario);

  expectFailure(*scenario, result, "launch " + tool.string() + ": No such file or directory");
}

// A tool that stops (or is stopped) does not hold the run: at its step's deadline it is
// ended, with what it started, and the step fails saying so. Through the updater built
// for tests, whose deadline for that step is five seconds.
TEST(MachineProblemsTest, AToolThatStopsIsEndedAtItsDeadline) {
  static const struct {
    const char* tool;
    const char* when;  // the shell condition under which the tool stops
    const char* step;
    const char* line;
  } cases[] = {
      {"hdiutil", "[ \"$1\" = attach ]", "attach",
       "The application could not be replaced: mounting the update DMG took longer than 5 "
       "seconds; the tool was ended."},
      {"ditto", "true", "copy",
       "The application could not be replaced: copying the new app took longer than 5 seconds; "
       "the tool was ended."},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.tool);
    const auto scenario = makeReadyScenario();
    scenario->useShortDeadlineUpdater();
    const fs::path tool = scenario->prefix() / "libexec/tamblor" / testCase.tool;
    fs::copy_file(tool, tool.string() + ".real");
    const fs::path helper = scenario->root() / "helper";
    scenario->replaceTool(testCase.tool,
                          std::string("if ") + testCase.when +
                              "; then\n  sleep 1000 &\n  echo $! > '" + helper.string() +
                              ".new'; mv '" + helper.string() + ".new' '" + helper.string() +
                              "'\n  kill -STOP $$\nfi\nexec '" + tool.string() + ".real' \"$@\"\n");

    const ProcessResult result = scenario->runUpdaterUnder(
        {"/usr/bin/env", std::string("TAMBLOR_TEST_SHORT_DEADLINE=") + testCase.step});

    expectFailure(*scenario, result, testCase.line);
    EXPECT_EQ(scenario->launches(1), std::vector<std::string>{"1.0"});
    ASSERT_TRUE(fs::exists(helper)) << "the tool was ended before it stopped";
    EXPECT_TRUE(processEnds(std::stoi(readFile(helper)))) << "what the tool started still runs";
  }
}

}  // namespace
}  // namespace TamblorUpdater::testing
