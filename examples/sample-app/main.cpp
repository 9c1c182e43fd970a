// A sample application that updates itself with tamblor-client.
//
// At every start it shows its version and the last update's outcome (taking the status
// the updater left, so that it is shown once), then checks its signed update feed, the
// URL in TAMBLOR_UPDATE_FEED (tamblor-release --feed's FEED.json on a web server), for a
// release newer than itself. If there is one it downloads the image to its own folder,
// writes the install plan, starts the updater and quits; the updater installs the new
// version and starts it. A version whose update failed is skipped from then on: its build
// is kept in the app's folder and handed to every later check.
//
// Its folder is $XDG_STATE_HOME/NAME (default ~/.local/state/NAME): the downloaded
// image, the plan, the status, the skipped build and NAME.log, where every line it
// prints is kept too, since a relaunched application has no terminal. The updater is
// TAMBLOR_UPDATER, by default the one installed with this build; the feed must be signed
// by a signer that the updater's trust file trusts.
//
// With TAMBLOR_INSTALL_ON_QUIT set it installs on quit instead: it starts the updater at
// once with a week to wait, keeps running while the update is prepared, then asks on
// standard input: "r" restarts into the new version at once (it quits, and the updater
// swaps and relaunches); anything else, or the end of input, quits for good: a plan
// without relaunch replaces the waiting one, and the update is made after the quit.
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>

#include "OwnBundle.h"
#include "tamblor/client.hpp"

namespace {

namespace fs = std::filesystem;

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

std::string readSkippedBuild(const fs::path& file) {
  std::ifstream in(file);
  std::string build;
  std::getline(in, build);
  return build;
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
  const fs::path skippedFile = state / "skipped-build";
  tamblor::UpdateSource source;
  source.feedUrl = feed;
  source.updaterPath = environment("TAMBLOR_UPDATER", TAMBLOR_DEFAULT_UPDATER);
  source.skippedBuild = readSkippedBuild(skippedFile);
  const std::optional<tamblor::Update> update = tamblor::checkForUpdate(source);
  if (!update) {
    console.say(bundle.name + " " + bundle.version + " is up to date.");
    return 0;
  }
  if (last && !last->succeeded && last->version == update->version) {
    // Retrying at every start would relaunch, fail and relaunch for ever.
    std::ofstream(skippedFile) << update->build << "\n";
    console.say("Installing " + update->version + " failed last time; skipping build " +
                update->build + " from now on.");
    return 0;
  }
  console.say(bundle.name + " " + update->version + " (build " + update->build + ") is available.");

  // 3. Download, plan, start the updater, quit. The updater removes the image once
  // installed.
  const fs::path downloads = state / "Downloads";
  fs::create_directories(downloads);
  const std::string image = tamblor::downloadUpdate(source, *update, downloads);
  const fs::path planPath = state / "update-plan.json";
  tamblor::Plan plan = tamblor::planFor(*update, image, statusPath);
  const std::string newVersion = bundle.name + " " + update->version;
  if (environment("TAMBLOR_INSTALL_ON_QUIT").empty()) {
    tamblor::writePlan(plan, planPath);
    const pid_t pid = tamblor::startUpdater(source.updaterPath, planPath);
    console.say("Started the updater (process " + std::to_string(pid) +
                "); quitting so that it can install " + newVersion + ".");
    return 0;
  }

  // 4. Or install on quit: the updater prepares everything while the app runs.
  plan.parentExitTimeout = 7 * 24 * 3600;
  tamblor::writePlan(plan, planPath);
  const pid_t pid = tamblor::startUpdater(source.updaterPath, planPath);
  console.say("Started the updater (process " + std::to_string(pid) + "); it prepares " +
              newVersion + " while " + bundle.name + " runs.");
  // A real app asks now and then from its UI; this one waits for it.
  for (int tries = 0; tries < 600 && !tamblor::updatePrepared(statusPath); ++tries) {
    ::usleep(100'000);
  }
  if (!tamblor::updatePrepared(statusPath)) {
    console.say(newVersion + " could not be prepared; quitting, and the updater tells why.");
    return 0;
  }
  console.say(newVersion + " is ready: [r]estart to update now, or [q]uit?");
  std::string answer;
  std::getline(std::cin, answer);
  if (answer == "r") {
    console.say("Restarting into " + newVersion + ".");
    return 0;
  }
  // The user quits: the waiting updater gives way to one that does not start the app.
  plan.relaunch = false;
  tamblor::writePlan(plan, planPath);
  const pid_t quitting = tamblor::startUpdater(source.updaterPath, planPath);
  console.say("Started the updater (process " + std::to_string(quitting) + ") to install " +
              newVersion + " without starting it; quitting.");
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
