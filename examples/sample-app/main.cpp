// A sample application that updates itself with tamblor-client.
//
// At every start it shows its version and the last update's outcome (taking the status
// the updater left, so that it is shown once), then looks in a local update feed, the
// folder named by TAMBLOR_UPDATE_FEED, for a release record (tamblor-release's JSON)
// newer than itself. If there is one it copies the image to its own folder, writes the
// install plan, starts the updater and quits; the updater installs the new version and
// starts it.
//
// Its folder is $XDG_STATE_HOME/NAME (default ~/.local/state/NAME): the downloaded
// image, the plan, the status and NAME.log, where every line it prints is kept too,
// since a relaunched application has no terminal. The updater is TAMBLOR_UPDATER, by
// default the one installed with this build.
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>

#include "OwnBundle.h"
#include "UpdateFeed.h"
#include "tamblor/client.hpp"

namespace {

namespace fs = std::filesystem;
using TamblorUpdater::formats::ReleaseRecord;

class Console {
 public:
  explicit Console(const fs::path& log) : log_(log, std::ios::app) {}
  void say(const std::string& line) {
    std::cout << line << std::endl;
    log_ << line << std::endl;
  }

 private:
  std::ofstream log_;
};

std::string environment(const char* name, const std::string& fallback = "") {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : fallback;
}

fs::path stateFolder(const sample::OwnBundle& bundle) {
  const std::string state = environment("XDG_STATE_HOME");
  if (!state.empty()) return fs::path(state) / bundle.name;
  const std::string home = environment("HOME");
  if (home.empty()) throw std::runtime_error("neither XDG_STATE_HOME nor HOME is set");
  return fs::path(home) / ".local/state" / bundle.name;
}

// The "download": the image is copied next to the plan, since the updater removes it
// once installed.
fs::path download(const fs::path& feed, const ReleaseRecord& release, const fs::path& state) {
  const fs::path downloads = state / "Downloads";
  fs::create_directories(downloads);
  const fs::path image = downloads / release.image;
  const fs::path partial = downloads / (release.image + ".part");
  fs::copy_file(feed / release.image, partial, fs::copy_options::overwrite_existing);
  fs::rename(partial, image);
  return image;
}

int checkForUpdates(const sample::OwnBundle& bundle, const fs::path& state, Console& console);

int run() {
  const sample::OwnBundle bundle = sample::ownBundle();
  const fs::path state = stateFolder(bundle);
  fs::create_directories(state);
  Console console(state / (bundle.name + ".log"));
  try {
    return checkForUpdates(bundle, state, console);
  } catch (const std::exception& failure) {
    // Kept in the log too: a relaunched application's standard error goes nowhere.
    console.say(std::string("Update check failed: ") + failure.what());
    throw;
  }
}

int checkForUpdates(const sample::OwnBundle& bundle, const fs::path& state, Console& console) {
  console.say(bundle.name + " " + bundle.version + " (build " + bundle.build + ") is running.");

  // 1. The outcome of the last update, shown once.
  const fs::path statusPath = state / "update-status.json";
  std::optional<tamblor::Status> last;
  try {
    last = tamblor::takeStatus(statusPath);
  } catch (const tamblor::Error& error) {
    console.say(std::string("Last update: unknown (") + error.what() + ")");
  }
  if (last) console.say("Last update: " + last->message);

  // 2. A newer release in the feed?
  const std::string feed = environment("TAMBLOR_UPDATE_FEED");
  if (feed.empty()) {
    console.say("No update feed (TAMBLOR_UPDATE_FEED) is set.");
    return 0;
  }
  const std::optional<ReleaseRecord> release = sample::newestRelease(feed, bundle);
  if (!release) {
    console.say(bundle.name + " " + bundle.version + " is up to date.");
    return 0;
  }
  if (last && !last->succeeded && last->version == release->version) {
    // Retrying at every start would relaunch, fail and relaunch for ever.
    console.say("Installing " + release->version + " failed last time; not trying again now.");
    return 0;
  }
  console.say(bundle.name + " " + release->version + " (build " + release->build +
              ") is available.");

  // 3. Download, plan, start the updater, quit.
  tamblor::Plan plan;
  plan.dmgPath = download(feed, *release, state);
  plan.targetAppPath = bundle.location;
  plan.expectedBundleIdentifier = release->bundleIdentifier;
  plan.expectedTeamIdentifier = release->teamIdentifier;
  plan.expectedVersion = release->version;
  plan.expectedBuild = release->build;
  plan.expectedSHA256 = release->sha256;
  plan.statusPath = statusPath;
  const fs::path planPath = state / "update-plan.json";
  tamblor::writePlan(plan, planPath);
  const std::string updater = environment("TAMBLOR_UPDATER", TAMBLOR_DEFAULT_UPDATER);
  const pid_t pid = tamblor::startUpdater(updater, planPath);
  console.say("Started the updater (process " + std::to_string(pid) + "); quitting so that it " +
              "can install " + bundle.name + " " + release->version + ".");
  return 0;
}

}  // namespace

int main() {
  try {
    return run();
  } catch (const std::exception& failure) {
    std::cerr << "tamblor-sample-app: " << failure.what() << std::endl;
    return 1;
  }
}
