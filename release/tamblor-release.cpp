// tamblor-release: from a built bundle and a signing identity to a signed bundle inside
// an image, and the record an app's update feed carries for it.
//
//   tamblor-release --key KEY.pem --cert CERT.pem [--chain CHAIN.pem]
//                   [--anchors ROOTS.pem] --output DIR
//                   [--feed FEED.json [--release-notes FILE] [--minimum-build BUILD]
//                    [--rollout PERCENT] [--channel NAME] [--feed-lifetime DAYS]
//                    [--delta-from PREVIOUS.dmg ...]] BUNDLE
//   tamblor-release --key KEY.pem --cert CERT.pem [--chain CHAIN.pem]
//                   [--anchors ROOTS.pem] --refresh-feed FEED.json [--feed-lifetime DAYS]
//
// Writes DIR/NAME-VERSION.dmg and DIR/NAME-VERSION.json and prints their paths; with
// --feed it also adds the release to FEED.json, signs it into FEED.json.sig and prints
// the feed's path. Each --delta-from adds DIR/NAME-VERSION-from-BUILD.delta, the delta
// from the build in that earlier image, listed in the feed with the release.
// --refresh-feed signs the feed again, with the next serial and a new expiry, and prints
// its path.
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
    "[--minimum-build BUILD] [--rollout PERCENT] [--channel NAME] [--feed-lifetime DAYS] "
    "[--delta-from PREVIOUS.dmg ...]] BUNDLE\n"
    "       tamblor-release --key KEY.pem --cert CERT.pem [--chain CHAIN.pem] "
    "[--anchors ROOTS.pem] --refresh-feed FEED.json [--feed-lifetime DAYS]";

struct Arguments {
  ReleaseRequest release;
  std::optional<FeedRequest> feed;
  bool refreshOnly = false;  // --refresh-feed: the feed alone, no release
};

int percentage(const std::string& text) {
  if (text.empty() || text.size() > 3 ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    throw std::runtime_error("--rollout takes a whole number from 0 to 100");
  return std::stoi(text);
}

int lifetimeDays(const std::string& text) {
  if (text.empty() || text.size() > 3 ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
      std::stoi(text) < 1 || std::stoi(text) > kMaxFeedLifetimeDays)
    throw std::runtime_error("--feed-lifetime takes a whole number of days from 1 to " +
                             std::to_string(kMaxFeedLifetimeDays));
  return std::stoi(text);
}

Arguments parseArguments(const std::vector<std::string>& words) {
  const std::set<std::string> allowed{"--key",           "--cert",          "--chain",
                                      "--anchors",       "--output",        "--feed",
                                      "--release-notes", "--minimum-build", "--rollout",
                                      "--channel",       "--feed-lifetime", "--refresh-feed"};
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
  const bool refreshOnly = options.contains("--refresh-feed");
  const auto anyOf = [&](std::initializer_list<const char*> names) {
    return std::any_of(names.begin(), names.end(),
                       [&](const char* name) { return options.contains(name); });
  };
  if (!options.contains("--key") || !options.contains("--cert"))
    throw std::runtime_error(std::string(kUsage));
  if (refreshOnly ? i != words.size() ||
                        anyOf({"--output", "--feed", "--release-notes", "--minimum-build",
                               "--rollout", "--channel"}) ||
                        !deltaFrom.empty()
                  : i + 1 != words.size() || words[i].empty() || !options.contains("--output"))
    throw std::runtime_error(std::string(kUsage));

  ReleaseRequest request{.bundle = refreshOnly ? "" : words[i],
                         .privateKey = options.at("--key"),
                         .certificate = options.at("--cert"),
                         .chain = std::nullopt,
                         .anchors = std::nullopt,
                         .output = refreshOnly ? "" : options.at("--output")};
  if (options.contains("--chain")) request.chain = options.at("--chain");
  if (options.contains("--anchors")) request.anchors = options.at("--anchors");
  request.deltaFrom.assign(deltaFrom.begin(), deltaFrom.end());
  Arguments arguments{.release = request, .feed = std::nullopt, .refreshOnly = refreshOnly};
  if (refreshOnly || options.contains("--feed")) {
    arguments.feed = FeedRequest{.feed = options.at(refreshOnly ? "--refresh-feed" : "--feed")};
    if (options.contains("--release-notes"))
      arguments.feed->releaseNotes = options.at("--release-notes");
    if (options.contains("--minimum-build"))
      arguments.feed->minimumBuild = options.at("--minimum-build");
    if (options.contains("--rollout"))
      arguments.feed->rolloutPercentage = percentage(options.at("--rollout"));
    if (options.contains("--channel")) arguments.feed->channel = options.at("--channel");
    if (options.contains("--feed-lifetime"))
      arguments.feed->lifetimeDays = lifetimeDays(options.at("--feed-lifetime"));
  } else if (anyOf({"--release-notes", "--minimum-build", "--rollout", "--channel",
                    "--feed-lifetime"}) ||
             !deltaFrom.empty()) {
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
    const ReleaseRequest& request = arguments.release;
    const TamblorUpdater::platform::SigningIdentity identity{.privateKey = request.privateKey,
                                                             .certificate = request.certificate,
                                                             .chain = request.chain};
    if (arguments.refreshOnly) {
      refreshFeed(*arguments.feed, identity, request.anchors);
      writeOut(arguments.feed->feed.string() + "\n");
      return 0;
    }
    // The feed is read and the request checked before anything is made.
    std::optional<TamblorUpdater::formats::Feed> feed;
    if (arguments.feed) feed = loadFeed(*arguments.feed, arguments.release.output);
    const Release release =
        makeRelease(arguments.release, TamblorUpdater::platform::installedLayout());
    std::string printed = release.image.string() + "\n" + release.record.string() + "\n";
    for (const ReleaseDelta& delta : release.deltas) printed += delta.file.string() + "\n";
    if (feed) {
      addToFeed(*feed, release, *arguments.feed, identity, request.anchors);
      printed += arguments.feed->feed.string() + "\n";
    }
    writeOut(printed);
    return 0;
  });
}
