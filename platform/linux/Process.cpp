#include "platform/Process.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/PlatformError.h"
#include "platform/Users.h"
#include "platform/linux/FileDescriptor.h"

extern char** environ;

namespace TamblorUpdater::platform {

namespace {

constexpr std::size_t kReadChunkSize = 64 * 1024;
constexpr std::string_view kLaunchOperation = "launch";

struct Pipe {
  FileDescriptor readEnd;
  FileDescriptor writeEnd;
};

// A child that cannot be made for want of processes (the user's limit, which counts
// threads too) is named as such: EAGAIN alone says nothing of what ran out.
PlatformError launchFailure(const std::filesystem::path& executable, int errnum) {
  if (errnum == EAGAIN) {
    return PlatformError::outOfResources(
        kLaunchOperation, executable,
        "no more processes may be started (Resource temporarily unavailable)");
  }
  return PlatformError::fromErrno(kLaunchOperation, executable, errnum);
}

Pipe makePipe(const std::filesystem::path& executable) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    throw PlatformError::fromErrno(kLaunchOperation, executable, errno);
  }
  return Pipe{FileDescriptor(fds[0]), FileDescriptor(fds[1])};
}

class SpawnFileActions {
 public:
  SpawnFileActions() { ::posix_spawn_file_actions_init(&actions_); }
  ~SpawnFileActions() { ::posix_spawn_file_actions_destroy(&actions_); }
  SpawnFileActions(const SpawnFileActions&) = delete;
  SpawnFileActions& operator=(const SpawnFileActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

class SpawnAttributes {
 public:
  SpawnAttributes() { ::posix_spawnattr_init(&attributes_); }
  ~SpawnAttributes() { ::posix_spawnattr_destroy(&attributes_); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  posix_spawnattr_t* get() { return &attributes_; }

 private:
  posix_spawnattr_t attributes_;
};

[[noreturn]] void reportAndExit(int reportFd) {
  const int code = errno;
  [[maybe_unused]] const ssize_t ignored = ::write(reportFd, &code, sizeof code);
  ::_exit(127);
}

// In the child of fork: only async-signal-safe calls from here to exec.
[[noreturn]] void becomeChild(const char* program, char* const* argv, char* const* envp,
                              const Pipe& output, const Pipe& error, const ProcessOptions& options,
                              const std::vector<gid_t>& groups, int reportFd) {
  const auto fail = [reportFd] { reportAndExit(reportFd); };
  sigset_t noSignals;
  sigemptyset(&noSignals);
  ::sigprocmask(SIG_SETMASK, &noSignals, nullptr);
  struct sigaction defaultAction {};
  defaultAction.sa_handler = SIG_DFL;
  ::sigaction(SIGPIPE, &defaultAction, nullptr);
  if (::dup2(output.writeEnd.get(), STDOUT_FILENO) < 0) fail();
  if (::dup2(error.writeEnd.get(), STDERR_FILENO) < 0) fail();
  // Nothing of this process's to read: its input may be a file only it may read.
  const int nothing = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (nothing < 0 || ::dup2(nothing, STDIN_FILENO) < 0) fail();
  int firstClosed = STDERR_FILENO + 1;
  if (options.passedDescriptor) {
    if (::dup2(*options.passedDescriptor, kPassedDescriptor) < 0) fail();
    // dup2 onto itself keeps close-on-exec.
    if (::fcntl(kPassedDescriptor, F_SETFD, 0) < 0) fail();
    firstClosed = kPassedDescriptor + 1;
  }
  // Nor its session and controlling terminal.
  if (::setsid() < 0) fail();
  if (reportFd > firstClosed)
    ::close_range(static_cast<unsigned>(firstClosed), static_cast<unsigned>(reportFd - 1), 0);
  ::close_range(static_cast<unsigned>(reportFd + 1), ~0U, 0);
  const ProcessUser& user = *options.runAs;
  if (::setgroups(groups.size(), groups.data()) != 0) fail();
  if (::setresgid(user.group, user.group, user.group) != 0) fail();
  if (::setresuid(user.user, user.user, user.user) != 0) fail();
  // Once the ids are dropped there is no way back.
  if (user.user != 0 && ::setuid(0) == 0) {
    errno = EPERM;
    fail();
  }
  ::execve(program, argv, envp);
  reportAndExit(reportFd);
}

// Starts the child as another user: fork, drop the ids, exec. A failure before the exec
// comes back through a close-on-exec pipe, so that it is reported like a failed spawn.
pid_t forkAs(const std::filesystem::path& executable, char* const* argv, char* const* envp,
             const Pipe& output, const Pipe& error, const ProcessOptions& options) {
  const std::vector<gid_t> groups = groupsOf(*options.runAs);
  Pipe report = makePipe(executable);
  // Above the descriptors the child sets up, so that none of them lands on it.
  FileDescriptor reportEnd(::fcntl(report.writeEnd.get(), F_DUPFD_CLOEXEC, 10));
  if (!reportEnd.valid()) throw PlatformError::fromErrno(kLaunchOperation, executable, errno);
  report.writeEnd.reset();
  const std::string program = executable.string();
  const pid_t pid = ::fork();
  if (pid < 0) throw launchFailure(executable, errno);
  if (pid == 0) {
    becomeChild(program.c_str(), argv, envp, output, error, options, groups, reportEnd.get());
  }
  reportEnd.reset();
  int code = 0;
  ssize_t got;
  do {
    got = ::read(report.readEnd.get(), &code, sizeof code);
  } while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof code)) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    throw PlatformError::fromErrno(kLaunchOperation, executable, code);
  }
  return pid;
}

