/*
 * Finds the application bundle that holds the running executable and reads its identity from the
 * bundle's Info.plist. ownBundle resolves /proc/self/exe, climbs three folders to the bundle, and
 * rejects paths that do not look like Name.app/Contents/MacOS/executable. It then parses
 * Info.plist with libplist into a Plist. textValue pulls the identifier, version and build strings
 * from that Plist.
 */
#include "OwnBundle.h"

#include <plist/plist.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string_view>

namespace sample {

namespace {

namespace fs = std::filesystem;

// Deleter for Plist, so the parsed tree is freed even when textValue throws.
struct PlistFree {
  void operator()(plist_t plist) const noexcept { plist_free(plist); }
};
using Plist = std::unique_ptr<void, PlistFree>;

// Copies the string into a std::string before the tree it points into is freed; a missing key and
// a non-string value both throw.
std::string textValue(plist_t dictionary, const char* key, const fs::path& infoPlist) {
  const plist_t value = plist_dict_get_item(dictionary, key);
  if (value == nullptr || plist_get_node_type(value) != PLIST_STRING) {
    throw std::runtime_error(infoPlist.string() + ": " + key + " is missing or not text");
  }
  return plist_get_string_ptr(value, nullptr);
}

}  // namespace

// Only the found character is lowered, so "Demo.APP" and "Demo.app" both match.
bool isApplicationBundleName(const fs::path& path) {
  const std::string name = path.filename().string();
  constexpr std::string_view kExtension = ".app";
  return name.size() >= kExtension.size() &&
         std::equal(kExtension.begin(), kExtension.end(), name.end() - kExtension.size(),
                    [](char expected, char found) {
                      return expected == std::tolower(static_cast<unsigned char>(found));
                    });
}

OwnBundle ownBundle() {
  const fs::path executable = fs::read_symlink("/proc/self/exe");
  // For example, /x/Demo.app/Contents/MacOS/demo gives /x/Demo.app.
  const fs::path bundle = executable.parent_path().parent_path().parent_path();
  const fs::path infoPlist = bundle / "Contents/Info.plist";
  if (executable.parent_path().filename() != "MacOS" || !isApplicationBundleName(bundle)) {
    throw std::runtime_error(executable.string() + " is not inside an application bundle");
  }
  std::ifstream file(infoPlist, std::ios::binary);
  const std::string bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  if (!file.good() && !file.eof()) throw std::runtime_error("cannot read " + infoPlist.string());

  // Starts null, so a parse that yields no tree fails the check below.
  plist_t parsed = nullptr;
  plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &parsed);
  const Plist root(parsed);
  if (!root || plist_get_node_type(root.get()) != PLIST_DICT) {
    throw std::runtime_error(infoPlist.string() + " is not a property list dictionary");
  }
  // name drops the extension: Demo.app gives Demo.
  return OwnBundle{
      .location = bundle,
      .name = bundle.stem().string(),
      .bundleIdentifier = textValue(root.get(), "CFBundleIdentifier", infoPlist),
      .version = textValue(root.get(), "CFBundleShortVersionString", infoPlist),
      .build = textValue(root.get(), "CFBundleVersion", infoPlist),
  };
}

}  // namespace sample
