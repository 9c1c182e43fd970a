// Feeds come from a web server, checked by their signature only after being read in
// full: any bytes must decode to a feed or to a FormatError, and a feed that decodes
// must encode to bytes that decode to the same releases.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "formats/Feed.h"
#include "formats/FormatError.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace formats = TamblorUpdater::formats;
  formats::Feed feed;
  try {
    feed = formats::decodeFeed(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const formats::FormatError&) {
    return 0;
  }
  const formats::Feed again = formats::decodeFeed(formats::encodeFeed(feed));
  if (again.releases.size() != feed.releases.size()) std::abort();
  for (std::size_t i = 0; i < feed.releases.size(); ++i) {
    const formats::FeedRelease& a = feed.releases[i];
    const formats::FeedRelease& b = again.releases[i];
    for (const formats::ReleaseMember& member : formats::kReleaseMembers) {
      if (a.record.*member.field != b.record.*member.field) std::abort();
    }
    if (a.size != b.size || a.releaseNotes != b.releaseNotes || a.minimumBuild != b.minimumBuild ||
        a.rolloutPercentage != b.rolloutPercentage)
      std::abort();
  }
  return 0;
}
