// tamblor-fetch: an app's update check and download for scripts and tests, on the
// client library.
//
//   tamblor-fetch --feed URL --app APP_PATH --plan PLAN_PATH [--ca-file FILE]
//                 [--status PATH]
//
// Checks the signed feed for a release newer than the bundle at APP_PATH, downloads its
// image into PLAN_PATH's folder, verifies it and writes the install plan (statusPath
// beside it unless --status names one). Exits 0 with the plan's path on standard
// output; 2, writing nothing, when the app is up to date; 1 with one line on standard
// error on any failure, leaving no plan. A progress bar on standard error when it is a
// terminal.
#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "fetch/ProgressBar.h"
#include "platform/System.h"
#include "tamblor/client.hpp"
#include "tools/ToolMain.h"

namespace {

namespace fs = std::filesystem;

constexpr int kUpToDate = 2;
constexpr std::string_view kUsage =
    "usage: tamblor-fetch --feed URL --app APP_PATH --plan PLAN_PATH [--ca-file FILE] "
    "[--status PATH]";

std::map<std::string, std::string> parseArguments(const std::vector<std::string>& words) {
  const std::set<std::string> allowed{"--feed", "--app", "--plan", "--ca-file", "--status"};
  std::map<std::string, std::string> options;
  for (std::size_t i = 0; i < words.size(); i += 2) {
    if (!allowed.contains(words[i]) || i + 1 >= words.size() || words[i + 1].empty() ||
        !options.emplace(words[i], words[i + 1]).second)
      throw std::runtime_error(std::string(kUsage));
  }
  for (const char* required : {"--feed", "--app", "--plan"}) {
    if (!options.contains(required)) throw std::runtime_error(std::string(kUsage));
  }
  return options;
}

int fetch(const std::map<std::string, std::string>& options) {
  tamblor::UpdateSource source;
  source.feedUrl = options.at("--feed");
  // The updater of this installation, whose trust file the feed must chain to.
  source.updaterPath =
      TamblorUpdater::platform::runningExecutable().parent_path() / "TamblorUpdater";
  source.appPath = fs::absolute(options.at("--app")).lexically_normal();
  if (options.contains("--ca-file")) source.caFile = fs::absolute(options.at("--ca-file"));
  const fs::path plan = fs::absolute(options.at("--plan")).lexically_normal();
  const fs::path status = options.contains("--status")
                              ? fs::absolute(options.at("--status")).lexically_normal()
                              : plan.parent_path() / "update-status.json";

  const std::optional<tamblor::Update> update = tamblor::checkForUpdate(source);
  if (!update) return kUpToDate;
  std::string image;
  {
    TamblorUpdater::fetch::ProgressBar bar(STDERR_FILENO, update->imageName);
    image = tamblor::downloadUpdate(source, *update, plan.parent_path(),
                                    [&](unsigned long long received, unsigned long long total) {
                                      bar.show(received, total);
                                      return true;
                                    });
  }
  tamblor::writePlan(tamblor::planFor(*update, image, status), plan);
  TamblorUpdater::tools::writeOut(plan.string() + "\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return TamblorUpdater::tools::runTool("tamblor-fetch", [&] {
    return fetch(parseArguments(std::vector<std::string>(argv + std::min(argc, 1), argv + argc)));
  });
}
