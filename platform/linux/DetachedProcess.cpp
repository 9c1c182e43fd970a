#include "platform/DetachedProcess.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "platform/PlatformError.h"
#include "platform/linux/FileDescriptor.h"

extern char** environ;

namespace TamblorUpdater::platform {

namespace {

constexpr std::string_view kOperation = "start";

// The steps between fork and exec that can fail, as the messages name them.
enum Step : int { kFork, kSession, kStandardStreams, kWorkingDirectory, kExec, kStepCount };
constexpr std::array<const char*, kStepCount> kStepNames{"cannot fork", "cannot start a session",
                                                         "cannot open /dev/null",
                                                         "cannot change to /", "cannot run it"};

// What the two children tell the caller through the report pipe. Each record is written
// whole in one write (far below PIPE_BUF), so records never interleave.
struct Report {
  enum Kind : int { kStarted, kFailed } kind;
  int step;
  int value;  // the started process's id, or errno
};

void sendReport(int fd, const Report& report) noexcept {
  while (::write(fd, &report, sizeof report) < 0 && errno == EINTR) {
  }
}

[[noreturn]] void failChild(int reportFd, Step step) noexcept {
  sendReport(reportFd, {Report::kFailed, step, errno});
  ::_exit(127);
}

// Closes every descriptor from 3 on but the report pipe, which exec closes itself.
void closeInheritedDescriptors(int reportFd) noexcept {
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  // Kernels before 5.11: close them now, around the pipe.
  if (reportFd > 3) ::close_range(3, static_cast<unsigned>(reportFd) - 1, 0);
  ::closefrom(reportFd + 1);
}

// Between fork and exec only async-signal-safe calls: this process may have threads.
[[noreturn]] void becomeStarted(const char* executable, char* const* arguments,
                                int pipeFd) noexcept {
  // Above the standard streams, which are about to be replaced.
  const int reportFd = ::fcntl(pipeFd, F_DUPFD_CLOEXEC, 3);
  if (reportFd < 0) failChild(pipeFd, kStandardStreams);
  if (::setsid() < 0) failChild(reportFd, kSession);

  // What this process ignored or blocked (SIGCHLD, SIGPIPE...) would otherwise reach the
  // started program, whose waits for its own children need default handling.
  struct sigaction defaultAction {};
  defaultAction.sa_handler = SIG_DFL;
  for (int signal = 1; signal < NSIG; ++signal) ::sigaction(signal, &defaultAction, nullptr);
  sigset_t none;
  ::sigemptyset(&none);
  ::pthread_sigmask(SIG_SETMASK, &none, nullptr);

  const int null = ::open("/dev/null", O_RDWR);
  if (null < 0) failChild(reportFd, kStandardStreams);
  for (int stream = STDIN_FILENO; stream <= STDERR_FILENO; ++stream) {
    if (null != stream && ::dup2(null, stream) < 0) failChild(reportFd, kStandardStreams);
  }
  if (null > STDERR_FILENO) ::close(null);
  // Hold no folder of this process's, which may be on a volume that goes away.
  if (::chdir("/") != 0) failChild(reportFd, kWorkingDirectory);
  closeInheritedDescriptors(reportFd);

  ::execve(executable, arguments, environ);
  failChild(reportFd, kExec);
}

// The middle child only starts the program and exits, so that it is handed to the system
// at once: never a child of this process, never its zombie.
[[noreturn]] void startAndLeave(const char* executable, char* const* arguments,
                                int pipeFd) noexcept {
  const pid_t started = ::fork();
  if (started < 0) failChild(pipeFd, kFork);
  if (started == 0) becomeStarted(executable, arguments, pipeFd);
  sendReport(pipeFd, {Report::kStarted, 0, started});
  ::_exit(0);
}

std::vector<Report> readReports(int fd, const std::filesystem::path& executable) {
  std::vector<char> bytes;
  std::array<char, 256> buffer{};
  for (;;) {
    const ssize_t count = ::read(fd, buffer.data(), buffer.size());
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) throw PlatformError::fromErrno(kOperation, executable, errno);
    if (count == 0) break;
    bytes.insert(bytes.end(), buffer.begin(), buffer.begin() + count);
  }
  std::vector<Report> reports(bytes.size() / sizeof(Report));
  std::memcpy(reports.data(), bytes.data(), reports.size() * sizeof(Report));
  return reports;
}

void reap(pid_t child) {
  int status = 0;
  // ECHILD: this process reaps its children itself, or ignores SIGCHLD.
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
}

// Blocks every signal in the calling thread for its lifetime.
class SignalsBlocked {
 public:
  SignalsBlocked() {
    sigset_t all;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous_);
  }
  ~SignalsBlocked() { ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
  SignalsBlocked(const SignalsBlocked&) = delete;
  SignalsBlocked& operator=(const SignalsBlocked&) = delete;

 private:
  sigset_t previous_{};
};

}  // namespace

pid_t startDetachedProcess(const std::filesystem::path& executable,
                           const std::vector<std::string>& arguments) {
  // Everything the children need is made before fork.
  std::vector<std::string> words{executable.string()};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  std::array<int, 2> pipeEnds{};
  if (::pipe2(pipeEnds.data(), O_CLOEXEC) != 0) {
    throw PlatformError::fromErrno(kOperation, executable, errno);
  }
  FileDescriptor readEnd(pipeEnds[0]);
  FileDescriptor writeEnd(pipeEnds[1]);

  // No handler of this process's may run in the children before the exec resets them:
  // every signal stays blocked from fork to there.
  pid_t middle = -1;
  int forkError = 0;
  {
    const SignalsBlocked blocked;
    middle = ::fork();
    forkError = errno;
    if (middle == 0) startAndLeave(executable.c_str(), argv.data(), writeEnd.get());
  }
  if (middle < 0) throw PlatformError::fromErrno(kOperation, executable, forkError);

  // The pipe reaches its end when both children have exited or exec'd.
  writeEnd = FileDescriptor();
  const std::vector<Report> reports = readReports(readEnd.get(), executable);
  reap(middle);

  pid_t started = 0;
  for (const Report& report : reports) {
    if (report.kind == Report::kFailed && report.step >= 0 && report.step < kStepCount) {
      const std::string step =
          report.step == kExec ? "" : std::string(kStepNames[report.step]) + ": ";
      const std::string reason = step + std::strerror(report.value);
      throw PlatformError(std::string(kOperation) + " " + executable.string() + ": " + reason,
                          reason, report.value, isOutOfDescriptors(report.value));
    }
    if (report.kind == Report::kStarted) started = report.value;
  }
  if (started <= 0) {
    throw PlatformError(kOperation, executable, "the starting process ended unexpectedly");
  }
  return started;
}

}  // namespace TamblorUpdater::platform
