#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "formats/Feed.h"
#include "platform/linux/Signing.h"
#include "release/Release.h"

namespace TamblorUpdater::tools {

inline constexpr int kDefaultFeedLifetimeDays = 30;
inline constexpr int kMaxFeedLifetimeDays = 365;

// What --feed adds to the feed besides the release itself.
struct FeedRequest {
  std::filesystem::path feed;                         // FEED.json; FEED.json.sig beside it
  std::optional<std::filesystem::path> releaseNotes;  // a UTF-8 text file
  std::optional<std::string> minimumBuild;
  std::optional<int> rolloutPercentage;
  std::optional<std::string> channel;  // formats::isChannelName
  // Days from signing until clients refuse the feed as stale, 1 to kMaxFeedLifetimeDays.
  int lifetimeDays = kDefaultFeedLifetimeDays;
};

// The feed's releases so far, none when the file does not exist yet; its folder made
// when missing. Checks the request before anything is released: the notes readable,
// the minimum build dot-separated numbers, the rollout 0 to 100, the channel a channel
// name, the lifetime 1 to kMaxFeedLifetimeDays, and the output folder
// the feed's own or one inside it, since images are named relative to the feed. Raises
// PlatformError when the feed is not one or the request cannot be met.
formats::Feed loadFeed(const FeedRequest& request, const std::filesystem::path& output);

// Adds the release to the feed, in place of any release of the same bundle with the
// same version or build, newest build first, then signs it as refreshFeed does.
void addToFeed(formats::Feed feed, const Release& release, const FeedRequest& request,
               const platform::SigningIdentity& identity,
               const std::optional<std::filesystem::path>& anchors);

// Gives the feed the next serial (1 for a feed that had none) and an expiry the
// request's lifetime from now; signs its bytes with the identity (a detached CMS
// signature), checks that signature against the anchors (by default the installed trust
// file) as clients will, the certificates valid now, and writes FEED.json, then
// FEED.json.sig, each atomically. Raises PlatformError, leaving both as they were.
void signFeed(formats::Feed feed, const FeedRequest& request,
              const platform::SigningIdentity& identity,
              const std::optional<std::filesystem::path>& anchors);

// The existing feed at request.feed, signed again by signFeed with nothing else changed:
// the vendor's regular job, well within the lifetime, so that clients never see it
// expire. Raises PlatformError when there is no feed there or it is not one.
void refreshFeed(const FeedRequest& request, const platform::SigningIdentity& identity,
                 const std::optional<std::filesystem::path>& anchors);

}  // namespace TamblorUpdater::tools
