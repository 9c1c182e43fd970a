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
const TamblorUpdater::formats::Program kProgram{
    .name = "tamblor-fetch",
    .purpose =
        "Checks an app's signed update feed for a newer release, downloads its image into "
        "the plan's folder, verifies it and writes the install plan.",
    .commands = {{.options = {{.name = "--feed",
                               .value = "URL",
                               .required = true,
                               .help = "the update feed, http:// or https://"},
                              {.name = "--app",
                               .value = "APP_PATH",
                               .required = true,
                               .help = "the installed app bundle"},
                              {.name = "--plan",
                               .value = "PLAN_PATH",
                               .required = true,
                               .help = "the install plan to write; the image goes beside it"},
                              {.name = "--ca-file",
                               .value = "FILE",
                               .help = "certificate authorities for HTTPS (default: the system's)"},
                              {.name = "--status",
                               .value = "PATH",
                               .help = "the plan's statusPath (default: update-status.json beside "
                                       "the plan)"},
                              {.name = "--channel",
                               .value = "NAME",
                               .help = "the feed's channel to take releases from"},
                              {.name = "--wait-for-exit",
                               .value = "SECONDS",
                               .help = "the plan's parentExitTimeout: how long the app may run on"},
                              {.name = "--no-relaunch",
                               .help = "the plan's relaunch false: the app is not started again"},
                              {.name = "--confirm-within",
                               .value = "SECONDS",
                               .help = "the plan's confirmationTimeout: how long the new version "
                                       "has to confirm its start"},
                              {.name = "--no-delta",
                               .help = "the full image even where the release has a delta"}}}},
    .epilogue =
        "Prints the plan's path and exits 0; exits 2, printing nothing, when the app is up "
        "to date; exits 1 with one line on standard error on any failure.",
};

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

int fetch(const TamblorUpdater::formats::CommandArguments& options) {
  tamblor::UpdateSource source;
  source.feedUrl = *options.value("--feed");
  // The updater of this installation, whose trust file the feed must chain to.
  source.updaterPath =
      TamblorUpdater::platform::runningExecutable().parent_path() / "TamblorUpdater";
  source.appPath = fs::absolute(*options.value("--app")).lexically_normal();
  if (const auto caFile = options.value("--ca-file")) source.caFile = fs::absolute(*caFile);
  if (const auto channel = options.value("--channel")) source.channel = *channel;
  source.noDelta = options.has("--no-delta");
  std::optional<double> waitForExit;
  std::optional<double> confirmWithin;
  if (const auto text = options.value("--wait-for-exit")) {
    waitForExit = seconds("--wait-for-exit", *text);
  }
  if (const auto text = options.value("--confirm-within")) {
    confirmWithin = seconds("--confirm-within", *text);
  }
  const fs::path plan = fs::absolute(*options.value("--plan")).lexically_normal();
  const auto statusOption = options.value("--status");
  const fs::path status = statusOption ? fs::absolute(*statusOption).lexically_normal()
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
                                      return tamblor::ProgressAnswer::proceed;
                                    });
  }
  tamblor::Plan written = tamblor::planFor(*update, image, status);
  written.parentExitTimeout = waitForExit;
  written.confirmationTimeout = confirmWithin;
  if (options.has("--no-relaunch")) written.relaunch = false;
  tamblor::writePlan(written, plan);
  TamblorUpdater::tools::writeOut(plan.string() + "\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return TamblorUpdater::tools::runProgram(kProgram, argc, argv, fetch);
}
