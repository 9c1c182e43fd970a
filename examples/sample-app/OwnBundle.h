#pragma once

#include <filesystem>
#include <string>

namespace sample {

// The application bundle this executable runs from, as its Info.plist describes it.
struct OwnBundle {
  std::filesystem::path location;  // NAME.app
  std::string name;                // NAME
  std::string bundleIdentifier;    // CFBundleIdentifier
  std::string version;             // CFBundleShortVersionString
  std::string build;               // CFBundleVersion
};

// Whether the path's last component names an application bundle: it ends in ".app" in
// any letter case, the rule the updater and the client library go by.
bool isApplicationBundleName(const std::filesystem::path& path);

// Reads the bundle around the running executable (NAME.app/Contents/MacOS/EXECUTABLE).
// Raises std::runtime_error when the executable is not in a bundle.
OwnBundle ownBundle();

}  // namespace sample
