/*
 * Builds one update in a temporary folder and drives it. The constructor installs copies of the
 * built updater and tools into the prefix. Tests then make the installed bundle and the image,
 * write a plan, and run the updater either directly or under a wrapper. Afterwards they read the
 * launches, status, installed version and leftovers. plan() hashes the image as it is at the
 * moment of the call, so it belongs after makeImage. The free helpers build a ready scenario, hand
 * files to nobody, snapshot a folder tree and wait for processes to end.
 */
#include "tests/support/UpdateScenario.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include "TamblorUpdater/Verification.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/InstalledPrefix.h"
#include "tests/support/TestPki.h"
#include "tests/support/Volumes.h"
#include "tests/support/Wakeups.h"

namespace TamblorUpdater::testing {

namespace fs = std::filesystem;

namespace {

// The build tree from which the image tool and the short-deadline updater are taken.
const fs::path kBuildDir = TAMBLOR_BUILD_DIR;

// Turns a non-zero exit status into an exception that carries the tool's standard error.
ProcessResult runChecked(const fs::path& executable, const std::vector<std::string>& arguments) {
  ProcessResult result = run(executable, arguments);
  if (result.status != 0) {
    throw std::runtime_error(executable.string() + " failed: " + result.standardError);
  }
  return result;
}

}  // namespace

UpdateScenario::UpdateScenario() {
  // The updater and tools run from copies in the prefix, so replaceTool and
  // useShortDeadlineUpdater change only this scenario.
  installBuiltFiles(prefix(), {"bin/TamblorUpdater", "libexec/tamblor/hdiutil",
                               "libexec/tamblor/ditto", "libexec/tamblor/open"});
  fs::create_directories(applications());
  // Creates the Downloads folder the image is written into.
  fs::create_directories(image().parent_path());
}

UpdateScenario::~UpdateScenario() {
  // A failing test may leave the image mounted; take it down before the folder goes.
  detachImage(image());
}

void UpdateScenario::makeSignedBundle(const fs::path& at, const BundleSpec& spec,
                                      const platform::SigningIdentity& identity) {
  BundleSpec withLog = spec;
  // With no executable given, the bundle's executable is a shell script whose only action is to
  // report its launch. A spec's own executable is used unchanged and reports nothing unless it
  // runs reportLaunch's command.
  if (withLog.executable.empty()) withLog.executable = "#!/bin/sh\n" + reportLaunch(spec.version);
  makeBundle(at, withLog);
  // Signing comes after the bundle is complete, so that the signature covers the executable
  // written above.
  testing::signBundle(at, identity);
}

void UpdateScenario::installApplication(const BundleSpec& spec,
                                        const platform::SigningIdentity& identity) {
  // The old bundle is removed whole first, so no file of it remains in the new one.
  fs::remove_all(target());
  makeSignedBundle(target(), spec, identity);
}

void UpdateScenario::makeImage(const std::vector<std::pair<std::string, BundleSpec>>& bundles,
                               const platform::SigningIdentity& identity,
                               const std::function<void(const fs::path&)>& afterSigning) {
  // Bundles are built in a staging folder, packed into the image, and the folder is removed again.
  const fs::path source = root_ / "image-source";
  fs::remove_all(source);
  fs::create_directories(source);
  for (const auto& [relative, spec] : bundles) {
    makeSignedBundle(source / relative, spec, identity);
    // The callback runs after signing, so what it changes is not what was signed.
    if (afterSigning) afterSigning(source / relative);
  }
  // Any earlier image is removed before the tool writes the new one at the same path.
  fs::remove(image());
  runChecked(kBuildDir / "libexec/tamblor/hdiutil",
             {"create", "-srcfolder", source.string(), image().string()});
  fs::remove_all(source);
}

InstallPlan UpdateScenario::plan() const {
  // The checksum is computed when plan() is called, so a plan made before makeImage, or before a
  // later change to the image, will not match it.
  return InstallPlan{
      .dmgPath = image().string(),
      .targetAppPath = target().string(),
      .expectedBundleIdentifier = "com.tamblor.app",
      .expectedTeamIdentifier = kTestTeamIdentifier,
      .expectedVersion = "2.0",
      .expectedBuild = "200",
      .expectedSHA256 = fs::exists(image()) ? sha256(image()) : std::string(64, '0'),
      .statusPath = statusPath().string(),
  };
}

void UpdateScenario::writePlan(const InstallPlan& plan) const { writePlan(plan, planPath()); }

void UpdateScenario::writePlan(const InstallPlan& plan, const fs::path& at) const {
  const auto quoted = [](const std::string& text) {
    std::string result = "\"";
    for (const char c : text) {
      if (c == '"' || c == '\\') result.push_back('\\');
      if (c == '\n') {
        result += "\\n";
        continue;
      }
      result.push_back(c);
    }
    return result + "\"";
  };
  // "formatVersion": 2 is written only when parentExitTimeout or relaunch is set;
  // confirmationTimeout alone leaves the version out. Each optional member appears only when it
  // has a value.
  const bool quitMembers = plan.parentExitTimeout || plan.relaunch;
  writeFile(
      at, std::string(quitMembers ? "{\"formatVersion\": 2, " : "{") + "\"dmgPath\": " +
              quoted(plan.dmgPath) + ", \"targetAppPath\": " + quoted(plan.targetAppPath) +
              ", \"expectedBundleIdentifier\": " + quoted(plan.expectedBundleIdentifier) +
              ", \"expectedTeamIdentifier\": " + quoted(plan.expectedTeamIdentifier) +
              ", \"expectedVersion\": " + quoted(plan.expectedVersion) + ", \"expectedBuild\": " +
              quoted(plan.expectedBuild) + ", \"expectedSHA256\": " + quoted(plan.expectedSHA256) +
              ", \"statusPath\": " + quoted(plan.statusPath) +
              (plan.confirmationTimeout
                   ? ", \"confirmationTimeout\": " + std::to_string(*plan.confirmationTimeout)
                   : std::string()) +
              (plan.parentExitTimeout
                   ? ", \"parentExitTimeout\": " + std::to_string(*plan.parentExitTimeout)
                   : std::string()) +
              (plan.relaunch ? std::string(", \"relaunch\": ") + (*plan.relaunch ? "true" : "false")
                             : std::string()) +
              "}");
}

void UpdateScenario::replaceTool(const std::string& name, const std::string& script) const {
  const fs::path tool = prefix() / "libexec/tamblor" / name;
  // The installed copy is deleted first, so the script is written as a new file.
  fs::remove(tool);
  writeFile(tool, "#!/bin/sh\n" + script);
  // Replaces all permission bits: the owner gets read, write and execute, and group and others get
  // nothing.
  fs::permissions(tool, fs::perms::owner_all);
}

void UpdateScenario::useShortDeadlineUpdater() const {
  // Overwrites the prefix's updater. Only this scenario's copy changes, not the build.
  fs::copy_file(kBuildDir / "tests/bin/TamblorUpdater-short-deadlines",
                prefix() / "bin/TamblorUpdater", fs::copy_options::overwrite_existing);
}

// An ID of a process already reaped, so the updater does not wait for a parent.
ProcessResult UpdateScenario::runUpdater() const { return runUpdater(exitedProcessIdentifier()); }

ProcessResult UpdateScenario::runUpdater(pid_t parent) const {
  return run(prefix() / "bin/TamblorUpdater",
             {"--plan", planPath().string(), "--parent-pid", std::to_string(parent)});
}

ProcessResult UpdateScenario::runUpdaterUnder(const std::vector<std::string>& wrapper) const {
  return runUpdaterUnder(wrapper, exitedProcessIdentifier());
}

ProcessResult UpdateScenario::runUpdaterUnder(const std::vector<std::string>& wrapper,
                                              pid_t parent) const {
  // The wrapper's first word is the program and the rest are its arguments, followed by the
  // updater's command line. For example, {"env", "X=1"} runs env with "X=1", the updater path,
  // "--plan", and so on.
  std::vector<std::string> arguments(wrapper.begin() + 1, wrapper.end());
  for (std::string argument :
       {(prefix() / "bin/TamblorUpdater").string(), std::string("--plan"), planPath().string(),
        std::string("--parent-pid"), std::to_string(parent)}) {
    arguments.push_back(std::move(argument));
  }
  return run(wrapper.front(), arguments);
}

// For version "2.0", the line is: echo "$$ 2.0" >> '<root>/launches.log'. Here $$ expands to the
// shell's own process ID.
std::string UpdateScenario::reportLaunch(const std::string& version) const {
  // The shell's own process is the application's: the launcher execs the script.
  return "echo \"$$ " + version + "\" >> '" + (root_ / "launches.log").string() + "'\n";
}

std::vector<std::string> UpdateScenario::launches(size_t expected) const {
  // One line of the log: the reporting process's ID and the version it reported, both as text.
  struct Report {
    std::string process;
    std::string version;
  };
  const auto read = [&] {
    std::vector<Report> reports;
    std::ifstream log(root_ / "launches.log");
    for (std::string line; std::getline(log, line);) {
      // Splits at the first blank. A line without a blank gives npos, and npos + 1 wraps to 0, so
      // both fields become the whole line.
      const auto blank = line.find(' ');
      reports.push_back({line.substr(0, blank), line.substr(blank + 1)});
    }
    return reports;
  };
  // The applications of this scenario that are running: launched detached, they are no
  // children of ours, but their command lines name their executables.
  const auto running = [&] {
    std::vector<std::string> processes;
    // The trailing '/' stops a sibling folder whose name merely begins with the root's name from
    // matching.
    const std::string bundles = root_.path().string() + "/";
    std::error_code unreadable;
    // The error_code form yields no processes instead of throwing when /proc cannot be listed. A
    // process that vanishes mid-scan just has no readable command line.
    for (const auto& process : fs::directory_iterator("/proc", unreadable)) {
      std::ifstream file(process.path() / "cmdline", std::ios::binary);
      // A process's command line in /proc is its arguments separated by NUL characters.
      for (std::string argument; std::getline(file, argument, '\0');) {
        if (argument.starts_with(bundles) &&
            argument.find("/Contents/MacOS/") != std::string::npos) {
          processes.push_back(process.path().filename());
          break;
        }
      }
    }
    return processes;
  };
  // Woken by a report, or by the end of an application that has not reported yet.
  Wakeups wakeups;
  // Watching the root wakes the wait whenever launches.log, which lives there, is written.
  wakeups.watchFolder(root_.path());
  const auto settled = [&] {
    const std::vector<Report> reports = read();
    // Until the expected number of reports is in the log, the scenario is not settled.
    if (reports.size() < expected) return false;
    bool allReported = true;
    for (const std::string& process : running()) {
      if (std::none_of(reports.begin(), reports.end(),
                       [&](const Report& report) { return report.process == process; })) {
        // A running application that has not reported is watched, so that its end also wakes the
        // wait; once it is gone, running() no longer lists it.
        wakeups.watchProcess(std::stoi(process));
        allReported = false;
      }
    }
    return allReported;
  };
  // Only a bound for a test that fails.
  wakeups.waitUntil(settled, std::chrono::seconds(60));
  std::vector<std::string> versions;
  // Versions are returned in the order their lines were appended to the log.
  for (const Report& report : read()) versions.push_back(report.version);
  return versions;
}

std::string UpdateScenario::installedVersion() const {
  return applicationMetadata(target()).version;
}

std::string UpdateScenario::status() const { return readFile(statusPath()); }

std::vector<std::string> UpdateScenario::leftovers() const {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(applications())) {
    const std::string name = entry.path().filename();
    // Only hidden ".Tamblor-" names are collected. Sorting makes the result independent of
    // directory order.
    if (name.starts_with(".Tamblor-")) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Mounted as long as mountsOf finds at least one mount point for the image.
bool UpdateScenario::imageMounted() const { return !mountsOf(image()).empty(); }

std::unique_ptr<UpdateScenario> makeReadyScenario() {
  auto scenario = std::make_unique<UpdateScenario>();
  scenario->installApplication(kInstalled);
  scenario->makeImage({{"Tamblor.app", kUpdate}});
  // The plan is written last, so its checksum is that of the image just made.
  scenario->writePlan(scenario->plan());
  return scenario;
}

std::vector<std::string> asNobody(const UpdateScenario& scenario) {
  // Only root can give files away. Otherwise the result is an empty wrapper and nothing changes.
  if (::geteuid() != 0) return {};
  const auto giveAway = [](const fs::path& path) {
    // lchown changes a link itself rather than the file it points to.
    if (::lchown(path.c_str(), 65534, 65534) != 0) {
      throw std::system_error(errno, std::generic_category(), "lchown " + path.string());
    }
  };
  // The root is changed before anything under it, then every item below. By default the recursive
  // iterator does not follow links to folders.
  giveAway(scenario.root());
  for (const auto& entry : fs::recursive_directory_iterator(scenario.root())) {
    giveAway(entry.path());
  }
  return {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
}

std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> items;
  std::error_code error;
  // symlink_status keeps a link to a folder from being walked. A missing root sets the error code
  // and gives an empty map.
  if (!fs::is_directory(fs::symlink_status(root, error))) return items;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string relative = fs::relative(entry.path(), root).string();
    if (entry.is_symlink()) {
      // Links are recorded by the text of their target and are not followed.
      items[relative] = "<link " + fs::read_symlink(entry.path()).string() + ">";
    } else if (entry.is_directory()) {
      items[relative] = "<dir>";
    } else {
      items[relative] = readFile(entry.path());
    }
  }
  return items;
}

pid_t exitedProcessIdentifier() {
  // The child returns at once. After wait() has reaped it, its ID names no process of ours.
  ChildProcess child([] { return 0; });
  child.wait();
  return child.pid();
}

bool processEnds(pid_t pid) {
  Wakeups wakeups;
  wakeups.watchProcess(pid);
  return wakeups.waitUntil([&] {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string fields;
    // A stat file that cannot be read means the process is gone.
    if (!std::getline(stat, fields)) return true;
    // PID (NAME) STATE ...; the name may hold blanks and parentheses.
    const std::size_t close = fields.rfind(')');
    // The state is the character just after ") ". Using rfind handles names that contain ')'; for
    // example, "12 (a) b) Z ..." still finds the last one. "Z" means ended but not yet reaped.
    return close != std::string::npos && fields.compare(close + 2, 1, "Z") == 0;
  });
}

}  // namespace TamblorUpdater::testing
