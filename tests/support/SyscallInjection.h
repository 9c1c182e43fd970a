#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace TamblorUpdater::testing {

// One system call that changes the file system (creates, writes, renames, removes,
// changes attributes of or syncs a file or folder), made by a traced process.
struct FileSystemCall {
  // The program making it: its file name, with its first argument when that is a word
  // ("hdiutil attach", "ditto", "TamblorUpdater").
  std::string role;
  std::string name;  // the system call's name: "openat", "renameat2", ...
  // The item changed, as the tracer's normalise function turned it; for renames and
  // links, the source.
  std::string path;
  // The flags and the second path where the call has them ("RENAME_EXCHANGE -> ...").
  std::string detail;
  // Among the run's calls with the same role, name and path, from 1. Role, name, path and
  // occurrence name the same call in every run of the same update, whatever the thread
  // or process identifiers and however threads interleave.
  int occurrence = 0;
  std::string rawPath;  // the path as the process saw it
  pid_t process = 0;    // thread group
  // The result, a negative errno for a failure; absent when the process never returned
  // from the call.
  std::optional<long> result;

  std::string key() const;
  // "ditto: openat <root>/Applications/... [O_WRONLY|O_CREAT] #1"
  std::string describe() const;
};

struct Injection {
  enum class Action {
    // SIGKILL to every traced process at the entry of the call, before the call runs.
    killAll,
    // The call does not run and returns -error instead.
    fail,
    // `before` runs while the process waits at the entry of the call, which then runs.
    runFirst,
  };
  std::string key;  // FileSystemCall::key()
  // When set, the first call that it accepts instead of the call with the key.
  std::function<bool(const FileSystemCall&)> matches;
  Action action = Action::killAll;
  int error = 0;
  std::function<void()> before;
};

struct TraceOptions {
  std::filesystem::path executable;
  std::vector<std::string> arguments;
  // Standard output and standard error of the traced program go to these files.
  std::filesystem::path standardOutput;
  std::filesystem::path standardError;
  // Turns a path into its form in keys (for example, replaces a temporary folder and
  // random names by fixed words).
  std::function<std::string(const std::string&)> normalise;
  // Whether a process of this role (that of the program that started it) that now runs
  // this program is traced further. One that is not (a daemon left running, an
  // application launched) is let go at its exec, and neither it nor its descendants are
  // traced or killed. It is let go before the exec when the exec names the program, so
  // that a set-user-ID program (fusermount3) starts with its privilege.
  std::function<bool(const std::string& role, const std::filesystem::path& program)> traceProgram;
  std::vector<Injection> injections;
};

struct TracedRun {
  // The traced program's exit status, or 128 + the signal that ended it.
  int status = -1;
  std::vector<FileSystemCall> calls;  // in the order of their entries
  // The keys of the calls injected into, in order.
  std::vector<std::string> injected;
};

// Runs the program and every process it starts under ptrace, records every
// file-system-changing call they make, and makes the injections. Runs on the calling
// thread, which must be the only one waiting for this run's processes; several runs may
// go on at once on different threads.
//
// A tracer of our own rather than strace's injection: strace counts a call's
// invocations per thread, so with the copy tool's thread pool "the Nth call" is not the
// same call from one run to the next, and its injections cannot pick one process among
// several or kill a whole process tree at once. Here a call is named by what it does
// (role, call, normalised path, occurrence), which is stable across runs, and a kill
// stops every traced process while the victim is held at the entry of the call.
TracedRun traceRun(const TraceOptions& options);

}  // namespace TamblorUpdater::testing
