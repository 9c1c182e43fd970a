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
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/InstalledLayout.h"
#include "release/FeedUpdate.h"
#include "release/Release.h"
#include "tools/ToolMain.h"

namespace TamblorUpdater::tools {
namespace {

// The options both forms take: the signing identity and the roots it must chain to.
const std::vector<formats::CommandOption> kIdentityOptions{
    {.name = "--key",
     .value = "KEY.pem",
     .required = true,
     .help = "the signing identity's private key"},
    {.name = "--cert", .value = "CERT.pem", .required = true, .help = "its certificate"},
    {.name = "--chain",
     .value = "CHAIN.pem",
     .help = "the intermediate certificates up to the root"},
    {.name = "--anchors",
     .value = "ROOTS.pem",
     .help = "roots to check against (default: the installed trust file)"}};

const formats::CommandOption kFeedLifetime{
    .name = "--feed-lifetime",
    .value = "DAYS",
    .help = "with --feed or --refresh-feed: days until clients refuse the feed as stale"};

std::vector<formats::CommandOption> withIdentity(std::vector<formats::CommandOption> options) {
  options.insert(options.begin(), kIdentityOptions.begin(), kIdentityOptions.end());
  return options;
}

const formats::Program kProgram{
    .name = "tamblor-release",
    .purpose =
        "Signs a copy of a built app bundle, puts it in a disk image, checks the image as "
        "the updater will, and writes the release's record; with --feed, adds the release "
        "to the update feed and signs the feed; with --refresh-feed, signs the feed again.",
    .commands = {{.options = withIdentity(
                      {{.name = "--output",
                        .value = "DIR",
                        .required = true,
                        .help = "where the image and the record are written"},
                       {.name = "--feed",
                        .value = "FEED.json",
                        .help = "the update feed to add the release to"},
                       {.name = "--release-notes",
                        .value = "FILE",
                        .help = "with --feed: the release's notes"},
                       {.name = "--minimum-build",
                        .value = "BUILD",
                        .help = "with --feed: the oldest build that may update to it"},
                       {.name = "--rollout",
                        .value = "PERCENT",
                        .help = "with --feed: the share of installations offered it"},
                       {.name = "--channel",
                        .value = "NAME",
                        .help = "with --feed: the channel that offers it (default: every channel)"},
                       kFeedLifetime,
                       {.name = "--delta-from",
                        .value = "PREVIOUS.dmg",
                        .repeatable = true,
                        .help = "with --feed: also a delta from the build in that earlier image"}}),
                  .operands = {"BUNDLE"}},
                 {.selectedBy = "--refresh-feed",
                  .options =
                      withIdentity({{.name = "--refresh-feed",
                                     .value = "FEED.json",
                                     .required = true,
                                     .help = "sign the feed again, with the next serial and a "
                                             "new expiry"},
                                    kFeedLifetime})}},
    .epilogue =
        "Prints the paths of the image, the record, the deltas and, with --feed, the "
        "feed; with --refresh-feed, the feed's.",
};

int lifetimeDays(const std::string& text) {
  if (text.empty() || text.size() > 3 ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
      std::stoi(text) < 1 || std::stoi(text) > kMaxFeedLifetimeDays)
    throw std::runtime_error("--feed-lifetime takes a whole number of days from 1 to " +
                             std::to_string(kMaxFeedLifetimeDays));
  return std::stoi(text);
}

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

Arguments requestOf(const formats::CommandArguments& options) {
  const std::optional<std::string> refresh = options.value("--refresh-feed");
  ReleaseRequest request{.bundle = refresh ? "" : options.operands()[0],
                         .privateKey = *options.value("--key"),
                         .certificate = *options.value("--cert"),
                         .chain = options.value("--chain"),
                         .anchors = options.value("--anchors"),
                         .output = refresh ? "" : *options.value("--output")};
  const std::vector<std::string> deltaFrom = options.values("--delta-from");
  request.deltaFrom.assign(deltaFrom.begin(), deltaFrom.end());
  Arguments arguments{.release = request, .feed = std::nullopt, .refreshOnly = refresh.has_value()};
  if (const std::optional<std::string> feed = refresh ? refresh : options.value("--feed")) {
    arguments.feed = FeedRequest{.feed = *feed};
    arguments.feed->releaseNotes = options.value("--release-notes");
    arguments.feed->minimumBuild = options.value("--minimum-build");
    if (const auto rollout = options.value("--rollout")) {
      arguments.feed->rolloutPercentage = percentage(*rollout);
    }
    arguments.feed->channel = options.value("--channel");
    if (const auto lifetime = options.value("--feed-lifetime")) {
      arguments.feed->lifetimeDays = lifetimeDays(*lifetime);
    }
    return arguments;
  }
  for (const std::string_view feedOnly : {"--release-notes", "--minimum-build", "--rollout",
                                          "--channel", "--feed-lifetime", "--delta-from"}) {
    if (options.has(feedOnly)) {
      throw formats::UsageError(formats::usageLine(kProgram) + " (" + std::string(feedOnly) +
                                " needs --feed)");
    }
  }
  return arguments;
}

}  // namespace
}  // namespace TamblorUpdater::tools

int main(int argc, char** argv) {
  using namespace TamblorUpdater::tools;
  return runProgram(
      kProgram, argc, argv, [](const TamblorUpdater::formats::CommandArguments& options) {
        const Arguments arguments = requestOf(options);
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
        if (arguments.feed) feed = loadFeed(*arguments.feed, request.output);
        const Release release = makeRelease(request, TamblorUpdater::platform::installedLayout());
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
