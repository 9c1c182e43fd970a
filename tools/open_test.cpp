#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/InstalledLayout.h"
#include "platform/Process.h"
#include "tests/support/Bundles.h"
#include "tests/support/TempDirectory.h"
#include "tests/support/ToolFailure.h"
#include "tests/support/Wakeups.h"

namespace TamblorUpdater {
namespace {

namespace fs = std::filesystem;
using platform::FinishedProcess;
using testing::BundleSpec;
using testing::readFile;
using testing::TempDirectory;
using testing::writeFile;

FinishedProcess open(const std::vector<std::string>& arguments) {
  return platform::runProcess(platform::installedLayout().launchTool, arguments);
}

// Waits for a file that a launched application writes; the application runs on its own.
std::string waitForFile(const fs::path& path) {
  testing::Wakeups wakeups;
  wakeups.watchFolder(path.parent_path());
  std::string contents;
  const bool written = wakeups.waitUntil([&] {
    contents = fs::exists(path) ? readFile(path) : "";
    return !contents.empty() && contents.back() == '\n';
  });
  return written ? contents : "";
}

TEST(Open, StartsTheExecutableWithTheInheritedEnvironment) {
  TempDirectory temp;
  BundleSpec spec;
  spec.version = "2.0";
  testing::makeBundle(temp / "Tamblor.app", spec);
  const fs::path log = temp / "launches";
  ASSERT_EQ(setenv("TAMBLOR_LAUNCH_LOG", log.c_str(), 1), 0);

  const FinishedProcess result = open({"-n", (temp / "Tamblor.app").string()});

  EXPECT_EQ(result.status, 0) << result.standardError;
  EXPECT_EQ(result.standardError, "");
  EXPECT_EQ(waitForFile(log), "2.0\n");
}

// The tool reports the process it started, so that its caller can tell when it ends.
TEST(Open, ReportsTheProcessItStarted) {
  TempDirectory temp;
  BundleSpec spec;
  const fs::path log = temp / "pid";
  spec.executable = "#!/bin/sh\necho $$ > '" + log.string() + "'\n";
  testing::makeBundle(temp / "Tamblor.app", spec);

  const FinishedProcess result = open({"-n", (temp / "Tamblor.app").string()});

  EXPECT_EQ(result.status, 0) << result.standardError;
  EXPECT_EQ(result.standardOutput, waitForFile(log));
}

// The application outlives the tool: it runs in a session of its own, holds none of the
// tool's streams (the runner only returns once both reach their end) and starts in "/".
TEST(Open, ReturnsWhileTheApplicationRunsDetached) {
  TempDirectory temp;
  const fs::path pidFile = temp / "pid";
  testing::makeBundle(
      temp / "Tamblor.app",
      {.executable = "#!/bin/sh\necho $$ > '" + pidFile.string() + ".tmp'\nmv '" +
                     pidFile.string() + ".tmp' '" + pidFile.string() + "'\nexec sleep 60\n"});

  const FinishedProcess result = open({"-n", (temp / "Tamblor.app").string()});

  ASSERT_EQ(result.status, 0) << result.standardError;
  const std::string pidText = waitForFile(pidFile);
  ASSERT_FALSE(pidText.empty());
  const pid_t pid = std::stoi(pidText);
  EXPECT_EQ(kill(pid, 0), 0) << "the application had already ended";
  EXPECT_EQ(getsid(pid), pid);
  const fs::path process = "/proc/" + std::to_string(pid);
  // The pid is written by the script before it execs: look once it has become sleep,
  // since the shell still holds its script open until then. An exec has no event to
  // wait for, and it names the new executable before it closes the shell's descriptors.
  const bool onlyTheStandardStreams =
      testing::Wakeups(std::chrono::milliseconds(10)).waitUntil([&] {
        std::error_code error;
        return fs::read_symlink(process / "exe", error).filename() == "sleep" &&
               !fs::exists(process / "fd/3", error);
      });
  EXPECT_TRUE(onlyTheStandardStreams) << "a descriptor besides the standard streams stayed open";
  for (const char* stream : {"fd/0", "fd/1", "fd/2"}) {
    EXPECT_EQ(fs::read_symlink(process / stream), "/dev/null") << stream;
  }
  EXPECT_EQ(fs::read_symlink(process / "cwd"), "/");
  kill(pid, SIGKILL);
}

TEST(Open, RefusesWhatCannotBeStarted) {
  struct Case {
    const char* name;
    const char* executableName;  // written into Info.plist, nullptr to drop the key
    const char* setUp;           // what to do to Contents/MacOS/Tamblor
  };
  const Case cases[] = {
      {"empty name", "", ""},
      {"name with a slash", "../MacOS/Tamblor", ""},
      {"name with a slash at the end", "Tamblor/", ""},
      {"dot", ".", ""},
      {"dot-dot", "..", ""},
      {"missing key", nullptr, ""},
      {"missing file", "Missing", ""},
      {"not executable", "Tamblor", "chmod"},
      {"a folder", "Tamblor", "folder"},
      {"not a program", "Tamblor", "garbage"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDirectory temp;
    const fs::path bundle = temp / "Tamblor.app";
    testing::makeBundle(bundle);
    const fs::path executable = bundle / "Contents/MacOS/Tamblor";
    if (c.executableName == nullptr) {
      writeFile(bundle / "Contents/Info.plist",
                "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                "<key>CFBundleIdentifier</key><string>com.tamblor.app</string></dict></plist>\n");
    } else {
      BundleSpec spec;
      spec.executableName = c.executableName;
      writeFile(bundle / "Contents/Info.plist", testing::infoPlistXml(spec));
    }
    if (std::string_view(c.setUp) == "chmod") fs::permissions(executable, fs::perms(0644));
    if (std::string_view(c.setUp) == "folder") {
      fs::remove(executable);
      fs::create_directory(executable);
    }
    if (std::string_view(c.setUp) == "garbage") writeFile(executable, "\x7f\x01\x02 not a program");
    testing::expectOneLineFailure("open", open({"-n", bundle.string()}));
  }
}

TEST(Open, RefusesBadArguments) {
  TempDirectory temp;
  testing::makeBundle(temp / "Tamblor.app");
  const std::string bundle = (temp / "Tamblor.app").string();
  const std::vector<std::vector<std::string>> cases = {{},
                                                       {bundle},
                                                       {"-n"},
                                                       {"-a", bundle},
                                                       {"-n", bundle, bundle},
                                                       {"-n", "Tamblor.app"},
                                                       {"-n", (temp / "Missing.app").string()}};
  for (const auto& arguments : cases) {
    SCOPED_TRACE(::testing::PrintToString(arguments));
    testing::expectOneLineFailure("open", open(arguments));
  }
}

}  // namespace
}  // namespace TamblorUpdater
