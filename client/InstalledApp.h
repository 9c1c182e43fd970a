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

// The team of the bundle's code signature, as the updater reads it: the OU of its signing
// certificate, when that chains to the roots of trustFile. What the signature seals is
// not checked here (the updater does that before installing). Raises ClientError when
// the bundle's signature names no such team.
std::string signingTeam(const InstalledApp& app, const std::string& trustFile);

// The installation's place in a rollout, 0 to 99: the same at every check, from the
// machine's id (/etc/machine-id, or the host name without one), the bundle identifier
// and the bundle's path.
int rolloutBucket(const InstalledApp& app);

}  // namespace tamblor::internal
