// The helper of bench/update-benchmark.sh:
//
//   update_bench generate small|large|many VERSION BUILD LAUNCH_LOG BUNDLE
//       writes an unsigned application bundle of the reference workload (fixed seed, so
//       every run and every machine gets the same files)
//   update_bench run UPDATER PLAN
//       runs the real updater with a parent that has already exited and prints
//       "seconds <wall> exit <status> updater_kib <own peak> tree_kib <peak of the
//       updater and every tool it waited for>"
//   update_bench prepared UPDATER PLAN READY_SIGNAL
//       the same with a parent that runs until the updater has prepared the update (the
//       file READY_SIGNAL exists) and is then killed and reaped at once; prints the same
//       figures and "quit <wall-clock time of that exit> prepared <seconds from the start
//       to the signal>"
//   update_bench phases PLAN [READY_SIGNAL]
//       performs the updater's own run in this process, with a parent that has already
//       exited, and prints one "<phase> <seconds>" line as each phase ends, then
//       "peak_kib <own peak>" once the run has cleaned up. It must sit in <prefix>/bin,
//       beside the updater, so that it finds the same tools and trusted roots. It exits
//       as the updater does. With READY_SIGNAL, the parent runs until that file exists.

#include <fcntl.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "TamblorUpdater/Driver.h"
#include "TamblorUpdater/UpdateObserver.h"

namespace {

namespace fs = std::filesystem;
using namespace TamblorUpdater;
using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// ---------------------------------------------------------------------------------
// Workloads.

// xoshiro256**: fast, and the same bytes on every machine for one seed.
class Random {
 public:
  explicit Random(std::uint64_t seed) {
    for (auto& word : state_) {
      seed += 0x9E3779B97F4A7C15ull;
      std::uint64_t z = seed;
      z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
      z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
      word = z ^ (z >> 31);
    }
  }
  std::uint64_t next() {
    const std::uint64_t result = rotate(state_[1] * 5, 7) * 9;
    const std::uint64_t t = state_[1] << 17;
    state_[2] ^= state_[0];
    state_[3] ^= state_[1];
    state_[1] ^= state_[2];
    state_[0] ^= state_[3];
    state_[2] ^= t;
    state_[3] = rotate(state_[3], 45);
    return result;
  }
  std::uint64_t between(std::uint64_t low, std::uint64_t high) {
    return low + next() % (high - low + 1);
  }

