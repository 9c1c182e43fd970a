/*
 * Runs a program under ptrace on the calling thread, follows every process and thread it forks,
 * clones or execs, and records each call listed in kShapes that can change a file-system item. At
 * each syscall-entry stop, describeCall turns the raw arguments into a FileSystemCall named by
 * role, call name, normalised path and occurrence. The record's index waits in pendingResults_
 * until the same thread's exit stop fills in the result. The first unused injection that fits the
 * call is applied once: it kills every traced group, fails the call by blanking its number at
 * entry and setting the return register at exit, or runs a callback first. Per-thread state is
 * dropped when a thread ends or is let go, so a reused identifier starts fresh.
 */
#include "tests/support/SyscallInjection.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <fstream>
#include <map>
#include <set>
#include <stdexcept>
#include <string_view>
#include <system_error>

namespace TamblorUpdater::testing {

namespace {

// Where a call's item is named.
enum class Operand {
  none,  // sync
  path,  // a path argument, relative to the working directory
  at,    // a directory descriptor argument and a path argument
  fd,    // a file descriptor argument
};

// Where each item sits among the six raw syscall arguments, by index; -1 means the call has no
// such argument.
struct CallShape {
  long number;
  const char* name;
  Operand operand;
  int first;   // the descriptor or path argument; for "at", the directory descriptor
  int second;  // for "at", the path argument
  // For renames and links: where the second name is (-1: none), as an "at" pair when
  // secondDirectory is not -1.
  int secondDirectory = -1;
  int secondPath = -1;
  int flags = -1;  // the flags argument, shown in the detail
  // Marks the open family: these calls are recorded only when their flags can change a file, and
  // their detail is the decoded open flags.
  bool isOpen = false;
};

// Indices follow the kernel's argument order. For link and symlink, the new name is the item
// changed and the existing name or link content goes to the second slot. copy_file_range names its
// output descriptor, and mount names its target. openat2 has no flags index because its flags live
// in a structure.
constexpr CallShape kShapes[] = {
    {SYS_open, "open", Operand::path, 0, -1, -1, -1, 1, true},
    {SYS_openat, "openat", Operand::at, 0, 1, -1, -1, 2, true},
    {SYS_openat2, "openat2", Operand::at, 0, 1, -1, -1, -1, true},
    {SYS_creat, "creat", Operand::path, 0, -1},
    {SYS_write, "write", Operand::fd, 0, -1},
    {SYS_writev, "writev", Operand::fd, 0, -1},
    {SYS_pwrite64, "pwrite64", Operand::fd, 0, -1},
    {SYS_pwritev, "pwritev", Operand::fd, 0, -1},
    {SYS_pwritev2, "pwritev2", Operand::fd, 0, -1},
    {SYS_copy_file_range, "copy_file_range", Operand::fd, 2, -1},
    {SYS_sendfile, "sendfile", Operand::fd, 0, -1},
    {SYS_fallocate, "fallocate", Operand::fd, 0, -1},
    {SYS_ftruncate, "ftruncate", Operand::fd, 0, -1},
    {SYS_truncate, "truncate", Operand::path, 0, -1},
    {SYS_fsync, "fsync", Operand::fd, 0, -1},
    {SYS_fdatasync, "fdatasync", Operand::fd, 0, -1},
    {SYS_syncfs, "syncfs", Operand::fd, 0, -1},
    {SYS_sync_file_range, "sync_file_range", Operand::fd, 0, -1},
    {SYS_sync, "sync", Operand::none, -1, -1},
    {SYS_rename, "rename", Operand::path, 0, -1, -1, 1},
    {SYS_renameat, "renameat", Operand::at, 0, 1, 2, 3},
    {SYS_renameat2, "renameat2", Operand::at, 0, 1, 2, 3, 4},
    {SYS_link, "link", Operand::path, 1, -1, -1, 0},
    {SYS_linkat, "linkat", Operand::at, 2, 3, 0, 1},
    {SYS_symlink, "symlink", Operand::path, 1, -1, -1, 0},
    {SYS_symlinkat, "symlinkat", Operand::at, 1, 2, -1, 0},
    {SYS_unlink, "unlink", Operand::path, 0, -1},
    {SYS_unlinkat, "unlinkat", Operand::at, 0, 1, -1, -1, 2},
    {SYS_rmdir, "rmdir", Operand::path, 0, -1},
    {SYS_mkdir, "mkdir", Operand::path, 0, -1},
    {SYS_mkdirat, "mkdirat", Operand::at, 0, 1},
    {SYS_mknod, "mknod", Operand::path, 0, -1},
    {SYS_mknodat, "mknodat", Operand::at, 0, 1},
    {SYS_chmod, "chmod", Operand::path, 0, -1},
    {SYS_fchmod, "fchmod", Operand::fd, 0, -1},
    {SYS_fchmodat, "fchmodat", Operand::at, 0, 1},
    {SYS_chown, "chown", Operand::path, 0, -1},
    {SYS_lchown, "lchown", Operand::path, 0, -1},
    {SYS_fchown, "fchown", Operand::fd, 0, -1},
    {SYS_fchownat, "fchownat", Operand::at, 0, 1},
    {SYS_utime, "utime", Operand::path, 0, -1},
    {SYS_utimes, "utimes", Operand::path, 0, -1},
    {SYS_futimesat, "futimesat", Operand::at, 0, 1},
    {SYS_utimensat, "utimensat", Operand::at, 0, 1},
    {SYS_setxattr, "setxattr", Operand::path, 0, -1},
    {SYS_lsetxattr, "lsetxattr", Operand::path, 0, -1},
    {SYS_fsetxattr, "fsetxattr", Operand::fd, 0, -1},
    {SYS_removexattr, "removexattr", Operand::path, 0, -1},
    {SYS_lremovexattr, "lremovexattr", Operand::path, 0, -1},
    {SYS_fremovexattr, "fremovexattr", Operand::fd, 0, -1},
    {SYS_mount, "mount", Operand::path, 1, -1},
    {SYS_umount2, "umount2", Operand::path, 0, -1},
};

// Linear search; a call number not in kShapes gives nullptr, and onSyscallStop then resumes the
// thread without recording anything.
const CallShape* shapeOf(std::uint64_t number) {
  for (const CallShape& shape : kShapes) {
    if (static_cast<std::uint64_t>(shape.number) == number) return &shape;
  }
  return nullptr;
}

// Gives an empty string when the link cannot be read, for instance when the process or descriptor
// has already gone.
std::string readLink(const std::string& path) {
  std::error_code error;
  const std::filesystem::path target = std::filesystem::read_symlink(path, error);
  return error ? std::string() : target.string();
}

// A NUL-terminated string in the tracee's memory.
std::string readString(pid_t tid, std::uint64_t address) {
  std::string text;
  // A null pointer gives an empty name, which resolveAt turns into the directory itself.
  if (address == 0) return text;
  // Reads one word at a time, up to 8192 bytes; a longer string is cut there, and an unreadable
  // address ends it with what was read so far.
  for (std::size_t offset = 0; offset < 8192; offset += sizeof(long)) {
    // PEEKDATA returns the word itself, so -1 is valid data; only errno, cleared first, tells a
    // failure apart.
    errno = 0;
    const long word = ::ptrace(PTRACE_PEEKDATA, tid, address + offset, nullptr);
    if (errno != 0) break;
    const auto* bytes = reinterpret_cast<const char*>(&word);
    for (std::size_t i = 0; i < sizeof(long); ++i) {
      if (bytes[i] == '\0') return text;
      text.push_back(bytes[i]);
    }
  }
  return text;
}

// Names a descriptor by the target of its /proc link, and AT_FDCWD by the working directory;
// sockets and pipes give non-path texts.
std::string descriptorPath(pid_t tid, long fd) {
  if (fd == AT_FDCWD) return readLink("/proc/" + std::to_string(tid) + "/cwd");
  return readLink("/proc/" + std::to_string(tid) + "/fd/" + std::to_string(fd));
}

// An absolute name is kept as is, and a relative one is joined to the directory's path without
// normalising. Example: a directory descriptor linked to /tmp/x and the name "y" give /tmp/x/y,
// and an empty name gives /tmp/x.
std::string resolveAt(pid_t tid, long directory, const std::string& name) {
  if (!name.empty() && name.front() == '/') return name;
  const std::string base = descriptorPath(tid, directory);
  if (name.empty()) return base;
  return base + "/" + name;
}

// Items that are not part of any file system that the update changes.
bool isFileSystemItem(const std::string& path) {
  if (path.empty() || path.front() != '/') return false;  // pipe:[..], socket:[..], anon_inode:..
  // Device, procfs and sysfs paths are skipped even when they are opened for writing.
  for (const char* prefix : {"/dev/", "/proc/", "/sys/"}) {
    if (path.starts_with(prefix)) return false;
  }
  return true;
}

// Decodes only the access mode and five flags that bear on changes; others, such as O_CLOEXEC, are
// left out. Example: O_WRONLY|O_CREAT|O_TRUNC|O_CLOEXEC gives "O_WRONLY|O_CREAT|O_TRUNC".
std::string openFlags(std::uint64_t flags) {
  std::string text;
  const auto add = [&](const char* name) { text += (text.empty() ? "" : "|") + std::string(name); };
  switch (flags & O_ACCMODE) {
    case O_WRONLY:
      add("O_WRONLY");
      break;
    case O_RDWR:
      add("O_RDWR");
      break;
    default:
      add("O_RDONLY");
      break;
  }
  if (flags & O_CREAT) add("O_CREAT");
  if (flags & O_EXCL) add("O_EXCL");
  if (flags & O_TRUNC) add("O_TRUNC");
  if (flags & O_APPEND) add("O_APPEND");
  // O_TMPFILE contains the O_DIRECTORY bit, so all of its bits are compared; a plain directory
  // open must not show as O_TMPFILE.
  if ((flags & O_TMPFILE) == O_TMPFILE) add("O_TMPFILE");
  return text;
}

// An open counts as a change when it can write, create, truncate or make an unnamed file. Example:
// O_RDONLY|O_CREAT counts, while O_RDONLY|O_DIRECTORY does not and is not recorded.
bool changesFiles(std::uint64_t openFlagsValue) {
  return (openFlagsValue & O_ACCMODE) != O_RDONLY || (openFlagsValue & (O_CREAT | O_TRUNC)) != 0 ||
         (openFlagsValue & O_TMPFILE) == O_TMPFILE;
}

// For renameat2, RENAME_EXCHANGE takes precedence over RENAME_NOREPLACE, and any other nonzero
// value is shown as a number. For unlinkat, only AT_REMOVEDIR is shown.
std::string flagsDetail(const CallShape& shape, std::uint64_t flags) {
  if (shape.isOpen) return openFlags(flags);
  if (shape.number == SYS_renameat2) {
    if (flags & RENAME_EXCHANGE) return "RENAME_EXCHANGE";
    if (flags & RENAME_NOREPLACE) return "RENAME_NOREPLACE";
    return flags == 0 ? "" : std::to_string(flags);
  }
  if (shape.number == SYS_unlinkat) return (flags & AT_REMOVEDIR) ? "AT_REMOVEDIR" : "";
  return std::to_string(flags);
}

// What one traced thread group is.
struct Process {
  // The group's role, set again at each traced exec and copied into every call the group makes.
  std::string role;
};

// run() moves result_ out, so each Tracer serves a single run.
class Tracer {
 public:
  // Keeps a reference, so the options must outlive the Tracer; traceRun's temporary meets this.
  explicit Tracer(const TraceOptions& options) : options_(options) {}

