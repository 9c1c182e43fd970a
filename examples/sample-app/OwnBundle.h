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

// Reads the bundle around the running executable (NAME.app/Contents/MacOS/EXECUTABLE).
// Raises std::runtime_error when the executable is not in a bundle.
OwnBundle ownBundle();

}  // namespace sample