 private:
  static std::uint64_t rotate(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
  std::array<std::uint64_t, 4> state_{};
};

struct SizeClass {
  std::size_t count;
  std::uint64_t minBytes;
  std::uint64_t maxBytes;
  std::string_view folder;  // below Contents/
};

constexpr std::uint64_t KiB = 1024;
constexpr std::uint64_t MiB = 1024 * KiB;

// Many small resources, fewer medium ones, a few large libraries: the shape of a real
// desktop application. About 50 MB in 2,000 files, and about 1 GiB in 20,000 files. And
// one with ten times the files, mostly small, where what grows with the number of files
// shows: about 300 MB in 200,000 files.
const std::vector<SizeClass> kSmallWorkload = {
    {1'500, 512, 16 * KiB, "Resources"},
    {480, 16 * KiB, 64 * KiB, "Resources"},
    {18, 512 * KiB, 1536 * KiB, "Frameworks/Core.framework/Versions/A"},
    {2, 4 * MiB, 4 * MiB, "Frameworks/Core.framework/Versions/A"},
};
const std::vector<SizeClass> kLargeWorkload = {
    {15'000, 512, 16 * KiB, "Resources"},
    {4'800, 16 * KiB, 128 * KiB, "Resources"},
    {190, 1 * MiB, 3 * MiB, "Frameworks/Core.framework/Versions/A"},
    {10, 20 * MiB, 20 * MiB, "Frameworks/Core.framework/Versions/A"},
};
const std::vector<SizeClass> kManyWorkload = {
    {197'990, 128, 2 * KiB, "Resources"},
    {2'000, 16 * KiB, 64 * KiB, "Resources"},
    {10, 1 * MiB, 3 * MiB, "Frameworks/Core.framework/Versions/A"},
};

constexpr std::size_t kFilesPerFolder = 50;
constexpr std::size_t kFoldersPerGroup = 20;

void writeFile(const fs::path& path, std::string_view bytes, mode_t mode = 0644) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) throw std::runtime_error("cannot create " + path.string());
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written <= 0) {
      ::close(fd);
      throw std::runtime_error("cannot write " + path.string());
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  ::close(fd);
}

// Three quarters random bytes, one quarter text: compresses by about a fifth, like a
// mix of machine code, media and resources.
void fillContent(Random& random, std::string& bytes, std::uint64_t size) {
  bytes.resize(size);
  constexpr std::string_view kText =
      "<key>Localized</key><string>The quick brown fox jumps over the lazy dog.</string>\n";
  std::size_t at = 0;
  while (at < size) {
    const std::size_t block = std::min<std::size_t>(4096, size - at);
    const std::size_t randomPart = block * 3 / 4;
    for (std::size_t i = 0; i < randomPart; i += 8) {
      const std::uint64_t word = random.next();
      std::memcpy(bytes.data() + at + i, &word, std::min<std::size_t>(8, randomPart - i));
    }
    for (std::size_t i = randomPart; i < block; ++i) bytes[at + i] = kText[(at + i) % kText.size()];
    at += block;
  }
}

int generate(std::string_view workloadName, const std::string& version, const std::string& build,
             const fs::path& launchLog, const fs::path& bundle) {
  const std::vector<SizeClass>* workload = nullptr;
  if (workloadName == "small") workload = &kSmallWorkload;
  if (workloadName == "large") workload = &kLargeWorkload;
  if (workloadName == "many") workload = &kManyWorkload;
  if (workload == nullptr) throw std::invalid_argument("unknown workload");

  const fs::path contents = bundle / "Contents";
  fs::create_directories(contents / "MacOS");
  writeFile(contents / "Info.plist",
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
            "  <key>CFBundleExecutable</key><string>Tamblor</string>\n"
            "  <key>CFBundleIdentifier</key><string>com.tamblor.app</string>\n"
            "  <key>CFBundleShortVersionString</key><string>" +
                version + "</string>\n  <key>CFBundleVersion</key><string>" + build +
                "</string>\n</dict>\n</plist>\n");
  writeFile(contents / "MacOS/Tamblor",
            "#!/bin/sh\necho \"Tamblor " + version + " started\" >> '" + launchLog.string() + "'\n",
            0755);

  Random random(0x7A3B10 + std::hash<std::string_view>{}(workloadName));
  std::string bytes;
  std::uint64_t total = 0;
  std::size_t files = 0;
  for (const SizeClass& sizeClass : *workload) {
    for (std::size_t i = 0; i < sizeClass.count; ++i) {
      const std::size_t folder = i / kFilesPerFolder;
      const fs::path directory = contents / sizeClass.folder /
                                 ("group-" + std::to_string(folder / kFoldersPerGroup)) /
                                 ("set-" + std::to_string(folder % kFoldersPerGroup));
      if (i % kFilesPerFolder == 0) fs::create_directories(directory);
      const std::uint64_t size = random.between(sizeClass.minBytes, sizeClass.maxBytes);
      fillContent(random, bytes, size);
      writeFile(directory / ("item-" + std::to_string(files) + ".dat"), bytes);
      total += size;
      ++files;
    }
  }
  // The framework layout's links, as real frameworks have them.
  const fs::path framework = contents / "Frameworks/Core.framework";
  fs::create_directory_symlink("A", framework / "Versions/Current");
  fs::create_directory_symlink("Versions/Current/group-0", framework / "Resources");
  std::printf("%zu files, %llu bytes\n", files + 2, static_cast<unsigned long long>(total));
  return 0;
}

// ---------------------------------------------------------------------------------
// The real updater, end to end.

// The identifier of a process that has exited and been reaped: the parent already gone.
pid_t exitedProcessIdentifier() {
  const pid_t child = ::fork();
  if (child < 0) throw std::runtime_error("fork failed");
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  return child;
}

long highWaterMarkKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return -1;
}

double wallClockNow() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// The application in a prepared run: alive until the updater is ready for it to quit.
pid_t runningApplication() {
  const pid_t child = ::fork();
  if (child < 0) throw std::runtime_error("fork failed");
  if (child == 0) {
    for (;;) ::pause();
  }
  return child;
}

// Without a ready signal, the parent has exited before the start.
int runUpdater(const fs::path& updater, const fs::path& plan,
               const std::optional<fs::path>& readySignal = std::nullopt) {
  pid_t application = readySignal ? runningApplication() : exitedProcessIdentifier();
  const std::string parent = std::to_string(application);
  double quitAt = 0;
  double preparedAfter = 0;
  const auto start = Clock::now();
  const pid_t child = ::fork();
  if (child < 0) throw std::runtime_error("fork failed");
  if (child == 0) {
    // Stopped once at its exit, where its own peak is still readable; nothing else is
    // traced, so the run itself is not slowed down.
    ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
    ::raise(SIGSTOP);
    ::execl(updater.c_str(), updater.c_str(), "--plan", plan.c_str(), "--parent-pid",
            parent.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ::ptrace(PTRACE_SETOPTIONS, child, nullptr,
           PTRACE_O_TRACEEXIT | PTRACE_O_TRACEEXEC | PTRACE_O_EXITKILL);
  ::ptrace(PTRACE_CONT, child, nullptr, nullptr);
  long ownPeak = -1;
  rusage usage{};
  for (;;) {
    // Prepared: looks for the signal every millisecond, quits the application once it
    // is there, and reaps it at once, as a desktop session would.
    const pid_t waited =
        ::wait4(child, &status, readySignal && application > 0 ? WNOHANG : 0, &usage);
    if (waited < 0) throw std::runtime_error("wait failed");
    if (waited == 0) {
      if (fs::exists(*readySignal)) {
        preparedAfter = secondsSince(start);
        ::kill(application, SIGKILL);
        ::waitpid(application, nullptr, 0);
        quitAt = wallClockNow();
        application = -1;
      } else {
        ::usleep(1000);
      }
      continue;
    }
    if (WIFEXITED(status) || WIFSIGNALED(status)) break;
    if (WIFSTOPPED(status) && (status >> 8) == (SIGTRAP | (PTRACE_EVENT_EXIT << 8))) {
      ownPeak = highWaterMarkKiB(child);
      ::ptrace(PTRACE_CONT, child, nullptr, nullptr);
      continue;
    }
    // The exec event stops with SIGTRAP, which is not for the updater; any other signal
    // is passed on.
    const int signal = WIFSTOPPED(status) && WSTOPSIG(status) != SIGTRAP ? WSTOPSIG(status) : 0;
    ::ptrace(PTRACE_CONT, child, nullptr, reinterpret_cast<void*>(static_cast<long>(signal)));
  }
  const double seconds = secondsSince(start);
  const int exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  if (application > 0) {
    ::kill(application, SIGKILL);
    ::waitpid(application, nullptr, 0);
  }
  std::printf("seconds %.4f exit %d updater_kib %ld tree_kib %ld", seconds, exitStatus, ownPeak,
              usage.ru_maxrss);
  if (readySignal) std::printf(" quit %.6f prepared %.4f", quitAt, preparedAfter);
  std::printf("\n");
  return 0;
}

// ---------------------------------------------------------------------------------
// The run, phase by phase.

// Prints each phase's time as it ends, and the peak memory once the run has cleaned up,
// which is the last phase of a successful run.
class PhaseTimes final : public UpdateObserver {
 public:
  void phaseBegan(UpdatePhase phase) override { started_[index(phase)] = Clock::now(); }
  void phaseEnded(UpdatePhase phase) override {
    const std::string_view name = phaseName(phase);
    std::printf("%.*s %.4f\n", static_cast<int>(name.size()), name.data(),
                secondsSince(started_[index(phase)]));
    if (phase == UpdatePhase::cleanup) {
      rusage usage{};
      ::getrusage(RUSAGE_SELF, &usage);
      std::printf("peak_kib %ld\n", usage.ru_maxrss);
    }
  }

 private:
  static std::size_t index(UpdatePhase phase) { return static_cast<std::size_t>(phase); }
  std::array<Clock::time_point, static_cast<std::size_t>(UpdatePhase::cleanup) + 1> started_{};
};

// Prepared: the parent runs until the ready signal exists, as in runUpdater.
[[noreturn]] void runPhases(const fs::path& planPath,
                            const std::optional<fs::path>& readySignal = std::nullopt) {
  const pid_t parent = readySignal ? runningApplication() : exitedProcessIdentifier();
  if (readySignal) {
    std::thread([parent, signal = *readySignal] {
      while (!fs::exists(signal)) ::usleep(1000);
      ::kill(parent, SIGKILL);
      ::waitpid(parent, nullptr, 0);
    }).detach();
  }
  std::vector<std::string> arguments = {"update_bench", "--plan", planPath.string(), "--parent-pid",
                                        std::to_string(parent)};
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  PhaseTimes times;
  TamblorUpdater::main(static_cast<int>(arguments.size()), argv.data(), &times);
}

int usage() {
  std::fputs(
      "usage: update_bench generate small|large|many VERSION BUILD LAUNCH_LOG BUNDLE\n"
      "       update_bench run UPDATER PLAN\n"
      "       update_bench prepared UPDATER PLAN READY_SIGNAL\n"
      "       update_bench phases PLAN [READY_SIGNAL]\n",
      stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  try {
    if (arguments.size() == 6 && arguments[0] == "generate")
      return generate(arguments[1], arguments[2], arguments[3], arguments[4], arguments[5]);
    if (arguments.size() == 3 && arguments[0] == "run")
      return runUpdater(arguments[1], arguments[2]);
    if (arguments.size() == 4 && arguments[0] == "prepared")
      return runUpdater(arguments[1], arguments[2], fs::path(arguments[3]));
    if (arguments.size() == 2 && arguments[0] == "phases") runPhases(arguments[1]);
    if (arguments.size() == 3 && arguments[0] == "phases") runPhases(arguments[1], arguments[2]);
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "update_bench: %s\n", failure.what());
    return 1;
  }
  return usage();
}
