// The whole loop with the sample app: Tamblor 1.0, built from examples/sample-app and
// installed signed, finds 2.0, released by tamblor-release into a signed feed that a
// real nginx serves, downloads it, writes the plan, starts the real updater through the
// client library and quits; the updater installs and relaunches; the app shows the
// outcome.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <thread>

#include "TamblorUpdater/Subprocess.h"
#include "TamblorUpdater/Verification.h"
#include "formats/Feed.h"
#include "platform/linux/Cms.h"
#include "tests/support/InstalledPrefix.h"
#include "tests/support/Nginx.h"
#include "tests/support/TempDirectory.h"
#include "tests/support/TestPki.h"
#include "tests/support/UpdateScenario.h"
#include "tests/support/Wakeups.h"

namespace TamblorUpdater::testing {
namespace {

namespace fs = std::filesystem;

const fs::path kBuildDir = TAMBLOR_BUILD_DIR;

ProcessResult runChecked(const fs::path& executable, const std::vector<std::string>& arguments) {
  ProcessResult result = run(executable, arguments);
  if (result.status != 0) ADD_FAILURE() << executable << " failed: " << result.standardError;
  return result;
}

class SampleAppUpdateTest : public ::testing::Test {
 protected:
  SampleAppUpdateTest() {
    installBuiltFiles(prefix(),
                      {"bin/TamblorUpdater", "bin/tamblor-release", "bin/tamblor-codesign",
                       "libexec/tamblor/hdiutil", "libexec/tamblor/ditto", "libexec/tamblor/open"});

    makeApp(installed(), "1.0", "100");
    signBundle(installed());
    makeApp(root_ / "build/Tamblor.app", "2.0", "200");
    const SigningIdentity identity = developerIdentity();
    runChecked(prefix() / "bin/tamblor-release",
               {"--key", identity.privateKey.string(), "--cert", identity.certificate.string(),
                "--chain", identity.chain->string(), "--output", (site() / "releases").string(),
                "--feed", (site() / "feed.json").string(), (root_ / "build/Tamblor.app").string()});
  }

  ~SampleAppUpdateTest() override {
    // However the test ends, the updater it started is not left waiting.
    if (const pid_t pid = updaterProcess(); pid > 0) ::kill(pid, SIGKILL);
  }

  using SigningIdentity = platform::SigningIdentity;

  fs::path prefix() const { return root_ / "prefix"; }
  fs::path installed() const { return root_ / "Applications/Tamblor.app"; }
  fs::path site() const { return root_ / "site"; }
  fs::path state() const { return root_ / "state/Tamblor"; }

  void makeApp(const fs::path& at, const std::string& version, const std::string& build) {
    runChecked("/bin/bash", {TAMBLOR_SOURCE_DIR "/examples/sample-app/make-bundle.sh",
                             kBuildDir.string(), at.string(), version, build});
  }

  // Starts the installed app as a user would, with its feed and folder.
  ProcessResult startApp() const {
    return run("/usr/bin/env", {"TAMBLOR_UPDATE_FEED=" + server_.url("feed.json"),
                                "XDG_STATE_HOME=" + (root_ / "state").string(),
                                "TAMBLOR_UPDATER=" + (prefix() / "bin/TamblorUpdater").string(),
                                (installed() / "Contents/MacOS/Tamblor").string()});
  }

  // The same installing on quit, answering the app's question with answer.
  ProcessResult startAppInstallingOnQuit(const std::string& answer) const {
    return run("/bin/sh",
               {"-c", "printf '" + answer + "' | exec /usr/bin/env \"$@\"", "sh",
                "TAMBLOR_INSTALL_ON_QUIT=1", "TAMBLOR_UPDATE_FEED=" + server_.url("feed.json"),
                "XDG_STATE_HOME=" + (root_ / "state").string(),
                "TAMBLOR_UPDATER=" + (prefix() / "bin/TamblorUpdater").string(),
                (installed() / "Contents/MacOS/Tamblor").string()});
  }