  // loop() returns once waitpid reports that this thread has no children left, that is, when every
  // traced process has ended or been let go.
  TracedRun run() {
    start();
    loop();
    return std::move(result_);
  }

 private:
  void start() {
    // Everything the child needs is made before the fork: the child of a threaded
    // process may only make async-signal-safe calls.
    std::vector<std::string> argumentTexts;
    // argv[0] is the executable's path, which execve also takes as the file to run.
    argumentTexts.push_back(options_.executable.string());
    argumentTexts.insert(argumentTexts.end(), options_.arguments.begin(), options_.arguments.end());
    std::vector<char*> argv;
    // The pointers are taken only after the vector of strings is complete, since a later push
    // could move the strings.
    for (std::string& text : argumentTexts) argv.push_back(text.data());
    argv.push_back(nullptr);
    // LeakSanitizer stops threads with ptrace of its own, which cannot work in a process
    // that is already traced: in a sanitized build the traced programs go without it.
    std::vector<std::string> environmentTexts;
    // An existing ASAN_OPTIONS entry is kept with detect_leaks=0 appended; otherwise this default
    // is added. Example: ASAN_OPTIONS=halt_on_error=1 becomes
    // ASAN_OPTIONS=halt_on_error=1:detect_leaks=0.
    std::string leakOption = "ASAN_OPTIONS=detect_leaks=0";
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string_view text = *entry;
      if (text.starts_with("ASAN_OPTIONS=")) {
        leakOption = std::string(text) + ":detect_leaks=0";
      } else {
        environmentTexts.emplace_back(text);
      }
    }
    environmentTexts.push_back(leakOption);
    std::vector<char*> environment;
    for (std::string& text : environmentTexts) environment.push_back(text.data());
    environment.push_back(nullptr);
    // Converted before the fork so that the child only has to pass existing text to open.
    const std::string outPath = options_.standardOutput.string();
    const std::string errPath = options_.standardError.string();

