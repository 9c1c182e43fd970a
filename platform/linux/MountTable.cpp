#include "platform/linux/MountTable.h"

#include <charconv>
#include <fstream>
#include <string_view>

namespace TamblorUpdater::platform {

namespace {

// Undoes the escapes of mountinfo ("\040" for a blank, and so on).
std::string unescapeMountField(std::string_view field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    const auto octal = [&](std::size_t at) { return field[at] >= '0' && field[at] <= '7'; };
    if (field[i] == '\\' && i + 3 < field.size() && octal(i + 1) && octal(i + 2) && octal(i + 3)) {
      out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                               (field[i + 3] - '0'));
      i += 3;
    } else {
      out += field[i];
    }
  }
  return out;
}

}  // namespace

std::vector<MountedVolume> mountTable(const std::filesystem::path& mountInfo) {
  std::vector<MountedVolume> mounts;
  std::ifstream table(mountInfo);
  for (std::string line; std::getline(table, line);) {
    // ID PARENT MAJOR:MINOR ROOT MOUNT-POINT OPTIONS [OPTIONAL...] - TYPE SOURCE ...
    std::vector<std::string_view> fields;
    for (std::size_t start = 0; start <= line.size();) {
      const std::size_t blank = std::min(line.find(' ', start), line.size());
      fields.emplace_back(std::string_view(line).substr(start, blank - start));
      start = blank + 1;
    }
    if (fields.size() < 5) continue;
    std::size_t separator = 6;
    while (separator < fields.size() && fields[separator] != "-") ++separator;
    if (separator + 1 >= fields.size()) continue;
    std::uint64_t id = 0;
    if (std::from_chars(fields[0].data(), fields[0].data() + fields[0].size(), id).ec !=
        std::errc()) {
      continue;
    }
    mounts.push_back({.id = id,
                      .mountPoint = unescapeMountField(fields[4]),
                      .type = unescapeMountField(fields[separator + 1]),
                      .source = separator + 2 < fields.size()
                                    ? unescapeMountField(fields[separator + 2])
                                    : std::string()});
  }
  return mounts;
}

bool isMountPoint(const std::filesystem::path& path) {
  for (const MountedVolume& mount : mountTable())
    if (mount.mountPoint == path) return true;
  return false;
}

}  // namespace TamblorUpdater::platform
