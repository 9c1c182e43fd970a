// tamblor-release: from a built bundle and a signing identity to a signed bundle inside
// an image, and the record an app's update feed carries for it.
//
//   tamblor-release --key KEY.pem --cert CERT.pem [--chain CHAIN.pem]
//                   [--anchors ROOTS.pem] --output DIR
//                   [--feed FEED.json [--release-notes FILE] [--minimum-build BUILD]
//                    [--rollout PERCENT] [--delta-from PREVIOUS.dmg ...]] BUNDLE
//
// Writes DIR/NAME-VERSION.dmg and DIR/NAME-VERSION.json and prints their paths; with
// --feed it also adds the release to FEED.json, signs it into FEED.json.sig and prints
// the feed's path. Each --delta-from adds DIR/NAME-VERSION-from-BUILD.delta, the delta
// from the build in that earlier image, listed in the feed with the release.
#include <unistd.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/InstalledLayout.h"
#include "release/FeedUpdate.h"
#include "release/Release.h"
#include "tools/ToolMain.h"

namespace TamblorUpdater::tools {
namespace {

constexpr std::string_view kUsage =
    "usage: tamblor-release --key KEY.pem --cert CERT.pem [--chain CHAIN.pem] "
    "[--anchors ROOTS.pem] --output DIR [--feed FEED.json [--release-notes FILE] "
    "[--minimum-build BUILD] [--rollout PERCENT] [--delta-from PREVIOUS.dmg ...]] BUNDLE";

struct Arguments {
  ReleaseRequest release;
  std::optional<FeedRequest> feed;
};

int percentage(const std::string& text) {
  if (text.empty() || text.size() > 3 ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    throw std::runtime_error("--rollout takes a whole number from 0 to 100");
  return std::stoi(text);
}

Arguments parseArguments(const std::vector<std::string>& words) {
  const std::set<std::string> allowed{"--key",           "--cert",          "--chain",
                                      "--anchors",       "--output",        "--feed",
                                      "--release-notes", "--minimum-build", "--rollout"};
  std::map<std::string, std::string> options;
  std::size_t i = 0;
  std::vector<std::string> deltaFrom;
  for (; i < words.size() && words[i].starts_with("--"); i += 2) {
    if (words[i] == "--delta-from" && i + 1 < words.size()) {
      deltaFrom.push_back(words[i + 1]);
      continue;
    }
    if (!allowed.contains(words[i]) || i + 1 >= words.size() ||
        !options.emplace(words[i], words[i + 1]).second)
      throw std::runtime_error(std::string(kUsage));
  }
  if (i + 1 != words.size() || words[i].empty() || !options.contains("--key") ||
      !options.contains("--cert") || !options.contains("--output"))
    throw std::runtime_error(std::string(kUsage));

  ReleaseRequest request{.bundle = words[i],
                         .privateKey = options.at("--key"),
                         .certificate = options.at("--cert"),
                         .chain = std::nullopt,
                         .anchors = std::nullopt,
                         .output = options.at("--output")};
  if (options.contains("--chain")) request.chain = options.at("--chain");
  if (options.contains("--anchors")) request.anchors = options.at("--anchors");
  request.deltaFrom.assign(deltaFrom.begin(), deltaFrom.end());
  Arguments arguments{.release = request, .feed = std::nullopt};
  if (options.contains("--feed")) {
    arguments.feed = FeedRequest{.feed = options.at("--feed")};
    if (options.contains("--release-notes"))
      arguments.feed->releaseNotes = options.at("--release-notes");
    if (options.contains("--minimum-build"))
      arguments.feed->minimumBuild = options.at("--minimum-build");
    if (options.contains("--rollout"))
      arguments.feed->rolloutPercentage = percentage(options.at("--rollout"));
  } else if (options.contains("--release-notes") || options.contains("--minimum-build") ||
             options.contains("--rollout") || !deltaFrom.empty()) {
    throw std::runtime_error(std::string(kUsage));
  }
  return arguments;
}

}  // namespace
}  // namespace TamblorUpdater::tools

int main(int argc, char** argv) {
  using namespace TamblorUpdater::tools;
  return runTool("tamblor-release", [&] {
    const std::vector<std::string> words(argv + std::min(argc, 1), argv + argc);
    const Arguments arguments = parseArguments(words);
    // The feed is read and the request checked before anything is made.
    std::optional<TamblorUpdater::formats::Feed> feed;
    if (arguments.feed) feed = loadFeed(*arguments.feed, arguments.release.output);
    const Release release =
        makeRelease(arguments.release, TamblorUpdater::platform::installedLayout());
    std::string printed = release.image.string() + "\n" + release.record.string() + "\n";
    for (const ReleaseDelta& delta : release.deltas) printed += delta.file.string() + "\n";
    if (feed) {
      const ReleaseRequest& request = arguments.release;
      addToFeed(*feed, release, *arguments.feed,
                {.privateKey = request.privateKey,
                 .certificate = request.certificate,
                 .chain = request.chain},
                request.anchors);
      printed += arguments.feed->feed.string() + "\n";
    }
    writeOut(printed);
    return 0;
  });
}
