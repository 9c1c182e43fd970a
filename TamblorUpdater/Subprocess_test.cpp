/*
 * Exercises the runners of Subprocess.h against /bin/sh and small system tools. It covers what the
 * plain run returns and passes on (status, both streams, arguments, environment, descriptors,
 * user) and how a failed start is reported. It also checks how the deadline run ends a stuck tool
 * under a clock the test drives, and how captured output becomes a message. Tests that change
 * process-wide state put it back before they assert.
 */
#include "TamblorUpdater/Subprocess.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "TamblorUpdater/InstallerError.h"
#include "platform/PlatformError.h"
#include "tests/support/TempDirectory.h"
#include "tests/support/UpdateScenario.h"

namespace TamblorUpdater {
namespace {

const std::filesystem::path kShell = "/bin/sh";

ProcessResult shell(const std::string& script, std::vector<std::string> arguments = {},
                    const platform::ProcessOptions& options = {}) {
  // With -c, the word after the script is the shell's $0, so "sh" fills it and the given arguments
  // become $1 onward, as "$@" sees them.
  arguments.insert(arguments.begin(), {"-c", script, "sh"});
  return run(kShell, arguments, options);
}

std::string repeated(std::string_view line, std::size_t size) {
  std::string result;
  result.reserve(size + line.size());
  while (result.size() < size) result.append(line);
  // The loop can run past size by up to one line less a byte, so resize cuts the last copy short,
  // as head -c does.
  result.resize(size);
  return result;
}

TEST(SubprocessRun, EmptyOutputAndZeroStatus) {
  const ProcessResult result = run("/bin/true", {});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.standardOutput, "");
  EXPECT_EQ(result.standardError, "");
}

TEST(SubprocessRun, ReturnsExitCodeAndBothStreamsSeparately) {
  const ProcessResult result = shell("printf out; printf err >&2; exit 7");
  EXPECT_EQ(result.status, 7);
  EXPECT_EQ(result.standardOutput, "out");
  EXPECT_EQ(result.standardError, "err");
}

// The child fills the error pipe first and then the output pipe: a runner that waits for
// the exit, or reads one stream to its end before the other, never returns.
TEST(SubprocessRun, DrainsEightMebibytesOnEachStream) {
  // 8 << 20 is 8388608, the byte count head -c writes to each stream.
  constexpr std::size_t kSize = 8 << 20;
  const ProcessResult result = shell(
      "yes error-line | head -c 8388608 >&2; yes output-line-longer | head -c 8388608; exit 3");
  EXPECT_EQ(result.status, 3);
  ASSERT_EQ(result.standardOutput.size(), kSize);
  ASSERT_EQ(result.standardError.size(), kSize);
  EXPECT_TRUE(result.standardOutput == repeated("output-line-longer\n", kSize));
  EXPECT_TRUE(result.standardError == repeated("error-line\n", kSize));
}

TEST(SubprocessRun, ReadsUntilEveryHolderOfTheStreamClosedIt) {
  // The background subshell keeps the output pipe open after the shell has exited. "late" arrives
  // only if the runner reads until that last holder closes it, about 0.3 seconds later.
  const ProcessResult result = shell("(sleep 0.3; echo late) & echo early");
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.standardOutput, "early\nlate\n");
}

TEST(SubprocessRun, PassesEachArgumentUnchanged) {
  const std::vector<std::string> arguments = {
      "two words", "\"double\"", "'single'",  "-n",        "--help",      "$HOME",         "*",
      "a;b|c&d",   "",           "tab\there", "new\nline", "back\\slash", "\u00e9t\u00e9",
  };
  // Each argument is printed with a NUL after it, so an empty argument, or a tab or line break
  // inside one, still stands apart in the expected text.
  const ProcessResult result = shell("printf '%s\\0' \"$@\"", arguments);
  ASSERT_EQ(result.status, 0) << result.standardError;
  std::string expected;
  for (const std::string& argument : arguments) expected += argument + '\0';
  EXPECT_EQ(result.standardOutput, expected);
}

TEST(SubprocessRun, SignalEndsWithItsNumberAsStatus) {
  // kill $$ signals the shell itself, and the result carries the signal's number as its status.
  EXPECT_EQ(shell("kill -KILL $$").status, SIGKILL);
  EXPECT_EQ(shell("kill -TERM $$").status, SIGTERM);
}

