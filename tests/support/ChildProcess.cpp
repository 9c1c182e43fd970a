#include "tests/support/ChildProcess.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <future>
#include <system_error>
#include <utility>

namespace TamblorUpdater::testing {

namespace {

std::vector<char*> pointersTo(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (std::string& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace

ChildProcess::ChildProcess(const std::filesystem::path& executable,
                           const std::vector<std::string>& arguments, const Options& options) {
  // Everything the child needs is made before the fork: a copy of a threaded process
  // makes only async-signal-safe calls.
  const std::string program = executable.string();
  std::vector<std::string> argumentTexts{program};
  argumentTexts.insert(argumentTexts.end(), arguments.begin(), arguments.end());
  const std::vector<char*> argv = pointersTo(argumentTexts);
  std::vector<std::string> environmentTexts =
      options.environment.value_or(std::vector<std::string>{});
  const std::vector<char*> envp = pointersTo(environmentTexts);
  char* const* const environment = options.environment ? envp.data() : environ;
  const std::string standardError = options.standardError.string();

  // Closes at the exec; carries the reason when there is none.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0)
    throw std::system_error(errno, std::generic_category(), "pipe2");
  const auto fail = [&](int writeEnd) {
    const int reason = errno;
    [[maybe_unused]] const ssize_t written = ::write(writeEnd, &reason, sizeof reason);
    ::_exit(127);
  };
  try {
    start([&] {
      if (options.runAs && (::setgroups(0, nullptr) != 0 || ::setgid(options.runAs->group) != 0 ||
                            ::setuid(options.runAs->user) != 0)) {
        fail(report[1]);
      }
      if (!standardError.empty()) {
        const int file =
            ::open(standardError.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (file < 0 || ::dup2(file, STDERR_FILENO) < 0) fail(report[1]);
      }
      // Whatever else is open, here or in another thread, goes at the exec.
      ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
      ::execve(program.c_str(), argv.data(), environment);
      fail(report[1]);
    });
  } catch (...) {
    ::close(report[0]);
    ::close(report[1]);
    throw;
  }
  ::close(report[1]);
  int reason = 0;
  ssize_t got;
  do {
    got = ::read(report[0], &reason, sizeof reason);
  } while (got < 0 && errno == EINTR);
  ::close(report[0]);
  if (got == sizeof reason) {
    reaper_.join();  // it has reaped the child
    throw std::system_error(reason, std::generic_category(), "start " + program);
  }
}

ChildProcess::ChildProcess(const std::function<int()>& function, std::vector<int> keep) {
  std::sort(keep.begin(), keep.end());
  start([&] {
    unsigned first = 3;
    for (const int fd : keep) {
      if (fd < static_cast<int>(first)) continue;
      if (fd > static_cast<int>(first)) ::close_range(first, static_cast<unsigned>(fd) - 1, 0);
      first = static_cast<unsigned>(fd) + 1;
    }
    ::close_range(first, ~0U, 0);
    // A function that calls exit() ends the copy as a return would: the copy has only one
    // of the test's threads, so what the test's handlers would do at exit (a leak check
    // that misses the other threads' stacks, destructors of objects they own) is not its.
    ::on_exit(
        [](int status, void*) {
          std::fflush(nullptr);
          ::_exit(status);
        },
        nullptr);
    ::_exit(function());
  });
}

void ChildProcess::start(const std::function<void()>& inChild) {
  std::fflush(nullptr);                         // nothing buffered is written twice
  std::promise<std::pair<pid_t, int>> started;  // the child and its pidfd, or -1 and errno
  std::future<std::pair<pid_t, int>> child = started.get_future();
  reaper_ = std::thread([this, &inChild, &started] {
    const pid_t pid = ::fork();
    if (pid == 0) {
      inChild();
      ::_exit(127);
    }
    if (pid < 0) {
      started.set_value({-1, errno});
      return;
    }
    // Not reaped before this thread waits for it: the pidfd names this child.
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    started.set_value({pid, pidfd});
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    {
      const std::lock_guard lock(mutex_);
      status_ = status;
    }
    ended_.notify_all();
  });
  const auto [pid, pidfd] = child.get();
  if (pid < 0) {
    reaper_.join();
    throw std::system_error(pidfd, std::generic_category(), "fork");
  }
  pid_ = pid;
  process_.reset(pidfd);
}

ChildProcess::~ChildProcess() {
  if (reaper_.joinable()) {
    signal(SIGKILL);
    reaper_.join();
  }
}

bool ChildProcess::running() const {
  const std::lock_guard lock(mutex_);
  return !status_;
}

int ChildProcess::wait() {
  std::unique_lock lock(mutex_);
  ended_.wait(lock, [this] { return status_.has_value(); });
  return *status_;
}

void ChildProcess::signal(int number) const {
  if (process_.valid()) ::syscall(SYS_pidfd_send_signal, process_.get(), number, nullptr, 0);
}

int ChildProcess::kill() {
  signal(SIGKILL);
  return wait();
}

std::unique_ptr<ChildProcess> childUntilFileExists(const std::filesystem::path& file) {
  const std::string path = file.string();
  const std::string folder = file.parent_path().string();
  const std::string folderParent = file.parent_path().parent_path().string();
  return std::make_unique<ChildProcess>([path, folder, folderParent] {
    const int changes = ::inotify_init1(IN_CLOEXEC);
    if (changes < 0) return 126;
    for (;;) {
      // Watched before each look, so that nothing made after the look goes unheard; the
      // folder is watched again once it has been made.
      ::inotify_add_watch(changes, folderParent.c_str(), IN_CREATE | IN_MOVED_TO);
      ::inotify_add_watch(changes, folder.c_str(), IN_CREATE | IN_MOVED_TO);
      if (::access(path.c_str(), F_OK) == 0) return 0;
      char events[4096];
      if (::read(changes, events, sizeof events) < 0 && errno != EINTR) return 126;
    }
  });
}

}  // namespace TamblorUpdater::testing
