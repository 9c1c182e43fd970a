#pragma once

#include <string>

// The installed application that an update check is for.
namespace tamblor::internal {

struct InstalledApp {
  std::string path;  // NAME.app, absolute
  std::string bundleIdentifier;
  std::string build;  // CFBundleVersion, dot-separated numbers
};

// The bundle at appPath, or when it is null the one around the running executable
// (NAME.app/Contents/MacOS/EXECUTABLE), as its Contents/Info.plist describes it. Raises
// ClientError when it is not a bundle, or its CFBundleVersion is not dot-separated
// numbers.
InstalledApp installedApp(const char* appPath);

// The installation's place in a rollout, 0 to 99: the same at every check, from the
// machine's id (/etc/machine-id, or the host name without one), the bundle identifier
// and the bundle's path.
int rolloutBucket(const InstalledApp& app);

}  // namespace tamblor::internal