TEST(SubprocessRun, ChildInheritsEnvironmentAndWorkingDirectory) {
  testing::TempDirectory directory;
  const std::filesystem::path previous = std::filesystem::current_path();
  // The working directory and the variable are process-wide, so both are changed only around the
  // run and restored before any check can fail.
  std::filesystem::current_path(directory.path());
  ::setenv("TAMBLOR_SUBPROCESS_PROBE", "probe value", 1);
  const ProcessResult result = shell("printf '%s|' \"$TAMBLOR_SUBPROCESS_PROBE\"; pwd");
  ::unsetenv("TAMBLOR_SUBPROCESS_PROBE");
  std::filesystem::current_path(previous);
  EXPECT_EQ(result.standardOutput, "probe value|" + directory.path().string() + "\n");
}

TEST(SubprocessRun, NoDescriptorLeaksIntoTheChild) {
  // Opened without close-on-exec on purpose, as an inherited descriptor would be.
  const int stray = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(stray, 0);
  // $$ is the shell, so this lists the shell's own descriptors, and stray must not be among them.
  const ProcessResult result = shell("ls /proc/$$/fd");
  ::close(stray);
  ASSERT_EQ(result.status, 0) << result.standardError;
  EXPECT_EQ(result.standardOutput, "0\n1\n2\n");
}

TEST(SubprocessRun, PassesOneDescriptorAsDescriptorThree) {
  testing::TempDirectory directory;
  testing::writeFile(directory / "passed", "passed contents");
  const int passed = ::open((directory / "passed").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(passed, 0);
  // The descriptor is close-on-exec, yet the option still hands it over, and it appears as the
  // child's descriptor 3 beside the standard three.
  const ProcessResult result =
      shell("cat /dev/fd/3; ls /proc/$$/fd", {}, {.passedDescriptor = passed});
  ::close(passed);
  ASSERT_EQ(result.status, 0) << result.standardError;
  EXPECT_EQ(result.standardOutput, "passed contents0\n1\n2\n3\n");
}

// Dropping to another user needs root; the child must then hold none of root's ids.
TEST(SubprocessRun, RunsAsAnotherUserWithThatUsersIdsOnly) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing a child's user needs root";
  // Real, effective, saved and file-system ids must all be nobody's in both status lines, with no
  // other supplementary group.
  const platform::ProcessUser nobody{.user = 65534, .group = 65534};
  const ProcessResult result =
      shell("id -u; id -g; id -G; grep -E '^(Uid|Gid):' /proc/$$/status", {}, {.runAs = nobody});
  ASSERT_EQ(result.status, 0) << result.standardError;
  EXPECT_EQ(result.standardOutput,
            "65534\n65534\n65534\nUid:\t65534\t65534\t65534\t65534\n"
            "Gid:\t65534\t65534\t65534\t65534\n");
}

TEST(SubprocessRun, AFailedStartAsAnotherUserIsALaunchFailure) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing a child's user needs root";
  EXPECT_THROW(run("/nonexistent/tool", {}, {.runAs = platform::ProcessUser{65534, 65534}}),
               PlatformError);
}

