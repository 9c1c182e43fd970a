#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/Process.h"
#include "platform/linux/FileDescriptor.h"

namespace TamblorUpdater::testing {

// A child process of the test: a program, or a function run in a copy of the test.
//
// A thread of its own forks it and reaps it the moment it exits, so that it is gone, not
// a zombie, for a process that waits for it to end (the updater waits so for its parent),
// and so that a wait for the children of another thread (the tracer's) never takes it.
// Nothing the test has open but the standard streams reaches it: a file another thread
// is writing, such as a copy of a tool, stays runnable. It is signalled through a pidfd,
// never at an identifier that may have been reused; it is killed and reaped at the end
// if still there.
class ChildProcess {
 public:
  struct Options {
    // The user and group it runs as, with no supplementary groups (as root).
    std::optional<platform::ProcessUser> runAs;
    // Its environment, "NAME=value" each; the test's own when none.
    std::optional<std::vector<std::string>> environment;
    // The file its standard error goes to; the test's own when empty.
    std::filesystem::path standardError;
  };

  // Runs the executable (an absolute path) with the arguments after its own name; returns
  // once it runs the program, or raises std::system_error when it cannot.
  ChildProcess(const std::filesystem::path& executable, const std::vector<std::string>& arguments,
               const Options& options = {});
  // Runs the function in a copy of this process, which exits with what it returns. The
  // copy has only this one thread: the function makes no use of another's locks. Of the
  // test's descriptors it keeps the standard streams and those given.
  explicit ChildProcess(const std::function<int()>& function, std::vector<int> keep = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  bool running() const;
  // Waits for its end; returns its wait status (as waitpid(2) gives it).
  int wait();
  // Sends the signal, unless it has ended.
  void signal(int number) const;
  // Kills it outright; returns its wait status.
  int kill();

 private:
  void start(const std::function<void()>& inChild);

  pid_t pid_ = -1;
  platform::FileDescriptor process_;  // its pidfd
  mutable std::mutex mutex_;
  std::condition_variable ended_;
  std::optional<int> status_;
  std::thread reaper_;
};

// A child that exits as soon as the file exists: made, or renamed into place, in its
// folder or with that folder. An application that quits once the updater says that its
// update is prepared.
std::unique_ptr<ChildProcess> childUntilFileExists(const std::filesystem::path& file);

}  // namespace TamblorUpdater::testing
