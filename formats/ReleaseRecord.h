#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

// What an app's update feed carries for one release, as the release tool writes it: a
// JSON object of string members, everything the application needs for a plan besides
// the paths on the user's machine.
namespace TamblorUpdater::formats {

struct ReleaseRecord {
  std::string bundleIdentifier;  // CFBundleIdentifier
  std::string version;           // CFBundleShortVersionString
  std::string build;             // CFBundleVersion
  std::string teamIdentifier;    // the signing certificate's OU
  std::string sha256;            // of the image, 64 lowercase hexadecimal digits
  std::string image;             // the image's file name, beside the record
};

struct ReleaseMember {
  std::string_view name;
  std::string ReleaseRecord::*field;
};

inline constexpr std::array<ReleaseMember, 6> kReleaseMembers{{
    {"bundleIdentifier", &ReleaseRecord::bundleIdentifier},
    {"version", &ReleaseRecord::version},
    {"build", &ReleaseRecord::build},
    {"teamIdentifier", &ReleaseRecord::teamIdentifier},
    {"sha256", &ReleaseRecord::sha256},
    {"image", &ReleaseRecord::image},
}};

inline constexpr std::size_t kReleaseRecordSizeLimit = std::size_t{1} << 20;

// Indented JSON ending in a line break, for people to read in a feed. Raises FormatError
// naming the first member that is not UTF-8.
std::string encodeReleaseRecord(const ReleaseRecord& record);

// Every member must be present and a string; other members are ignored. Raises
// FormatError with the reason.
ReleaseRecord decodeReleaseRecord(std::string_view bytes);

}  // namespace TamblorUpdater::formats
