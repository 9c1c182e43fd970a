#pragma once

#include <filesystem>
#include <optional>

#include "OwnBundle.h"
#include "formats/ReleaseRecord.h"

namespace sample {

// The newest release in the feed folder (its *.json release records) for this bundle's
// identifier that is newer than the running version (then build); none when there is
// none. Records that cannot be read are passed over.
std::optional<TamblorUpdater::formats::ReleaseRecord> newestRelease(
    const std::filesystem::path& feed, const OwnBundle& running);

}  // namespace sample
