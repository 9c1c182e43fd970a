/*
 * Picks the newest usable release from a folder of release records. newestRelease walks the
 * folder's .json files and passes each to readRecord, which turns an oversized or undecodable file
 * into nullopt. It drops records for another bundle identifier, records whose image name holds a
 * '/', and releases not newer than the running one. Among the rest, newer keeps whichever ranks
 * highest by version, then build.
 */
#include "UpdateFeed.h"

#include <fstream>
#include <iterator>

#include "Versions.h"

namespace sample {

namespace {

namespace fs = std::filesystem;
using TamblorUpdater::formats::ReleaseRecord;

// Version decides, and build only breaks a tie: release 2.0 build 5 against 2.0 build 3 gives
// order 0 and then 5 > 3, so true; release 1.9 build 999 against 2.0 is false.
bool newer(const ReleaseRecord& release, std::string_view version, std::string_view build) {
  const int order = compareVersions(release.version, version);
  return order > 0 || (order == 0 && compareVersions(release.build, build) > 0);
}

std::optional<ReleaseRecord> readRecord(const fs::path& path) {
  std::error_code error;
  // The size is checked before anything is read. On error file_size returns the largest uintmax_t,
  // so an unreadable size also returns nullopt.
  if (fs::file_size(path, error) > TamblorUpdater::formats::kReleaseRecordSizeLimit || error) {
    return std::nullopt;
  }
  std::ifstream file(path, std::ios::binary);
  const std::string bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  try {
    // A throwing decode becomes nullopt, so a bad record skips only itself.
    return TamblorUpdater::formats::decodeReleaseRecord(bytes);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

std::optional<ReleaseRecord> newestRelease(const fs::path& feed, const OwnBundle& running) {
  std::optional<ReleaseRecord> newest;
  for (const auto& entry : fs::directory_iterator(feed)) {
    if (entry.path().extension() != ".json" || !entry.is_regular_file()) continue;
    const std::optional<ReleaseRecord> release = readRecord(entry.path());
    if (!release || release->bundleIdentifier != running.bundleIdentifier) continue;
    // The image is named by the record and must sit beside it.
    if (release->image.find('/') != std::string::npos) continue;
    if (!newer(*release, running.version, running.build)) continue;
    // The test is strictly newer, so a record equal to the kept one leaves the earlier-found
    // record in place.
    if (!newest || newer(*release, newest->version, newest->build)) newest = release;
  }
  return newest;
}

}  // namespace sample
