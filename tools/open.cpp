// open -n BUNDLE: starts a new instance of the bundle's executable, Contents/MacOS/ +
// its Info.plist's "CFBundleExecutable", detached in a session of its own with its
// standard streams on /dev/null. Exits 0 once the executable has been started.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>

#include "formats/BundleLayout.h"
#include "platform/FileManager.h"
#include "platform/PlatformError.h"
#include "platform/PropertyList.h"
#include "tools/ToolMain.h"

extern char** environ;

namespace {

using TamblorUpdater::PlatformError;

std::string executableName(const std::filesystem::path& bundle) {
  const std::filesystem::path infoPlist = bundle / TamblorUpdater::platform::kInfoPlistPath;
  const TamblorUpdater::platform::PropertyListValue plist =
      TamblorUpdater::platform::parsePropertyList(TamblorUpdater::platform::readWholeFile(
          infoPlist, TamblorUpdater::platform::kMaxPropertyListSize));
  const auto* value = plist.find("CFBundleExecutable");
  const std::string* name = value != nullptr ? value->string() : nullptr;
  if (name == nullptr) {
    throw PlatformError("start", infoPlist, "CFBundleExecutable is missing or not text");
  }
  if (name->empty() || *name == "." || *name == ".." || name->find('/') != std::string::npos ||
      name->find('\0') != std::string::npos) {
    throw PlatformError("start", infoPlist,
                        "CFBundleExecutable \"" + *name + "\" is not a file name");
  }
  return *name;
}

class SpawnSetup {
 public:
  SpawnSetup() {
    if (int rc = posix_spawn_file_actions_init(&actions_); rc != 0) throw failure(rc);
    if (int rc = posix_spawnattr_init(&attributes_); rc != 0) {
      posix_spawn_file_actions_destroy(&actions_);
      throw failure(rc);
    }
  }
  ~SpawnSetup() {
    posix_spawnattr_destroy(&attributes_);
    posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // A session of its own, default signal handling and mask, the standard streams on
  // /dev/null, no other inherited descriptor, and "/" as working directory, so that the
  // application holds neither the caller's pipes nor its terminal, mounts or folders.
  void detach() {
    sigset_t all;
    sigset_t none;
    sigfillset(&all);
    sigemptyset(&none);
    check(posix_spawnattr_setflags(
        &attributes_, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK));
    check(posix_spawnattr_setsigdefault(&attributes_, &all));
    check(posix_spawnattr_setsigmask(&attributes_, &none));
    check(posix_spawn_file_actions_addopen(&actions_, STDIN_FILENO, "/dev/null", O_RDONLY, 0));
    check(posix_spawn_file_actions_addopen(&actions_, STDOUT_FILENO, "/dev/null", O_WRONLY, 0));
    check(posix_spawn_file_actions_adddup2(&actions_, STDOUT_FILENO, STDERR_FILENO));
    check(posix_spawn_file_actions_addclosefrom_np(&actions_, STDERR_FILENO + 1));
    check(posix_spawn_file_actions_addchdir_np(&actions_, "/"));
  }

  // Returns once the executable has been started: glibc's posix_spawn reports a failed
  // exec (and any failed step before it) as its result.
  pid_t spawn(const std::filesystem::path& executable) {
    std::string path = executable.string();
    char* const arguments[] = {path.data(), nullptr};
    pid_t child = 0;
    const int rc = posix_spawn(&child, path.c_str(), &actions_, &attributes_, arguments, environ);
    if (rc != 0) throw PlatformError::fromErrno("start", executable, rc);
    return child;
  }

 private:
  static PlatformError failure(int rc) {
    return PlatformError::fromErrno("start", "posix_spawn", rc);
  }
  static void check(int rc) {
    if (rc != 0) throw failure(rc);
  }

  posix_spawn_file_actions_t actions_{};
  posix_spawnattr_t attributes_{};
};

const TamblorUpdater::formats::Program kProgram{
    .name = "open",
    .purpose =
        "Starts a new instance of the app bundle at BUNDLE (an absolute path) in a session "
        "of its own, and prints its process id.",
    .commands = {{.options = {{.name = "-n", .required = true, .help = "a new instance"}},
                  .operands = {"BUNDLE"}}},
    .fixedOrder = true,
};

int openBundle(const std::filesystem::path& bundle) {
  if (!bundle.is_absolute()) throw PlatformError("start", bundle, "the path is not absolute");

  const std::filesystem::path executable =
      bundle / TamblorUpdater::formats::kExecutableFolder / executableName(bundle);
  struct stat status {};
  if (::stat(executable.c_str(), &status) != 0) {
    throw PlatformError::fromErrno("start", executable, errno);
  }
  if (!S_ISREG(status.st_mode)) throw PlatformError("start", executable, "not a regular file");
  if ((status.st_mode & 0111) == 0 ||
      ::faccessat(AT_FDCWD, executable.c_str(), X_OK, AT_EACCESS) != 0) {
    throw PlatformError("start", executable, "not executable");
  }

  SpawnSetup setup;
  setup.detach();
  const pid_t child = setup.spawn(executable);
  // The child is not waited for: when this tool exits it is handed to the system, and
  // it lives on in its own session. Its process identifier tells the caller when it ends.
  const std::string line = std::to_string(child) + "\n";
  if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size() || std::fflush(stdout) != 0) {
    throw PlatformError::fromErrno("report", "standard output", errno);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return TamblorUpdater::tools::runProgram(
      kProgram, argc, argv, [&](const TamblorUpdater::formats::CommandArguments& arguments) {
        return openBundle(arguments.operands()[0]);
      });
}