    const pid_t child = ::fork();
    if (child < 0) throw std::system_error(errno, std::generic_category(), "fork");
    if (child == 0) {
      // dup2 copies the descriptors onto 0 to 2 without close-on-exec, so the O_CLOEXEC originals
      // go away at exec while the copies stay.
      const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      // Any failure ends the child with status 126 before it stops, so the parent's waitpid sees
      // an exit instead of a stop and throws.
      if (in < 0 || out < 0 || err < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 ||
          ::dup2(err, 2) < 0) {
        ::_exit(126);
      }
      // Descriptors that other threads hold open (an executable being copied, say) must
      // not live on in the traced processes: a file open for writing cannot be run.
      ::close_range(3, ~0U, 0);
      // With PTRACE_TRACEME, the SIGSTOP below halts the child until the parent has set the trace
      // options, before any of the program runs.
      if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) ::_exit(126);
      ::raise(SIGSTOP);
      // Another thread's child may still hold the executable open for a moment, between
      // its fork and its own clean-up.
      for (int attempt = 0; attempt < 50; ++attempt) {
        ::execve(argv[0], argv.data(), environment.data());
        // Only ETXTBSY is retried, 50 times with a pause of 20 ms, about one second in all; any
        // other failure, or running out of attempts, ends the child with status 127.
        if (errno != ETXTBSY) break;
        const timespec pause{0, 20'000'000};
        ::nanosleep(&pause, nullptr);
      }
      ::_exit(127);
    }
    // Only the root's end sets result_.status.
    root_ = child;
    int status = 0;
    // __WALL also waits for clone children; the stop expected here is the child's own SIGSTOP.
    if (::waitpid(child, &status, __WALL) != child || !WIFSTOPPED(status)) {
      throw std::runtime_error("the traced program did not stop at its start");
    }
    // TRACESYSGOOD marks syscall stops as SIGTRAP|0x80. The fork, vfork and clone options attach
    // each new process and thread automatically, TRACEEXEC reports execs as events, and EXITKILL
    // sends SIGKILL to the tracees if the tracer goes away.
    const long traceOptions = PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACEFORK | PTRACE_O_TRACEVFORK |
                              PTRACE_O_TRACECLONE | PTRACE_O_TRACEEXEC | PTRACE_O_EXITKILL;
    if (::ptrace(PTRACE_SETOPTIONS, child, nullptr, traceOptions) != 0) {
      // errno is saved before kill and waitpid can change it.
      const int reason = errno;
      ::kill(child, SIGKILL);
      ::waitpid(child, nullptr, __WALL);
      throw std::system_error(reason, std::generic_category(), "PTRACE_SETOPTIONS");
    }
    // The root's first stop is consumed above, so the root is marked as seen; a later SIGSTOP it
    // gets is then delivered and not swallowed.
    seen_.insert(child);
    threadGroups_[child] = child;
    processes_[child] = {.role = roleOf(child)};
    // resume restarts with PTRACE_SYSCALL, so the tracee stops again at its next syscall entry or
    // exit.
    resume(child, 0);
  }