TEST(SubprocessRun, LaunchFailureNamesThePath) {
  testing::TempDirectory directory;
  testing::writeFile(directory / "not-executable", "#!/bin/sh\n");
  std::filesystem::permissions(
      directory / "not-executable",
      std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // A missing file, one without execute permission, a directory and a relative path must each
  // raise PlatformError whose text names the path on a single line.
  const std::filesystem::path cases[] = {
      directory / "missing",
      directory / "not-executable",
      directory.path(),
      "relative/tool",
  };
  for (const std::filesystem::path& executable : cases) {
    SCOPED_TRACE(executable);
    try {
      run(executable, {"--version"});
      ADD_FAILURE() << "started";
    } catch (const PlatformError& error) {
      const std::string description = error.what();
      EXPECT_NE(description.find(executable.string()), std::string::npos) << description;
      EXPECT_EQ(description.find('\n'), std::string::npos) << description;
    }
  }
}

// Time that stands still until the world says so, and then races: every reading is a
// step later, so that a deadline of minutes passes within a few of the runner's checks.
class RacingClock final : public WaitClock {
 public:
  RacingClock(duration step, std::function<bool()> startWhen)
      : step_(step), startWhen_(std::move(startWhen)) {}
  time_point now() override {
    // Until startWhen says yes, every reading stays at the epoch. After that, each reading moves
    // on one step, and sleepFor adds its interval.
    if (startWhen_()) now_ += step_;
    return now_;
  }
  void sleepFor(duration interval) override { now_ += interval; }

 private:
  duration step_;
  std::function<bool()> startWhen_;
  time_point now_{};
};

// A tool that stops itself is ended at its deadline, with what it started in its process
// group, and the step fails naming itself and the time it was given.
TEST(SubprocessDeadline, AStoppedToolAndWhatItStartedEndAndTheStepFails) {
  using namespace std::chrono_literals;
  static const struct {
    std::chrono::seconds limit;
    const char* spelled;
  } cases[] = {{1s, "1 second"}, {90s, "90 seconds"}, {30min, "30 minutes"}};
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.spelled);
    testing::TempDirectory directory;
    const std::filesystem::path started = directory / "started";
    // The clock starts once the tool has started its helper and is about to stop.
    RacingClock clock(std::chrono::duration_cast<WaitClock::duration>(testCase.limit) / 2,
                      [&] { return std::filesystem::exists(started); });
    try {
      // $0 is the started path. The helper's pid is written to a .tmp name and then moved into
      // place, so the file never appears half-written. The shell then stops itself with SIGSTOP
      // and can end only by being killed.
      run(kShell,
          {"-c", "sleep 1000 & echo $! > \"$0.tmp\"; mv \"$0.tmp\" \"$0\"; kill -STOP $$",
           started.string()},
          {}, {.step = "copying the new app", .limit = testCase.limit}, clock);
      ADD_FAILURE() << "no deadline";
    } catch (const InstallerError& failure) {
      EXPECT_EQ(failure.errorDescription(),
                std::string("The application could not be replaced: copying the new app took "
                            "longer than ") +
                    testCase.spelled + "; the tool was ended.");
    }
    // The helper ran in the tool's process group, so the kill of that group must end it too.
    EXPECT_TRUE(testing::processEnds(std::stoi(testing::readFile(started))))
        << "the tool's helper still runs";
  }
}

TEST(SubprocessDeadline, AToolThatFinishesInTimeGivesItsResult) {
  // The clock never moves, so the one-second limit cannot pass and the result comes back exactly
  // as the tool left it.
  RacingClock clock(std::chrono::hours(1), [] { return false; });
  const ProcessResult result =
      run(kShell, {"-c", "printf out; printf err >&2; exit 3"}, {},
          {.step = "mounting the update DMG", .limit = std::chrono::seconds(1)}, clock);
  EXPECT_EQ(result.status, 3);
  EXPECT_EQ(result.standardOutput, "out");
  EXPECT_EQ(result.standardError, "err");
}

TEST(SubprocessText, TrimsOrFallsBack) {
  // Trimming takes Unicode white space such as no-break, ideographic, line-separator and next-line
  // characters, but not the zero width space. Bytes that are not whole UTF-8 give the fallback.
  static const struct {
    const char* name;
    std::string_view output;
    std::string_view expected;
  } cases[] = {
      {"empty", "", "fallback"},
      {"blanks only", " \t\r\n \n", "fallback"},
      {"invalid UTF-8", "disk \xff busy\n", "fallback"},
      {"truncated sequence", "busy \xe2\x80", "fallback"},
      {"word and line feed", "busy\n", "busy"},
      {"leading blanks and tabs", " \t\tbusy", "busy"},
      {"interior line breaks stay", "\nfirst line\nsecond line\r\n", "first line\nsecond line"},
      {"no-break space and line separator", "\u00a0mount failed\u2028", "mount failed"},
      {"ideographic space and next line", "\u3000failed\u0085", "failed"},
      {"interior no-break space stays", "a\u00a0b", "a\u00a0b"},
      {"zero width space is not white", "\u200bx", "\u200bx"},
  };
  for (const auto& testCase : cases) {
    EXPECT_EQ(messageFromOutput(testCase.output, "fallback"), testCase.expected) << testCase.name;
  }
}

}  // namespace
}  // namespace TamblorUpdater
