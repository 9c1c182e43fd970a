// tamblor-release: from a built bundle and a signing identity to a signed bundle inside
// an image, and the record an app's update feed carries for it.
//
//   tamblor-release --key KEY.pem --cert CERT.pem [--chain CHAIN.pem]
//                   [--anchors ROOTS.pem] --output DIR
//                   [--feed FEED.json [--release-notes FILE] [--minimum-build BUILD]
//                    [--rollout PERCENT]] BUNDLE
//
// Writes DIR/NAME-VERSION.dmg and DIR/NAME-VERSION.json and prints their paths; with
// --feed it also adds the release to FEED.json, signs it into FEED.json.sig and prints
// the feed's path.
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

const formats::Program kProgram{
    .name = "tamblor-release",
    .purpose =
        "Signs a copy of a built app bundle, puts it in a disk image, checks the image as "
        "the updater will, and writes the release's record; with --feed, adds the release "
        "to the update feed and signs the feed.",
    .commands =
        {{.options =
              {{.name = "--key",
                .value = "KEY.pem",
                .required = true,
                .help = "the signing identity's private key"},
               {.name = "--cert", .value = "CERT.pem", .required = true, .help = "its certificate"},
               {.name = "--chain",
                .value = "CHAIN.pem",
                .help = "the intermediate certificates up to the root"},
               {.name = "--anchors",
                .value = "ROOTS.pem",
                .help = "roots to check against (default: the installed trust file)"},
               {.name = "--output",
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
                .help = "with --feed: the share of installations offered it"}},
          .operands = {"BUNDLE"}}},
    .epilogue = "Prints the paths of the image, the record and, with --feed, the feed.",
};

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

Arguments requestOf(const formats::CommandArguments& options) {
  ReleaseRequest request{.bundle = options.operands()[0],
                         .privateKey = *options.value("--key"),
                         .certificate = *options.value("--cert"),
                         .chain = options.value("--chain"),
                         .anchors = options.value("--anchors"),
                         .output = *options.value("--output")};
  Arguments arguments{.release = request, .feed = std::nullopt};
  if (const auto feed = options.value("--feed")) {
    arguments.feed = FeedRequest{.feed = *feed};
    arguments.feed->releaseNotes = options.value("--release-notes");
    arguments.feed->minimumBuild = options.value("--minimum-build");
    if (const auto rollout = options.value("--rollout")) {
      arguments.feed->rolloutPercentage = percentage(*rollout);
    }
  } else {
    for (const std::string_view feedOnly : {"--release-notes", "--minimum-build", "--rollout"}) {
      if (options.has(feedOnly)) {
        throw formats::UsageError(formats::usageLine(kProgram) + " (" + std::string(feedOnly) +
                                  " needs --feed)");
      }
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
        // The feed is read and the request checked before anything is made.
        std::optional<TamblorUpdater::formats::Feed> feed;
        if (arguments.feed) feed = loadFeed(*arguments.feed, arguments.release.output);
        const Release release =
            makeRelease(arguments.release, TamblorUpdater::platform::installedLayout());
        std::string printed = release.image.string() + "\n" + release.record.string() + "\n";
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