  void loop() {
    for (;;) {
      int status = 0;
      // __WNOTHREAD: only this thread's tracees; other threads run tracers of their own.
      const pid_t tid = ::waitpid(-1, &status, __WALL | __WNOTHREAD);
      if (tid < 0) {
        // EINTR retries; ECHILD means this thread has no traced children left, which ends the run.
        if (errno == EINTR) continue;
        if (errno == ECHILD) return;
        throw std::system_error(errno, std::generic_category(), "waitpid");
      }
      if (WIFEXITED(status) || WIFSIGNALED(status)) {
        if (tid == root_) {
          // Example: a root killed by SIGKILL (9) gives 137.
          result_.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        // Only the end of a group leader drops the group's role; when another thread ends, the
        // role stays for the remaining threads.
        const auto group = threadGroups_.find(tid);
        if (group != threadGroups_.end() && group->second == tid) processes_.erase(tid);
        threadGroups_.erase(tid);
        seen_.erase(tid);  // the identifier may come back as another process
        pendingFailures_.erase(tid);
        pendingResults_.erase(tid);
        continue;
      }
      if (!WIFSTOPPED(status)) continue;
      // Called before the kill check, so a new thread or process that turns up during a kill still
      // has a group to kill.
      const pid_t group = groupOf(tid);
      if (killing_) {
        // Anything that shows up after the kill (a child being forked at that moment) goes
        // too; nothing is resumed.
        killGroup(group);
        continue;
      }
      const int signal = WSTOPSIG(status);
      // With ptrace options set, the PTRACE_EVENT_* code sits above the stop signal in status; it
      // is 0 for plain signal and syscall stops.
      const int event = status >> 16;
      // Only a new tracee's first SIGSTOP is swallowed; if its first report is anything else, it
      // falls through and is handled like any other report.
      if (!seen_.contains(tid)) {
        seen_.insert(tid);
        if (signal == SIGSTOP && event == 0) {
          resume(tid, 0);  // the stop every new tracee starts with
          continue;
        }
      }
      if (event == PTRACE_EVENT_EXEC) {
        onExec(tid);
        continue;
      }
      // Fork, vfork and clone events are simply resumed, because the new tracee reports itself
      // through waitpid.
      if (event != 0) {
        resume(tid, 0);
        continue;
      }
      if (signal == (SIGTRAP | 0x80)) {
        onSyscallStop(tid, group);
        continue;
      }
      // Any other stop is a signal-delivery stop: the signal is handed back so that the tracee
      // receives it.
      resume(tid, signal);
    }
  }

  // Cached per thread. For a new thread, the group is read from the Tgid line of
  // /proc/<tid>/status; if that cannot be read, the thread counts as its own group. The first
  // thread seen from a group also records the group's role.
  pid_t groupOf(pid_t tid) {
    const auto known = threadGroups_.find(tid);
    if (known != threadGroups_.end()) return known->second;
    pid_t group = tid;
    std::ifstream status("/proc/" + std::to_string(tid) + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("Tgid:")) {
        group = static_cast<pid_t>(std::stol(line.substr(5)));
        break;
      }
    }
    threadGroups_[tid] = group;
    if (!processes_.contains(group)) processes_[group] = {.role = roleOf(group)};
    return group;
  }