  std::vector<std::string> log() const {
    std::vector<std::string> lines;
    std::ifstream file(state() / "Tamblor.log");
    for (std::string line; std::getline(file, line);) lines.push_back(line);
    return lines;
  }

  pid_t updaterProcess() const {
    const std::regex started(R"(Started the updater \(process (\d+)\).*)");
    for (const std::string& line : log()) {
      if (std::smatch match; std::regex_match(line, match, started)) return std::stoi(match[1]);
    }
    return 0;
  }

  // Waits until the log's last line is the one given and the updater has exited; a
  // generous deadline only stops a broken run from hanging.
  void waitFor(const std::string& lastLine) const {
    Wakeups wakeups;
    wakeups.watchFolder(state());
    wakeups.waitUntil(
        [&] {
          const auto lines = log();
          const pid_t updater = updaterProcess();
          if (updater > 0) wakeups.watchProcess(updater);
          return !lines.empty() && lines.back() == lastLine &&
                 (updater <= 0 || ::kill(updater, 0) != 0);
        },
        std::chrono::seconds(90));
  }

  static std::vector<std::string> names(const fs::path& folder) {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(folder))
      found.push_back(entry.path().filename());
    std::sort(found.begin(), found.end());
    return found;
  }

  TempDirectory root_;
  const Nginx server_{(fs::create_directories(site()), site())};
};

TEST_F(SampleAppUpdateTest, UpdatesItselfAndShowsTheOutcomeOnce) {
  const ProcessResult first = startApp();
  EXPECT_EQ(first.status, 0) << first.standardError;
  waitFor("Tamblor 2.0 is up to date.");

  const pid_t updater = updaterProcess();
  ASSERT_GT(updater, 0);
  EXPECT_EQ(log(), (std::vector<std::string>{
                       "Tamblor 1.0 (build 100) is running.",
                       "Tamblor 2.0 (build 200) is available.",
                       "Started the updater (process " + std::to_string(updater) +
                           "); quitting so that it can install Tamblor 2.0.",
                       "Tamblor 2.0 (build 200) is running.",
                       "Last update: Tamblor was updated successfully to version 2.0 (build 200).",
                       "Tamblor 2.0 is up to date.",
                   }));
  EXPECT_EQ(first.standardOutput,
            "Tamblor 1.0 (build 100) is running.\n"
            "Tamblor 2.0 (build 200) is available.\n"
            "Started the updater (process " +
                std::to_string(updater) + "); quitting so that it can install Tamblor 2.0.\n");
  EXPECT_NO_THROW(
      validateApplication(installed(), "com.tamblor.app", kTestTeamIdentifier, "2.0", "200"));
  // The status was taken, the updater removed the plan and the image, nothing is left
  // beside the app but the installation's record, nothing mounted.
  EXPECT_EQ(names(state()), (std::vector<std::string>{"Downloads", "Tamblor.log"}));
  EXPECT_EQ(names(state() / "Downloads"), std::vector<std::string>{});
  EXPECT_EQ(names(installed().parent_path()),
            (std::vector<std::string>{".Tamblor.app.update-record", "Tamblor.app"}));
  EXPECT_EQ(mountsOf(state() / "Downloads/Tamblor-2.0.dmg"), std::vector<fs::path>{});

  // The outcome is shown once: the next start has nothing to tell.
  const ProcessResult second = startApp();
  EXPECT_EQ(second.standardOutput,
            "Tamblor 2.0 (build 200) is running.\nTamblor 2.0 is up to date.\n");
}

// Installing on quit: the update is prepared while the app runs, and the user either
// restarts into it at once or quits, and finds it installed at the next start.
TEST_F(SampleAppUpdateTest, InstallsOnQuitWhetherTheUserRestartsOrQuits) {
  const std::vector<std::string> prepared = {
      "Tamblor 1.0 (build 100) is running.",
      "Tamblor 2.0 (build 200) is available.",
      "Started the updater (process <pid>); it prepares Tamblor 2.0 while Tamblor runs.",
      "Tamblor 2.0 is ready: [r]estart to update now, or [q]uit?",
  };
  const std::vector<std::string> updated = {
      "Tamblor 2.0 (build 200) is running.",
      "Last update: Tamblor was updated successfully to version 2.0 (build 200).",
      "Tamblor 2.0 is up to date.",
  };
  const std::regex pid(R"(process \d+)");
  const auto logWithoutPids = [&] {
    std::vector<std::string> lines;
    for (const std::string& line : log()) {
      lines.push_back(std::regex_replace(line, pid, "process <pid>"));
    }
    return lines;
  };
  Wakeups updaterEnds;
  const auto updatersGone = [&] {
    const std::regex started(R"(.*Started the updater \(process (\d+)\).*)");
    for (const std::string& line : log()) {
      std::smatch match;
      if (std::regex_match(line, match, started) && ::kill(std::stoi(match[1]), 0) == 0) {
        updaterEnds.watchProcess(std::stoi(match[1]));
        return false;
      }
    }
    return true;
  };

  {
    SCOPED_TRACE("restart");
    ASSERT_EQ(startAppInstallingOnQuit("r\\n").status, 0);
    waitFor("Tamblor 2.0 is up to date.");
    std::vector<std::string> expected = prepared;
    expected.push_back("Restarting into Tamblor 2.0.");
    expected.insert(expected.end(), updated.begin(), updated.end());
    EXPECT_EQ(logWithoutPids(), expected);
    EXPECT_EQ(applicationMetadata(installed()).version, "2.0");
  }

  fs::remove(state() / "Tamblor.log");
  makeApp(installed(), "1.0", "100");
  signBundle(installed());
  {
    SCOPED_TRACE("quit");
    ASSERT_EQ(startAppInstallingOnQuit("q\\n").status, 0);
    updaterEnds.waitUntil(updatersGone, std::chrono::seconds(90));
    std::vector<std::string> expected = prepared;
    expected.push_back(
        "Started the updater (process <pid>) to install Tamblor 2.0 without starting it; "
        "quitting.");
    EXPECT_EQ(logWithoutPids(), expected) << "nothing started";
    EXPECT_NO_THROW(
        validateApplication(installed(), "com.tamblor.app", kTestTeamIdentifier, "2.0", "200"));
    EXPECT_EQ(startApp().standardOutput, updated[0] + "\n" + updated[1] + "\n" + updated[2] + "\n");
  }
}

TEST_F(SampleAppUpdateTest, AFailedUpdateIsShownAndItsBuildSkippedFromThenOn) {
  // The feed announces a build the image does not hold, signed all the same.
  formats::Feed feed = formats::decodeFeed(readFile(site() / "feed.json"));
  feed.releases[0].record.build = "300";
  const std::string bytes = formats::encodeFeed(feed);
  writeFile(site() / "feed.json", bytes);
  writeFile(site() / "feed.json.sig", platform::cms::signDetached(bytes, developerIdentity()));

  EXPECT_EQ(startApp().status, 0);
  waitFor("Installing 2.0 failed last time; skipping build 300 from now on.");

  const std::vector<std::string> lines = log();
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[3], "Tamblor 1.0 (build 100) is running.");
  EXPECT_TRUE(lines[4].starts_with("Last update: Tamblor update failed: ")) << lines[4];
  EXPECT_EQ(applicationMetadata(installed()).version, "1.0");
  EXPECT_EQ(mountsOf(state() / "Downloads/Tamblor-2.0.dmg"), std::vector<fs::path>{});

  // The skip is kept: the next start finds nothing to install.
  EXPECT_EQ(startApp().standardOutput,
            "Tamblor 1.0 (build 100) is running.\nTamblor 1.0 is up to date.\n");
}

}  // namespace
}  // namespace TamblorUpdater::testing
