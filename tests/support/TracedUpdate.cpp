/*
 * Runs a scenario's updater under the syscall tracer and reads what the trace recorded.
 * runTracedUpdate sets which programs are traced and passes normalisedPath as the path normaliser.
 * That makes call paths begin with "<scenario>", and isStatusWrite and isPreviousRemoval match on
 * that prefix. injectionAt builds faults from the calls of an earlier run. imageVolumesOf and
 * cleanImageMounts find and take down the folders the disk-image tool mounted on.
 */
#include "tests/support/TracedUpdate.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <string_view>

#include "TamblorUpdater/Verification.h"
#include "platform/linux/DiskImageFormat.h"
#include "tests/support/Volumes.h"

namespace TamblorUpdater::testing {

namespace {

namespace fs = std::filesystem;

// The role under which the trace records calls made by the updater process itself.
constexpr char kUpdater[] = "TamblorUpdater";

// Replaces each UUID text (8-4-4-4-12 hexadecimal digits) by "<token>".
std::string withoutTokens(const std::string& text) {
  // A '-' in the shape must match a '-' exactly, and each 'x' matches any hexadecimal digit of
  // either case.
  constexpr std::string_view kShape = "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx";
  const auto tokenAt = [&](size_t at) {
    // Here at is always less than the text's size, so the subtraction cannot wrap. A tail shorter
    // than a UUID can never match.
    if (text.size() - at < kShape.size()) return false;
    for (size_t i = 0; i < kShape.size(); ++i) {
      const char c = text[at + i];
      if (kShape[i] == '-' ? c != '-' : !std::isxdigit(static_cast<unsigned char>(c))) return false;
    }
    return true;
  };
  std::string result;
  for (size_t i = 0; i < text.size();) {
    if (tokenAt(i)) {
      result += "<token>";
      // Skips the whole matched UUID. For example, "a/0123abcd-0000-1111-2222-333344445555/b"
      // becomes "a/<token>/b".
      i += kShape.size();
    } else {
      result.push_back(text[i++]);
    }
  }
  return result;
}

// Replaces the rest of the path component after each marker by "<random>".
std::string withoutRandomSuffix(std::string text, std::string_view marker) {
  // The next search starts one character past the marker just handled, so the "<random>" just
  // written is never searched for the marker again. For example, "/x/.tmp-ab12/y" becomes
  // "/x/.tmp-<random>/y".
  for (size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at + 1)) {
    const size_t start = at + marker.size();
    // With no later '/', find gives npos and min turns it into the text's end, so the whole tail
    // is replaced.
    const size_t end = std::min(text.find('/', start), text.size());
    text.replace(start, end - start, "<random>");
  }
  return text;
}

}  // namespace