pid_t spawn(const std::filesystem::path& executable, char* const* argv, char* const* envp,
            const Pipe& output, const Pipe& error, const ProcessOptions& options) {
  SpawnFileActions actions;
  ::posix_spawn_file_actions_adddup2(actions.get(), output.writeEnd.get(), STDOUT_FILENO);
  ::posix_spawn_file_actions_adddup2(actions.get(), error.writeEnd.get(), STDERR_FILENO);
  int firstClosed = STDERR_FILENO + 1;
  if (options.passedDescriptor) {
    ::posix_spawn_file_actions_adddup2(actions.get(), *options.passedDescriptor, kPassedDescriptor);
    firstClosed = kPassedDescriptor + 1;
  }
  // Also closes what this process inherited without close-on-exec.
  ::posix_spawn_file_actions_addclosefrom_np(actions.get(), firstClosed);

  // The child starts with no blocked signals and the default action for SIGPIPE, whatever
  // this process chose for itself.
  SpawnAttributes attributes;
  sigset_t noSignals;
  sigemptyset(&noSignals);
  sigset_t defaultSignals;
  sigemptyset(&defaultSignals);
  sigaddset(&defaultSignals, SIGPIPE);
  ::posix_spawnattr_setsigmask(attributes.get(), &noSignals);
  ::posix_spawnattr_setsigdefault(attributes.get(), &defaultSignals);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (options.ownProcessGroup) {
    ::posix_spawnattr_setpgroup(attributes.get(), 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  ::posix_spawnattr_setflags(attributes.get(), flags);

  pid_t pid = 0;
  const int spawnError =
      ::posix_spawn(&pid, executable.c_str(), actions.get(), attributes.get(), argv, envp);
  if (spawnError != 0) throw launchFailure(executable, spawnError);
  return pid;
}

}  // namespace

struct RunningProcess::State {
  std::filesystem::path executable;
  pid_t pid = -1;  // until reaped
  bool leadsGroup = false;
  FileDescriptor output;
  FileDescriptor error;
  FinishedProcess result;
  std::string buffer;

  // Reads both streams as they fill, so that a child writing much to one of them never
  // blocks on a full pipe while the other is being waited for. True once both ended.
  bool drainUntil(std::chrono::steady_clock::time_point until) {
    FileDescriptor* const descriptors[2] = {&output, &error};
    std::string* const targets[2] = {&result.standardOutput, &result.standardError};
    while (output.valid() || error.valid()) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd fds[2];
      for (int i = 0; i < 2; ++i)
        fds[i] = pollfd{descriptors[i]->get(), POLLIN, 0};  // -1 is skipped
      const int ready =
          ::poll(fds, 2, static_cast<int>(std::min<std::int64_t>(left.count(), 60'000)));
      if (ready < 0) {
        if (errno == EINTR) continue;
        throw PlatformError::fromErrno("read output of", executable, errno);
      }
      for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || fds[i].revents == 0) continue;
        const ssize_t count = ::read(fds[i].fd, buffer.data(), buffer.size());
        if (count > 0) {
          targets[i]->append(buffer.data(), static_cast<std::size_t>(count));
        } else if (count == 0) {
          descriptors[i]->reset();
        } else if (errno != EINTR && errno != EAGAIN) {
          throw PlatformError::fromErrno("read output of", executable, errno);
        }
      }
    }
    return true;
  }

  // Reaps the child once it has exited, checking every few milliseconds: the streams may
  // end while it is still stopped before its exit. True once reaped.
  bool reapUntil(std::chrono::steady_clock::time_point until) {
    for (;;) {
      siginfo_t info{};
      if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
          info.si_pid != 0) {
        int status = 0;
        pid_t reaped;
        do {
          reaped = ::waitpid(pid, &status, 0);
        } while (reaped < 0 && errno == EINTR);
        if (reaped < 0) throw PlatformError::fromErrno("wait for", executable, errno);
        pid = -1;
        result.status = WIFSIGNALED(status) ? WTERMSIG(status) : WEXITSTATUS(status);
        return true;
      }
      const auto now = std::chrono::steady_clock::now();
      if (now >= until) return false;
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
          until - now, std::chrono::milliseconds(10)));
    }
  }
};

