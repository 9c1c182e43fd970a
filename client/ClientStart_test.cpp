// Starting the updater detached: an "application" process starts a stand-in updater
// and exits; the stand-in lives on, alone in its session, holding nothing of the
// application's.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "tamblor/client.hpp"
#include "tests/support/TempDirectory.h"
#include "tests/support/Wakeups.h"

namespace {

namespace fs = std::filesystem;
using TamblorUpdater::testing::readFile;
using TamblorUpdater::testing::TempDirectory;
using TamblorUpdater::testing::writeFile;

// Writes the script and sets its permissions to owner read, write and execute only.
void makeExecutable(const fs::path& path, const std::string& script) {
  writeFile(path, script);
  fs::permissions(path, fs::perms::owner_all);
}

// Returns the first word after "key:" in /proc/<pid>/status, for example "1" from "PPid:\t1".
// Returns "" when the key is absent or the process is gone.
std::string statusLine(pid_t pid, const std::string& key) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(key + ":")) {
      std::istringstream value(line.substr(key.size() + 1));
      std::string word;
      value >> word;
      return word;
    }
  }
  return "";
}

// Kills the stand-in the test started, however the test ends.
struct StandInGuard {
  // Zero means there is nothing to kill. It stays zero if the pid was never read from the pipe.
  pid_t pid = 0;
  ~StandInGuard() {
    if (pid > 0) ::kill(pid, SIGKILL);
  }
};

TEST(ClientStartTest, TheUpdaterOutlivesTheApplicationAloneInItsSessionWithNothingInherited) {
  const TempDirectory directory;
  const fs::path updater = directory / "bin/TamblorUpdater";
  const fs::path arguments = directory / "arguments";
  const fs::path plan = directory / "plan.json";
  writeFile(plan, "{}");
  // Records its arguments, then becomes a long sleep the test can look at.
  makeExecutable(updater, "#!/bin/sh\necho \"$@\" > '" + arguments.string() + ".new'\nmv '" +
                              arguments.string() + ".new' '" + arguments.string() +
                              "'\nexec sleep 60\n");

  // The application child writes the pid startUpdater returned into this pipe, or -1 if it threw.
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t application = ::fork();
  ASSERT_GE(application, 0);
  if (application == 0) {
    // An application with open descriptors that are not close-on-exec, SIGCHLD
    // ignored (so it cannot reap), SIGUSR1 ignored and SIGTERM blocked.
    ::close(report[0]);
    // Opened without O_CLOEXEC, like the pipe below. These descriptors would reach the updater
    // unless startUpdater closes them.
    [[maybe_unused]] const int open = ::open("/dev/zero", O_RDONLY);
    int leaked[2];
    [[maybe_unused]] const int piped = ::pipe(leaked);
    ::signal(SIGCHLD, SIG_IGN);
    ::signal(SIGUSR1, SIG_IGN);
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGTERM);
    ::sigprocmask(SIG_BLOCK, &blocked, nullptr);
    ::chdir(directory.path().c_str());
    pid_t started = -1;
    try {
      started = tamblor::startUpdater(updater, plan);
    } catch (const std::exception&) {
    }
    [[maybe_unused]] const ssize_t written = ::write(report[1], &started, sizeof started);
    ::_exit(0);
  }
  ::close(report[1]);
  StandInGuard standIn;
  ASSERT_EQ(::read(report[0], &standIn.pid, sizeof standIn.pid),
            static_cast<ssize_t>(sizeof standIn.pid));
  ::close(report[0]);
  int status = 0;
  // Reaping the application first means everything checked below holds after the application has
  // exited.
  ASSERT_EQ(::waitpid(application, &status, 0), application);
  ASSERT_GT(standIn.pid, 0) << "startUpdater failed";

  // The application is gone; the updater has run and lives on.
  TamblorUpdater::testing::Wakeups written;
  written.watchFolder(directory.path());
  ASSERT_TRUE(written.waitUntil([&] { return fs::exists(arguments); }));
  // The updater gets the plan and the application's pid, and the echo ends with one newline.
  EXPECT_EQ(readFile(arguments),
            "--plan " + plan.string() + " --parent-pid " + std::to_string(application) + "\n");
  const std::string proc = "/proc/" + std::to_string(standIn.pid);
  // Once sleep sleeps it has started for good (its loader and locale files closed): a
  // state with no event to wait for.
  ASSERT_TRUE(TamblorUpdater::testing::Wakeups(std::chrono::milliseconds(10)).waitUntil([&] {
    return readFile(proc + "/comm") == "sleep\n" &&
           readFile(proc + "/wchan").find("nanosleep") != std::string::npos;
  }));
  // Signal 0 only tests that the pid still exists. The State check rules out a zombie left
  // unreaped.
  EXPECT_EQ(::kill(standIn.pid, 0), 0);
  EXPECT_NE(statusLine(standIn.pid, "State"), "Z");

  // A process whose session id equals its own pid leads its own session.
  EXPECT_EQ(::getsid(standIn.pid), standIn.pid) << "not in a session of its own";
  // The application has exited, so the updater now has another parent.
  EXPECT_NE(std::stoi(statusLine(standIn.pid, "PPid")), application);
  // Lists each open descriptor with its link target, sorted. The error_code overloads keep a
  // vanished process from throwing.
  const auto descriptors = [&] {
    std::vector<std::string> found;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(proc + "/fd", error)) {
      found.push_back(entry.path().filename().string() + " -> " +
                      fs::read_symlink(entry.path(), error).string());
    }
    std::sort(found.begin(), found.end());
    return found;
  };
  // Only the three standard descriptors remain, all on /dev/null. The /dev/zero descriptor and the
  // pipe from the application are gone.
  EXPECT_EQ(descriptors(),
            (std::vector<std::string>{"0 -> /dev/null", "1 -> /dev/null", "2 -> /dev/null"}));
  EXPECT_EQ(fs::read_symlink(proc + "/cwd"), "/");
  // All-zero masks show that the application's ignored SIGCHLD and SIGUSR1 and its blocked SIGTERM
  // were reset for the updater.
  EXPECT_EQ(statusLine(standIn.pid, "SigIgn"), "0000000000000000");
  EXPECT_EQ(statusLine(standIn.pid, "SigBlk"), "0000000000000000");
}