std::optional<std::string> validVersion(const fs::path& bundle) {
  try {
    // Any failed check throws, and any exception here means "no valid version".
    validateApplication(bundle, "com.tamblor.app", kTestTeamIdentifier);
    return applicationMetadata(bundle).version;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool previousSurvives(const UpdateScenario& scenario) {
  for (const auto& entry : fs::directory_iterator(scenario.applications())) {
    const std::string name = entry.path().filename();
    // Looks at the target and at hidden ".Tamblor-" siblings such as staging copies or backups.
    // Only a copy that validates as 1.0 counts.
    if ((name == "Tamblor.app" || name.starts_with(".Tamblor-")) &&
        validVersion(entry.path()) == "1.0") {
      return true;
    }
  }
  return false;
}

bool imageMounted(const UpdateScenario& scenario, const TracedRun& trace) {
  const auto volumes = imageVolumesOf(trace);
  // The image counts as mounted if the scenario finds a mount of it, or if any folder the tool
  // made during this run is still a mount point.
  return scenario.imageMounted() || std::any_of(volumes.begin(), volumes.end(), isMountPoint);
}

std::string normalisedPath(const UpdateScenario& scenario, const std::string& path) {
  std::string text = path;
  const std::string root = scenario.root().string();
  // The scenario's random temporary root is replaced first. Only after that are UUIDs and random
  // suffixes masked.
  if (text.starts_with(root)) text = "<scenario>" + text.substr(root.size());
  text = withoutTokens(text);
  for (const std::string_view marker : {".tmp-", ".moving-", "tamblor-volume-"}) {
    text = withoutRandomSuffix(text, marker);
  }
  return text;
}

UpdateRun runTracedUpdate(const UpdateScenario& scenario, std::vector<Injection> injections,
                          std::optional<pid_t> parent) {
  // Without an explicit parent, the updater gets the ID of a process already reaped, so it finds
  // its parent gone.
  const TraceOptions options{
      .executable = scenario.prefix() / "bin/TamblorUpdater",
      .arguments = {"--plan", scenario.planPath().string(), "--parent-pid",
                    std::to_string(parent.value_or(exitedProcessIdentifier()))},
      .standardOutput = scenario.root() / "updater.out",
      .standardError = scenario.root() / "updater.err",
      .normalise = [&](const std::string& path) { return normalisedPath(scenario, path); },
      // Nor the FUSE helper, which a tracer would strip of its set-user-ID privilege.
      .traceProgram =
          [](const std::string& role, const fs::path& program) {
            // Returning false leaves a program untraced: anything run in the "open" role, the FUSE
            // unmounter, and any program whose file name is in the daemon list.
            const auto& daemons = platform::kFuseImageDaemonNames;
            return role != "open" && program != platform::kFuseUnmounter &&
                   std::find(daemons.begin(), daemons.end(), program.filename().string()) ==
                       daemons.end();
          },
      .injections = std::move(injections),
  };
  // The updater's standard error is read from its file only after traceRun has returned.
  UpdateRun run{.trace = traceRun(options), .standardError = {}};
  run.standardError = readFile(scenario.root() / "updater.err");
  return run;
}

Injection injectionAt(const FileSystemCall& call, Injection::Action action, int error) {
  Injection injection{.key = call.key(), .matches = {}, .action = action, .error = error};
  // For a kernel copy, the match ignores the key and takes the first call with the same role and
  // name, whichever file it touches.
  if (call.name == "copy_file_range") {
    injection.matches = [call](const FileSystemCall& candidate) {
      return candidate.role == call.role && candidate.name == call.name;
    };
  }
  return injection;
}

std::vector<fs::path> imageVolumesOf(const TracedRun& trace) {
  std::vector<fs::path> volumes;
  for (const FileSystemCall& call : trace.calls) {
    // Each mkdir made in the disk-image tool's role is taken as a folder made to mount a volume
    // on.
    if (call.role == "hdiutil attach" && call.name == "mkdir") volumes.emplace_back(call.rawPath);
  }
  return volumes;
}

void cleanImageMounts(const UpdateScenario& scenario, const TracedRun& trace,
                      std::vector<std::string>& problems) {
  // Individual volumes are detached first, then whatever is left of the image. Only after both is
  // the mount state checked.
  for (const fs::path& volume : imageVolumesOf(trace)) detachVolume(volume);
  detachImage(scenario.image());
  if (imageMounted(scenario, trace)) problems.push_back("the image stays mounted");
  for (const fs::path& volume : imageVolumesOf(trace)) {
    std::error_code ignored;
    // fs::remove deletes only an empty folder or a file; its error is ignored and the exists check
    // reports what stayed.
    fs::remove(volume, ignored);
    if (fs::exists(volume)) problems.push_back("cannot remove " + volume.string());
  }
}

bool isStatusWrite(const FileSystemCall& call) {
  // Any mkdir by the updater counts, wherever it is made, along with any call on the status path
  // or inside it.
  return call.role == kUpdater && (call.name == "mkdir" || call.path == "<scenario>/status" ||
                                   call.path.starts_with("<scenario>/status/"));
}

bool isPreviousRemoval(const FileSystemCall& call) {
  // Only unlinks by the updater under a hidden backup name in Applications count.
  return call.role == kUpdater && call.name == "unlinkat" &&
         call.path.starts_with("<scenario>/Applications/.Tamblor-backup-");
}

}  // namespace TamblorUpdater::testing
