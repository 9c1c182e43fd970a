/*
 * Finds the installed application bundle, either from a given path or from the location of the
 * running executable, and reads its Info.plist with a size bound. It checks the bundle identifier
 * and the dot-separated build number that an update check needs. It also reads the team named by
 * the bundle's code signature and derives a stable rollout bucket. Any PlatformError from the
 * platform layer is rethrown as a ClientError with TAMBLOR_ERROR_INVALID_ARGUMENT that names the
 * bundle's path.
 */
#include "client/InstalledApp.h"

#include <array>
#include <cerrno>
#include <cstdint>
#include <filesystem>

#include "client/ClientError.h"
#include "formats/BuildNumber.h"
#include "platform/FileManager.h"
#include "platform/PlatformError.h"
#include "platform/PropertyList.h"
#include "platform/ReadOnlyFile.h"
#include "platform/Sha256.h"
#include "platform/System.h"
#include "platform/linux/TrustedRoots.h"

namespace tamblor::internal {

namespace {

namespace fs = std::filesystem;
namespace platform = TamblorUpdater::platform;
using TamblorUpdater::PlatformError;

constexpr std::string_view kOperation = "Cannot read the installed application";

ClientError appError(const std::string& path, std::string_view reason) {
  return ClientError(TAMBLOR_ERROR_INVALID_ARGUMENT,
                     std::string(kOperation) + " " + path + ": " + std::string(reason));
}

std::string runningBundle() {
  const fs::path executable = platform::runningExecutable();
  // Going up three levels from NAME.app/Contents/MacOS/EXECUTABLE gives the bundle, e.g.
  // /Applications/A.app/Contents/MacOS/A gives /Applications/A.app; the checks below confirm each
  // level's name.
  const fs::path bundle = executable.parent_path().parent_path().parent_path();
  if (executable.parent_path().filename() != "MacOS" ||
      executable.parent_path().parent_path().filename() != "Contents" ||
      !platform::hasApplicationExtension(bundle)) {
    throw appError(executable, "the running executable is not inside an application bundle");
  }
  return bundle;
}

std::string infoPlistBytes(const std::string& bundle) {
  try {
    platform::ReadOnlyFile file(fs::path(bundle) / platform::kInfoPlistPath);
    // The buffer is one byte longer than the limit, so a file that fills it is larger than
    // kMaxPropertyListSize and is refused rather than parsed after being cut short.
    std::string bytes(platform::kMaxPropertyListSize + 1, '\0');
    bytes.resize(file.read(bytes));
    if (bytes.size() > platform::kMaxPropertyListSize)
      throw appError(bundle, "Info.plist is too large");
    return bytes;
  } catch (const PlatformError& failure) {
    throw appError(bundle, failure.what());
  }
}

}  // namespace

InstalledApp installedApp(const char* appPath) {
  std::string path = appPath != nullptr ? std::string(appPath) : runningBundle();
  // Only absolute paths are taken; trailing slashes are then stripped, but a lone "/" is kept, so
  // "/Applications/A.app//" becomes "/Applications/A.app" before it is used for reading and for
  // the rollout hash.
  if (path.empty() || path.front() != '/') throw appError(path, "the path is not absolute");
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  platform::PropertyListValue info;
  try {
    info = platform::parsePropertyList(infoPlistBytes(path));
  } catch (const PlatformError& failure) {
    throw appError(path, std::string("Info.plist: ") + failure.what());
  }
  // A missing key, a value that is not a string, and an empty string all fail the same way, naming
  // the key.
  const auto text = [&](const char* key) {
    const platform::PropertyListValue* value = info.find(key);
    if (value == nullptr || value->string() == nullptr || value->string()->empty()) {
      throw appError(path, std::string("Info.plist has no ") + key);
    }
    return *value->string();
  };
  InstalledApp app{.path = path,
                   .bundleIdentifier = text("CFBundleIdentifier"),
                   .build = text("CFBundleVersion")};
  if (!TamblorUpdater::formats::isBuildNumber(app.build)) {
    throw appError(path, "its CFBundleVersion \"" + app.build + "\" is not dot-separated numbers");
  }
  return app;
}

std::string signingTeam(const InstalledApp& app, const std::string& trustFile) {
  platform::CodeSigner signer;
  try {
    signer = platform::signerOf(app.path, trustFile);
  } catch (const PlatformError& failure) {
    throw appError(app.path, std::string("its code signature: ") + failure.what());
  }
  // A signer without a team identifier is refused here, so callers always get a non-empty
  // optional's value.
  if (!signer.teamIdentifier) {
    throw appError(app.path, "its code signature names no team that " + trustFile + " trusts");
  }
  return *signer.teamIdentifier;
}

int rolloutBucket(const InstalledApp& app) {
  platform::Sha256 hash;
  hash.update("tamblor rollout");
  for (const std::string& part : {platform::machineIdentifier(), app.bundleIdentifier, app.path}) {
    // A NUL byte goes before each part so that parts cannot run together: ("ab", "c") and ("a",
    // "bc") hash differently.
    hash.update(std::string_view("\0", 1));
    hash.update(part);
  }
  const platform::Sha256Digest digest = hash.finish();
  std::uint64_t value = 0;
  // The first 8 digest bytes are read big-endian into a 64-bit value, and the remainder after
  // dividing by 100 gives 0 to 99; e.g. a value ending in 1234 gives bucket 34.
  for (std::size_t i = 0; i < 8; ++i) value = value << 8 | digest[i];
  return static_cast<int>(value % 100);
}

}  // namespace tamblor::internal
