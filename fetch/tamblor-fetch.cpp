// tamblor-fetch: an app's update check and download for scripts and tests, on the
// client library.
//
//   tamblor-fetch --feed URL --app APP_PATH --plan PLAN_PATH [--ca-file FILE]
//                 [--status PATH] [--channel NAME] [--wait-for-exit SECONDS]
//                 [--no-relaunch] [--confirm-within SECONDS] [--no-delta]
//
// Checks the signed feed for a release newer than the bundle at APP_PATH, downloads its
// image into PLAN_PATH's folder, verifies it and writes the install plan (statusPath
// beside it unless --status names one). Exits 0 with the plan's path on standard
// output; 2, writing nothing, when the app is up to date; 1 with one line on standard
// error on any failure, leaving no plan. A progress bar on standard error when it is a
// terminal. The last three options write the plan's parentExitTimeout, relaunch (false)
// and confirmationTimeout, and the format version they need.
//
// When the release has a delta from exactly the installed build, the delta is downloaded
// instead of the image and the plan names it, unless --no-delta is given or the status
// at the plan's status path says that the delta to this version could not be applied.
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "fetch/ProgressBar.h"
#include "formats/StatusFormat.h"
#include "platform/ReadOnlyFile.h"
#include "platform/System.h"
#include "tamblor/client.hpp"
#include "tools/ToolMain.h"

namespace {

namespace fs = std::filesystem;

constexpr int kUpToDate = 2;
constexpr std::string_view kUsage =
    "usage: tamblor-fetch --feed URL --app APP_PATH --plan PLAN_PATH [--ca-file FILE] "
    "[--status PATH] [--channel NAME] [--wait-for-exit SECONDS] [--no-relaunch] "
    "[--confirm-within SECONDS] [--no-delta]";
// The options without a value; each stands in the map with an empty one.
constexpr std::string_view kNoRelaunch = "--no-relaunch";
constexpr std::string_view kNoDelta = "--no-delta";

std::map<std::string, std::string> parseArguments(const std::vector<std::string>& words) {
  const std::set<std::string> allowed{"--feed",          "--app",           "--plan",
                                      "--ca-file",       "--status",        "--channel",
                                      "--wait-for-exit", "--confirm-within"};
  std::map<std::string, std::string> options;
  for (std::size_t i = 0; i < words.size(); i += 2) {
    if (words[i] == kNoRelaunch || words[i] == kNoDelta) {
      if (!options.emplace(words[i], "").second) throw std::runtime_error(std::string(kUsage));
      --i;
      continue;
    }
    if (!allowed.contains(words[i]) || i + 1 >= words.size() || words[i + 1].empty() ||
        !options.emplace(words[i], words[i + 1]).second)
      throw std::runtime_error(std::string(kUsage));
  }
  for (const char* required : {"--feed", "--app", "--plan"}) {
    if (!options.contains(required)) throw std::runtime_error(std::string(kUsage));
  }
  return options;
}

// A number of seconds as the plan takes it; the plan's writer judges its range.
double seconds(const std::string& option, const std::string& text) {
  std::size_t used = 0;
  double value = 0;
  try {
    value = std::stod(text, &used);
  } catch (const std::exception&) {
    used = 0;
  }
  if (used == 0 || used != text.size() || !std::isfinite(value) || value <= 0)
    throw std::runtime_error(option + " takes a number of seconds above 0");
  return value;
}

// Whether the status the updater left says that the delta to this version could not be
// applied: then the full image is the way to it. No status, or one that cannot be read,
// says nothing.
bool deltaFailedBefore(const fs::path& statusPath, const std::string& version) {
  try {
    TamblorUpdater::platform::ReadOnlyFile file(statusPath);
    const TamblorUpdater::InstallStatus status = TamblorUpdater::formats::decodeInstallStatus(
        file.readRest(TamblorUpdater::formats::kStatusSizeLimit));
    return !status.succeeded && status.version == version &&
           status.message.starts_with(TAMBLOR_DELTA_NOT_APPLIED);
  } catch (const std::exception&) {
    return false;
  }
}

int fetch(const std::map<std::string, std::string>& options) {
  tamblor::UpdateSource source;
  source.feedUrl = options.at("--feed");
  // The updater of this installation, whose trust file the feed must chain to.
  source.updaterPath =
      TamblorUpdater::platform::runningExecutable().parent_path() / "TamblorUpdater";
  source.appPath = fs::absolute(options.at("--app")).lexically_normal();
  if (options.contains("--ca-file")) source.caFile = fs::absolute(options.at("--ca-file"));
  if (options.contains("--channel")) source.channel = options.at("--channel");
  source.noDelta = options.contains(std::string(kNoDelta));
  std::optional<double> waitForExit;
  std::optional<double> confirmWithin;
  if (options.contains("--wait-for-exit"))
    waitForExit = seconds("--wait-for-exit", options.at("--wait-for-exit"));
  if (options.contains("--confirm-within"))
    confirmWithin = seconds("--confirm-within", options.at("--confirm-within"));
  const fs::path plan = fs::absolute(options.at("--plan")).lexically_normal();
  const fs::path status = options.contains("--status")
                              ? fs::absolute(options.at("--status")).lexically_normal()
                              : plan.parent_path() / "update-status.json";

  std::optional<tamblor::Update> update = tamblor::checkForUpdate(source);
  if (!update) return kUpToDate;
  if (update->delta && deltaFailedBefore(status, update->version)) update->delta.reset();
  std::string image;
  {
    TamblorUpdater::fetch::ProgressBar bar(STDERR_FILENO,
                                           update->delta ? update->delta->name : update->imageName);
    image = tamblor::downloadUpdate(source, *update, plan.parent_path(),
                                    [&](unsigned long long received, unsigned long long total) {
                                      bar.show(received, total);
                                      return true;
                                    });
  }
  tamblor::Plan written = tamblor::planFor(*update, image, status);
  written.parentExitTimeout = waitForExit;
  written.confirmationTimeout = confirmWithin;
  if (options.contains(std::string(kNoRelaunch))) written.relaunch = false;
  tamblor::writePlan(written, plan);
  TamblorUpdater::tools::writeOut(plan.string() + "\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return TamblorUpdater::tools::runTool("tamblor-fetch", [&] {
    return fetch(parseArguments(std::vector<std::string>(argv + std::min(argc, 1), argv + argc)));
  });
}
