// Measures the checksum and strict code-signature validation against `openssl dgst
// -sha256` doing the same hashing in the same run, and the peak memory of the checksum.
//
//   verification_bench [--quick]
//
// Data is generated under the system's temporary folder and removed afterwards.
// --quick uses small sizes, to check that the program works.

#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "TamblorUpdater/Verification.h"
#include "platform/CodeSignature.h"
#include "platform/linux/Signing.h"
#include "platform/linux/TrustedRoots.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace TamblorUpdater;

constexpr int kRepetitions = 3;

// Creates a fresh uniquely named folder under the temporary directory on construction and deletes
// the whole tree on destruction. Because main declares it inside its try block, the data is
// removed during unwinding even when a benchmark throws.
class ScratchDirectory {
 public:
  ScratchDirectory() {
    // mkdtemp replaces the six trailing X characters in place, which is why the pattern lives in a
    // mutable string whose data() it receives.
    std::string pattern = (fs::temp_directory_path() / "tamblor-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~ScratchDirectory() {
    // The error_code overload keeps remove_all from throwing out of a destructor.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Runs a program (found on PATH) with its standard output discarded; returns the wait
// status and fills `usage` with the child's resource usage.
int runProgram(const std::vector<std::string>& arguments, rusage* usage = nullptr) {
  // argv points into the strings of `arguments`, which outlive the spawn; posix_spawnp needs the
  // trailing null pointer.
  std::vector<char*> argv;
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Only standard output is discarded; standard error stays shared, so a failing tool's messages
  // still appear.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t child = 0;
  // posix_spawnp returns its error number instead of setting errno, hence strerror(error) below.
  const int error = ::posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0)
    throw std::runtime_error("cannot run " + arguments[0] + ": " + std::strerror(error));
  int status = 0;
  // Receives the usage when the caller passes no buffer of its own.
  rusage ignored{};
  // Repeats the wait while a signal interrupts it.
  while (::wait4(child, &status, 0, usage != nullptr ? usage : &ignored) < 0 && errno == EINTR) {
  }
  return status;
}

// Throws unless the child exited normally with code 0, so death by a signal also counts as
// failure.
void mustRun(const std::vector<std::string>& arguments) {
  const int status = runProgram(arguments);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error("failed: " + arguments[0] + " " + arguments[1]);
}

// Best of several runs, in seconds.
double bestTime(const std::function<void()>& work) {
  // Larger than any real run, so the first measurement always replaces it.
  double best = 1e30;
  for (int i = 0; i < kRepetitions; ++i) {
    const auto start = std::chrono::steady_clock::now();
    work();
    // steady_clock is unaffected by changes to the wall clock.
    best = std::min(
        best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return best;
}

// Deterministic, incompressible-looking bytes.
void writeData(const fs::path& path, std::uint64_t size, std::uint64_t seed) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::vector<std::uint64_t> block(1 << 17);  // 1 MiB
  // Each seed gives its own starting state and the same seed the same bytes on every run, so the
  // files differ from each other but are reproducible.
  std::uint64_t state = seed * 0x9E3779B97F4A7C15ULL + 1;
  for (std::uint64_t written = 0; written < size;) {
    for (auto& word : block) {
      // One 64-bit xorshift step per word; the whole 1 MiB block is regenerated for every piece.
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      word = state;
    }
    // The last piece may be partial: for 1.5 MiB, the first piece is 1048576 bytes and the second
    // 524288, only the first half of the block.
    const auto piece =
        static_cast<std::streamsize>(std::min<std::uint64_t>(size - written, block.size() * 8));
    out.write(reinterpret_cast<const char*>(block.data()), piece);
    written += static_cast<std::uint64_t>(piece);
  }
  // Stream failure is sticky, so a single check after the loop catches any failed write.
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

// Throughput is in decimal megabytes (bytes / 1e6); a time ratio above 1 means ours took longer.
void report(const char* what, double ours, double openssl, double bytes) {
  std::printf(
      "%-34s ours %8.3f s (%7.0f MB/s)   openssl %8.3f s (%7.0f MB/s)   ours/openssl time %.3f\n",
      what, ours, bytes / ours / 1e6, openssl, bytes / openssl / 1e6, ours / openssl);
}

void benchmarkChecksum(const fs::path& scratch, std::uint64_t size) {
  const fs::path file = scratch / "image.dmg";
  writeData(file, size, 1);
  // Reading the file once puts it in the page cache, so both timed sides read from memory.
  mustRun({"openssl", "dgst", "-sha256", file.string()});  // warm the page cache
  std::string digest;
  // The timed call stores its result in `digest`, outside the lambda.
  const double ours = bestTime([&] { digest = sha256(file); });
  // The openssl timing includes starting the process each time.
  const double openssl = bestTime([&] { mustRun({"openssl", "dgst", "-sha256", file.string()}); });
  // size >> 20 gives the size in MiB, e.g. 1 << 30 gives 1024.
  report(("sha256, " + std::to_string(size >> 20) + " MiB file").c_str(), ours, openssl,
         static_cast<double>(size));
  // The inverse of the time ratio: above 1 means ours hashes faster. The empty label aligns it
  // under the previous line.
  std::printf("%-34s throughput ratio ours/openssl %.3f\n", "", openssl / ours);
  fs::remove(file);
}

void benchmarkVerification(const fs::path& scratch, int fileCount, std::uint64_t meanSize) {
  const fs::path pki = scratch / "pki";
  const fs::path roots = scratch / "roots.pem";
  // The script fills `pki` with the developer key, certificate and chain used for signing, and
  // writes the roots file that validation checks against.
  mustRun({TAMBLOR_SOURCE_DIR "/tests/support/make-test-pki.sh", pki.string(), roots.string()});

  const fs::path bundle = scratch / "Big.app";
  fs::create_directories(bundle / "Contents/MacOS");
  std::ofstream(bundle / "Contents/Info.plist")
      << "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleIdentifier</key>"
         "<string>com.tamblor.bench</string></dict></plist>\n";
  std::uint64_t total = 0;
  for (int i = 0; i < fileCount; ++i) {
    // Files go 100 per folder: d0 holds f0 to f99, and each folder is created for the first file
    // of its group.
    const fs::path folder = bundle / "Contents/Resources" / ("d" + std::to_string(i / 100));
    if (i % 100 == 0) fs::create_directories(folder);
    // Sizes spread from 1/50 to twice the mean.
    const std::uint64_t size = meanSize * (static_cast<std::uint64_t>(i) * 7919 % 100 + 1) / 50;
    writeData(folder / ("f" + std::to_string(i)), size, static_cast<std::uint64_t>(i) + 2);
    total += size;
  }
  // Signing runs after every resource is written, so the signature covers all of them.
  platform::signBundle(bundle, {.privateKey = pki / "developer.key",
                                .certificate = pki / "developer.pem",
                                .chain = pki / "chain.pem"});

  const auto verify = [&] { platform::validateSignature(bundle, roots); };
  // Hashes every regular file in the bundle, including any that signing added, with one openssl
  // run per xargs batch.
  const std::string hashAll =
      "cd '" + bundle.string() + "' && find . -type f -print0 | xargs -0 openssl dgst -sha256";
  // Warms the page cache for both timed sides.
  verify();  // warm the page cache
  const double ours = bestTime(verify);
  const double openssl = bestTime([&] { mustRun({"sh", "-c", hashAll}); });
  // The +1 counts Info.plist; `total` counts only the generated resources, so the reported
  // throughput uses their bytes alone.
  std::printf("bundle: %d files, %.0f MiB\n", fileCount + 1, static_cast<double>(total) / 1048576);
  report("strict verification vs hashing", ours, openssl, static_cast<double>(total));
  fs::remove_all(bundle);
}

// The high-water mark of this process's resident memory (its own address space only,
// unlike getrusage, which also counts what a process held before exec).
long residentHighWaterKiB() {
  // VmHWM is in kB; stol skips the whitespace after the six-character label. Returns -1 when the
  // line is absent.
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  return -1;
}

// Peak resident memory of a fresh process that computes the checksum of the file.
long peakMemoryKiB(const char* self, const fs::path& file) {
  // Runs this same program through the shell in the --checksum-only mode handled at the top of
  // main, so the peak is that of a process that only hashed.
  const std::string command = "'" + std::string(self) + "' --checksum-only '" + file.string() + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("cannot run the checksum child");
  // 64 hex characters plus the terminator; %64s keeps the scan within it.
  char digest[65] = {};
  long peak = -1;
  const int fields = std::fscanf(pipe, "%64s %ld", digest, &peak);
  // A nonzero pclose status covers a child that failed or exited nonzero; both scanned fields are
  // required.
  if (::pclose(pipe) != 0 || fields != 2) throw std::runtime_error("checksum child failed");
  return peak;
}

void benchmarkPeakMemory(const char* self, const fs::path& scratch, std::uint64_t size) {
  const fs::path empty = scratch / "empty";
  // The temporary stream creates the empty file and closes at once.
  std::ofstream{empty};
  const fs::path large = scratch / "large.dmg";
  writeData(large, size, 3);
  // Hashing an empty file gives the process's footprint without data, so the difference to the
  // large file's peak is what hashing adds.
  const long baseline = peakMemoryKiB(self, empty);
  const long peak = peakMemoryKiB(self, large);
  std::printf(
      "sha256 peak resident memory, %llu MiB file: %.1f MiB (same process, empty file: "
      "%.1f MiB)\n",
      static_cast<unsigned long long>(size >> 20), static_cast<double>(peak) / 1024,
      static_cast<double>(baseline) / 1024);
  fs::remove(large);
}

}  // namespace

int main(int argc, char** argv) {
  try {
    // Child mode: prints the digest and its own high-water mark on one line, as peakMemoryKiB
    // parses them.
    if (argc == 3 && std::string(argv[1]) == "--checksum-only") {
      const std::string digest = sha256(argv[2]);
      std::printf("%s %ld\n", digest.c_str(), residentHighWaterKiB());
      return 0;
    }
    // Any other argument list runs the full sizes.
    const bool quick = argc == 2 && std::string(argv[1]) == "--quick";
    cpu_set_t usable;
    CPU_ZERO(&usable);
    ::sched_getaffinity(0, sizeof usable, &usable);
    std::printf("cores: %u on the machine, %d usable by this process\n",
                std::thread::hardware_concurrency(), CPU_COUNT(&usable));
    const ScratchDirectory scratch;
    // Quick mode uses 64 MiB instead of 1 GiB here, and 256 MiB instead of 4 GiB for the memory
    // test.
    benchmarkChecksum(scratch.path(), quick ? std::uint64_t{64} << 20 : std::uint64_t{1} << 30);
    benchmarkVerification(scratch.path(), quick ? 500 : 20'000, 53'687);
    benchmarkPeakMemory(argv[0], scratch.path(),
                        quick ? std::uint64_t{256} << 20 : std::uint64_t{4} << 30);
    return 0;
  } catch (const std::exception& error) {
    // Any failure exits with status 1 after naming the cause.
    std::fprintf(stderr, "verification_bench: %s\n", error.what());
    return 1;
  }
}