  // The program's file name, plus its first argument when that argument is letters only. Example:
  // cmdline "/usr/bin/tool\0attach\0image" gives "tool attach", "/bin/cp\0-a" gives "cp", and an
  // unreadable or empty cmdline gives "?".
  static std::string roleOf(pid_t process) {
    std::ifstream file("/proc/" + std::to_string(process) + "/cmdline", std::ios::binary);
    std::vector<std::string> arguments;
    for (std::string argument; std::getline(file, argument, '\0');) arguments.push_back(argument);
    if (arguments.empty()) return "?";
    std::string role = std::filesystem::path(arguments[0]).filename().string();
    if (arguments.size() > 1 && !arguments[1].empty() &&
        std::all_of(arguments[1].begin(), arguments[1].end(),
                    [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); })) {
      role += " " + arguments[1];
    }
    return role;
  }

  // traceProgram is asked with the role from before the exec and the new executable; the role is
  // replaced by the new program's only once the process stays traced.
  void onExec(pid_t tid) {
    const pid_t group = groupOf(tid);
    const std::filesystem::path program = readLink("/proc/" + std::to_string(tid) + "/exe");
    if (options_.traceProgram && !options_.traceProgram(processes_[group].role, program)) {
      letGo(tid, group);
      return;
    }
    processes_[group] = {.role = roleOf(group)};
    resume(tid, 0);
  }

  // A program that is not traced further is let go before its exec already: one that is
  // set-user-ID (fusermount3) would start without its privilege if it started traced.
  bool letGoBeforeExec(pid_t tid, pid_t group, const __ptrace_syscall_info& info) {
    // Without traceProgram, every program is traced and this does nothing.
    if (!options_.traceProgram) return false;
    const bool at = info.entry.nr == SYS_execveat;
    // execveat takes a directory descriptor and then the path; execve takes the path first.
    const std::string name = readString(tid, info.entry.args[at ? 1 : 0]);
    const long directory = at ? static_cast<long>(info.entry.args[0]) : AT_FDCWD;
    std::error_code unresolved;
    // weakly_canonical resolves symbolic links in the part of the path that exists. On an error
    // the process stays traced, and onExec asks again after the exec.
    const std::filesystem::path program =
        std::filesystem::weakly_canonical(resolveAt(tid, directory, name), unresolved);
    if (unresolved || options_.traceProgram(processes_[group].role, program)) return false;
    letGo(tid, group);
    return true;
  }

  // Detaching ends tracing for this thread only; since auto-attach follows only tracees, the
  // detached process's later children are not traced.
  void letGo(pid_t tid, pid_t group) {
    ::ptrace(PTRACE_DETACH, tid, nullptr, nullptr);
    processes_.erase(group);
    threadGroups_.erase(tid);
    seen_.erase(tid);
    pendingResults_.erase(tid);
  }

  void onSyscallStop(pid_t tid, pid_t group) {
    __ptrace_syscall_info info{};
    // A result of 0 or less gives no information, and the thread just goes on.
    if (::ptrace(PTRACE_GET_SYSCALL_INFO, tid, sizeof info, &info) <= 0) {
      resume(tid, 0);
      return;
    }
    if (info.op == PTRACE_SYSCALL_INFO_EXIT) {
      onExit(tid, info.exit.rval);
      return;
    }
    if (info.op != PTRACE_SYSCALL_INFO_ENTRY) {
      resume(tid, 0);
      return;
    }
    // execve and execveat are not in kShapes, so they are checked before the table lookup.
    if ((info.entry.nr == SYS_execve || info.entry.nr == SYS_execveat) &&
        letGoBeforeExec(tid, group, info)) {
      return;
    }
    const CallShape* shape = shapeOf(info.entry.nr);
    std::optional<FileSystemCall> call;
    // describeCall gives nothing for read-only opens, items outside the file systems, and the
    // harness's own output files.
    if (shape != nullptr) call = describeCall(*shape, tid, group, info.entry.args);
    if (!call) {
      resume(tid, 0);
      return;
    }
    // The key is taken before the call is moved into result_.
    const std::string key = call->key();
    result_.calls.push_back(std::move(*call));
    // An index is kept instead of a pointer because later push_backs can move the vector's
    // elements.
    pendingResults_[tid] = result_.calls.size() - 1;

    const FileSystemCall& recorded = result_.calls.back();
    const Injection* injection = nullptr;
    // Injections are tried in the given order, and each is used at most once; when a matcher is
    // set, it takes the place of the key.
    for (size_t i = 0; i < options_.injections.size() && injection == nullptr; ++i) {
      const Injection& candidate = options_.injections[i];
      if (!made_.contains(i) &&
          (candidate.matches ? candidate.matches(recorded) : candidate.key == key)) {
        made_.insert(i);
        injection = &candidate;
      }
    }
    if (injection == nullptr) {
      resume(tid, 0);
      return;
    }
    // The key is recorded for a runFirst injection too, even though that injection leaves the call
    // itself unchanged.
    result_.injected.push_back(key);
    if (injection->action == Injection::Action::runFirst) {
      // before runs on the tracer thread while the tracee waits at the entry, so the callback can
      // change files before the call acts on them.
      injection->before();
      resume(tid, 0);
      return;
    }
    if (injection->action == Injection::Action::killAll) {
      // From here on, loop kills whatever stops next instead of resuming it, so the victim does
      // not leave its entry stop.
      killing_ = true;
      // processes_ holds only the traced groups, so processes that were let go are spared;
      // killGroup signals each group once.
      for (const auto& [process, unused] : processes_) killGroup(process);
      return;
    }
    // An invalid call number makes the kernel skip the call; its result is set on exit.
    user_regs_struct registers{};
    ::ptrace(PTRACE_GETREGS, tid, nullptr, &registers);
    // On x86-64, orig_rax holds the call number at a syscall stop.
    registers.orig_rax = static_cast<unsigned long long>(-1);
    ::ptrace(PTRACE_SETREGS, tid, nullptr, &registers);
    // Keyed by thread: that thread's next exit stop belongs to this call.
    pendingFailures_[tid] = injection->error;
    resume(tid, 0);
  }

  void onExit(pid_t tid, std::int64_t value) {
    const auto failure = pendingFailures_.find(tid);
    if (failure != pendingFailures_.end()) {
      user_regs_struct registers{};
      ::ptrace(PTRACE_GETREGS, tid, nullptr, &registers);
      // Example: error 13 sets rax to -13, which a C library wrapper reports as -1 with errno 13.
      registers.rax = static_cast<unsigned long long>(-static_cast<long long>(failure->second));
      ::ptrace(PTRACE_SETREGS, tid, nullptr, &registers);
      // The record shows the injected failure and not what the kernel returned for the skipped
      // call.
      value = -failure->second;
      pendingFailures_.erase(failure);
    }
    const auto pending = pendingResults_.find(tid);
    if (pending != pendingResults_.end()) {
      // When a thread ends before its exit stop, loop drops its pending index, and the call's
      // result stays absent.
      result_.calls[pending->second].result = value;
      pendingResults_.erase(pending);
    }
    resume(tid, 0);
  }

  std::optional<FileSystemCall> describeCall(const CallShape& shape, pid_t tid, pid_t group,
                                             const std::uint64_t* args) {
    const auto arg = [&](int i) { return static_cast<long>(args[i]); };
    std::string raw;
    switch (shape.operand) {
      // sync names no single item; "/" stands for the whole tree and passes isFileSystemItem.
      case Operand::none:
        raw = "/";
        break;
      case Operand::path:
        // A relative path is resolved against the working directory as /proc shows it at the time
        // of the call.
        raw = resolveAt(tid, AT_FDCWD, readString(tid, args[shape.first]));
        break;
      case Operand::at: {
        const std::string name = readString(tid, args[shape.second]);
        raw = resolveAt(tid, arg(shape.first), name);
        break;
      }
      case Operand::fd:
        raw = descriptorPath(tid, arg(shape.first));
        break;
    }
    // openat2's flags live in the open_how structure that its third argument points to, and are
    // copied here with process_vm_readv; if that read fails, flags stays 0, which reads as a
    // read-only open, and the call is not recorded.
    std::uint64_t flags = shape.flags >= 0 ? args[shape.flags] : 0;
    if (shape.number == SYS_openat2) {
      open_how how{};
      const iovec local{&how, sizeof how};
      const iovec remote{reinterpret_cast<void*>(args[2]), sizeof how};
      if (::process_vm_readv(tid, &local, 1, &remote, 1, 0) == sizeof how) flags = how.flags;
    }
    if (shape.isOpen && !changesFiles(flags)) return std::nullopt;
    if (!isFileSystemItem(raw) || raw == options_.standardOutput || raw == options_.standardError) {
      return std::nullopt;  // the harness's own files
    }

    FileSystemCall call;
    call.role = processes_[group].role;
    call.name = shape.name;
    call.rawPath = raw;
    call.process = group;
    // Without normalise, the key holds the raw path, including any temporary names that differ
    // from run to run.
    call.path = options_.normalise ? options_.normalise(raw) : raw;
    // openat2 has no flags index but still gets its decoded open flags.
    if (shape.flags >= 0 || shape.number == SYS_openat2) call.detail = flagsDetail(shape, flags);
    if (shape.secondPath >= 0) {
      const std::string second = readString(tid, args[shape.secondPath]);
      // The second name is resolved like the first, except for a symlink's content, which is kept
      // as written because it is stored in the link and not looked up now.
      const std::string target = shape.secondDirectory >= 0
                                     ? resolveAt(tid, arg(shape.secondDirectory), second)
                                 : shape.number == SYS_symlink || shape.number == SYS_symlinkat
                                     ? second
                                     : resolveAt(tid, AT_FDCWD, second);
      const std::string shown = options_.normalise ? options_.normalise(target) : target;
      // Example: renameat2 with RENAME_NOREPLACE from a to b gives the detail "RENAME_NOREPLACE ->
      // <b>".
      call.detail = (call.detail.empty() ? "" : call.detail + " ") + "-> " + shown;
      if (shape.number == SYS_link || shape.number == SYS_linkat || shape.number == SYS_symlink ||
          shape.number == SYS_symlinkat) {
        // For links, the item is the new name, so the arrow points back to the existing name or to
        // the link's content.
        call.detail = "<- " + shown;
      }
    }
    // Counted per role, call name and normalised path. Example: the third write by one role to the
    // same path gets occurrence 3.
    call.occurrence = ++occurrences_[call.role + '\n' + call.name + '\n' + call.path];
    return call;
  }

  // kill with a positive identifier signals the whole thread group; killed_ makes sure each group
  // is signalled only once.
  void killGroup(pid_t group) {
    if (killed_.insert(group).second) ::kill(group, SIGKILL);
  }

  // Delivers the signal (0 for none) and runs on to the next syscall stop.
  void resume(pid_t tid, int signal) {
    ::ptrace(PTRACE_SYSCALL, tid, nullptr, reinterpret_cast<void*>(static_cast<long>(signal)));
  }

  const TraceOptions& options_;
  TracedRun result_;
  pid_t root_ = 0;
  bool killing_ = false;
  // Threads whose first stop has already been handled.
  std::set<pid_t> seen_;
  std::set<pid_t> killed_;
  std::set<size_t> made_;  // the injections already made
  // Thread to thread group, filled by groupOf.
  std::map<pid_t, pid_t> threadGroups_;
  std::map<pid_t, Process> processes_;
  // Errors to set at the exit of calls that were skipped at their entry.
  std::map<pid_t, int> pendingFailures_;
  // For each thread, the index in result_.calls of the call it is inside.
  std::map<pid_t, std::size_t> pendingResults_;
  // Counters behind FileSystemCall::occurrence.
  std::map<std::string, int> occurrences_;
};

}  // namespace

// The detail is left out, so flags and second paths do not change a key. Example: "tool: unlink
// <root>/a #1".
std::string FileSystemCall::key() const {
  return role + ": " + name + " " + path + " #" + std::to_string(occurrence);
}

std::string FileSystemCall::describe() const {
  std::string text = role + ": " + name + " " + path;
  if (!detail.empty()) text += " [" + detail + "]";
  return text + " #" + std::to_string(occurrence);
}

// A fresh Tracer for each run, so no state carries over from one run to the next.
TracedRun traceRun(const TraceOptions& options) { return Tracer(options).run(); }

}  // namespace TamblorUpdater::testing