TEST(ClientStartTest, ReportsWhyTheUpdaterCouldNotBeStarted) {
  const TempDirectory directory;
  const fs::path plan = directory / "plan.json";
  writeFile(plan, "{}");
  const fs::path notExecutable = directory / "not-executable";
  writeFile(notExecutable, "#!/bin/sh\n");
  const fs::path updater = directory / "updater";
  makeExecutable(updater, "#!/bin/sh\n");
  const fs::path brokenInterpreter = directory / "broken";
  makeExecutable(brokenInterpreter, "#!/nonexistent/interpreter\n");

  // One case per failure: the updater and plan paths given, the expected code, the errno (0 for
  // argument errors) and the exact message.
  const struct {
    std::string updater;
    std::string plan;
    int code;
    int systemErrno;
    std::string message;
  } cases[] = {
      {directory / "missing", plan, TAMBLOR_ERROR_SYSTEM, ENOENT,
       "Cannot start the updater " + (directory / "missing").string() +
           ": No such file or directory"},
      {notExecutable, plan, TAMBLOR_ERROR_SYSTEM, EACCES,
       "Cannot start the updater " + notExecutable.string() + ": Permission denied"},
      {brokenInterpreter, plan, TAMBLOR_ERROR_SYSTEM, ENOENT,
       "Cannot start the updater " + brokenInterpreter.string() + ": No such file or directory"},
      {"bin/TamblorUpdater", plan, TAMBLOR_ERROR_INVALID_ARGUMENT, 0,
       "Cannot start the updater: the updater \"bin/TamblorUpdater\" is not an absolute path"},
      {updater, "plan.json", TAMBLOR_ERROR_INVALID_ARGUMENT, 0,
       "Cannot start the updater: the plan \"plan.json\" is not an absolute path"},
      {updater, directory / "no-plan.json", TAMBLOR_ERROR_SYSTEM, ENOENT,
       "Cannot start the updater: plan " + (directory / "no-plan.json").string() +
           ": No such file or directory"},
  };
  // Each case must throw tamblor::Error, with the code, errno and full message all matching.
  for (const auto& c : cases) {
    try {
      tamblor::startUpdater(c.updater, c.plan);
      ADD_FAILURE() << "started " << c.updater;
    } catch (const tamblor::Error& error) {
      EXPECT_EQ(error.code(), c.code) << error.what();
      EXPECT_EQ(error.systemErrno(), c.systemErrno) << error.what();
      EXPECT_EQ(error.what(), c.message);
    }
  }
  // Nothing was left behind to reap: every child of this process has been waited for.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

}  // namespace
