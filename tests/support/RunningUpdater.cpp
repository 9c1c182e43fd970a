#include "tests/support/RunningUpdater.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace TamblorUpdater::testing {

RunningUpdater::RunningUpdater(const UpdateScenario& scenario)
    : RunningUpdater(scenario, scenario.planPath(), exitedProcessIdentifier(),
                     scenario.root() / "updater.err") {}

RunningUpdater::RunningUpdater(const UpdateScenario& scenario,
                               const std::filesystem::path& planPath, pid_t parentPid,
                               const std::filesystem::path& standardError) {
  const std::string program = (scenario.prefix() / "bin/TamblorUpdater").string();
  const std::string parent = std::to_string(parentPid);
  const std::string plan = planPath.string();
  const std::string error = standardError.string();
  std::vector<char*> argv = {const_cast<char*>(program.c_str()), const_cast<char*>("--plan"),
                             const_cast<char*>(plan.c_str()),    const_cast<char*>("--parent-pid"),
                             const_cast<char*>(parent.c_str()),  nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, error.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const int failed = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (failed != 0) throw std::runtime_error("cannot start the updater");
}

RunningUpdater::~RunningUpdater() {
  if (pid_ > 0) killNow();
}

bool RunningUpdater::running() const {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == 0;
}

int RunningUpdater::wait() {
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  return status;
}

int RunningUpdater::killNow() {
  ::kill(pid_, SIGKILL);
  return wait();
}

}  // namespace TamblorUpdater::testing
