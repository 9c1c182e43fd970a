#include "platform/Process.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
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

struct DeadlinePassed {};

// Reaps the child when the runner leaves early (an allocation failure while draining),
// so that no zombie is left behind.
class ChildReaper {
 public:
  explicit ChildReaper(pid_t pid) : pid_(pid) {}
  ~ChildReaper() {
    if (pid_ > 0) {
      int status = 0;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
    }
  }
  ChildReaper(const ChildReaper&) = delete;
  ChildReaper& operator=(const ChildReaper&) = delete;

  // Waits for the child and returns its exit code or terminating signal.
  int wait(const std::filesystem::path& executable) {
    int status = 0;
    pid_t reaped;
    do {
      reaped = ::waitpid(pid_, &status, 0);
    } while (reaped < 0 && errno == EINTR);
    if (reaped < 0) throw PlatformError::fromErrno("wait for", executable, errno);
    pid_ = -1;
    if (WIFSIGNALED(status)) return WTERMSIG(status);
    return WEXITSTATUS(status);
  }

  // True once the child has exited (left to wait() to reap); false after a short pause
  // while it has not. Throws DeadlinePassed at the deadline.
  bool exitedBy(std::chrono::steady_clock::time_point deadline) const {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid != 0) {
      return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) throw DeadlinePassed{};
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return false;
  }

 private:
  pid_t pid_;
};

// Reads both streams as they fill, so that a child writing much to one of them never
// blocks on a full pipe while the other is being waited for.
void drain(Pipe& output, Pipe& error, FinishedProcess& result,
           const std::filesystem::path& executable,
           std::chrono::steady_clock::time_point deadline) {
  std::string buffer(kReadChunkSize, '\0');
  FileDescriptor* const descriptors[2] = {&output.readEnd, &error.readEnd};
  std::string* const targets[2] = {&result.standardOutput, &result.standardError};
  while (output.readEnd.valid() || error.readEnd.valid()) {
    pollfd fds[2];
    for (int i = 0; i < 2; ++i) fds[i] = pollfd{descriptors[i]->get(), POLLIN, 0};  // -1 is skipped
    int timeout = -1;
    if (deadline != std::chrono::steady_clock::time_point::max()) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) throw DeadlinePassed{};
      timeout = static_cast<int>(left.count());
    }
    const int ready = ::poll(fds, 2, timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      throw PlatformError::fromErrno("read output of", executable, errno);
    }
    if (ready == 0) continue;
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
}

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
  ::posix_spawnattr_setflags(attributes.get(), POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = 0;
  const int spawnError =
      ::posix_spawn(&pid, executable.c_str(), actions.get(), attributes.get(), argv, envp);
  if (spawnError != 0) throw launchFailure(executable, spawnError);
  return pid;
}

}  // namespace

FinishedProcess runProcess(const std::filesystem::path& executable,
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

  // None: the end of time.
  const auto deadline = options.deadline ? std::chrono::steady_clock::now() + *options.deadline
                                         : std::chrono::steady_clock::time_point::max();
  Pipe output = makePipe(executable);
  Pipe error = makePipe(executable);
  const pid_t pid = options.runAs ? forkAs(executable, argv.data(), envp, output, error, options)
                                  : spawn(executable, argv.data(), envp, output, error, options);

  ChildReaper child(pid);
  // Only the child may hold the write ends now, so end of stream comes when it (and
  // whatever it left running with the streams) is done with them.
  output.writeEnd.reset();
  error.writeEnd.reset();

  FinishedProcess result;
  try {
    drain(output, error, result, executable, deadline);
    if (options.deadline) {
      // The streams ended; the child may still be stopped before its exit.
      while (!child.exitedBy(deadline)) {
      }
    }
  } catch (const DeadlinePassed&) {
    // Stopped or not, it ends now, and so does what it started in its session.
    if (options.runAs) ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    throw PlatformError(
        kLaunchOperation, executable,
        "no result within " +
            std::to_string(
                std::chrono::duration_cast<std::chrono::seconds>(*options.deadline).count()) +
            " seconds; it was ended");
  }
  result.status = child.wait(executable);
  return result;
}

}  // namespace TamblorUpdater::platform