RunningProcess::RunningProcess(std::unique_ptr<State> state) : state_(std::move(state)) {}
RunningProcess::RunningProcess(RunningProcess&&) noexcept = default;
RunningProcess::~RunningProcess() {
  if (state_) kill();
}

bool RunningProcess::finishWithin(std::chrono::milliseconds interval) {
  const auto until = std::chrono::steady_clock::now() + interval;
  if (state_->pid < 0) return true;
  // Only the child may hold the write ends, so end of stream comes when it (and whatever
  // it left running with the streams) is done with them.
  return state_->drainUntil(until) && state_->reapUntil(until);
}

const FinishedProcess& RunningProcess::result() const { return state_->result; }

void RunningProcess::kill() noexcept {
  const pid_t pid = state_->pid;
  if (pid < 0) return;
  // Stopped or not, it ends now, and so does what it started in its group.
  if (state_->leadsGroup) ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  state_->pid = -1;
  state_->result.status = SIGKILL;
}

RunningProcess startProcess(const std::filesystem::path& executable,
                            const std::vector<std::string>& arguments,
                            const ProcessOptions& options) {
  if (!executable.is_absolute()) {
    throw PlatformError(kLaunchOperation, executable, "not an absolute path");
  }
  const std::string program = executable.string();
  std::vector<char*> argv;
  argv.reserve(arguments.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& argument : arguments) {
    // A NUL would silently cut the argument short.
    if (argument.find('\0') != std::string::npos) {
      throw PlatformError(kLaunchOperation, executable, "an argument holds a NUL character");
    }
    argv.push_back(const_cast<char*>(argument.c_str()));
  }
  argv.push_back(nullptr);
  std::vector<char*> environment;
  if (options.environment) {
    for (const std::string& variable : *options.environment) {
      if (variable.find('\0') != std::string::npos) {
        throw PlatformError(kLaunchOperation, executable, "a variable holds a NUL character");
      }
      environment.push_back(const_cast<char*>(variable.c_str()));
    }
    environment.push_back(nullptr);
  }
  char* const* envp = options.environment ? environment.data() : environ;

  auto state = std::make_unique<RunningProcess::State>();
  state->executable = executable;
  state->buffer.resize(kReadChunkSize);
  Pipe output = makePipe(executable);
  Pipe error = makePipe(executable);
  state->pid = options.runAs ? forkAs(executable, argv.data(), envp, output, error, options)
                             : spawn(executable, argv.data(), envp, output, error, options);
  state->leadsGroup = options.runAs || options.ownProcessGroup;
  state->output = std::move(output.readEnd);
  state->error = std::move(error.readEnd);
  return RunningProcess(std::move(state));
}

FinishedProcess runProcess(const std::filesystem::path& executable,
                           const std::vector<std::string>& arguments,
                           const ProcessOptions& options) {
  RunningProcess child = startProcess(executable, arguments, options);
  while (!child.finishWithin(std::chrono::hours(1))) {
  }
  return child.result();
}

}  // namespace TamblorUpdater::platform
