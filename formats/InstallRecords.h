#pragma once

#include <optional>
#include <string>

// The plan the application writes for the updater, and the status the updater writes
// back: one definition for the updater and the client library.
namespace TamblorUpdater {

struct InstallPlan {
  std::string dmgPath;
  std::string targetAppPath;
  std::string expectedBundleIdentifier;
  std::string expectedTeamIdentifier;
  std::string expectedVersion;
  std::string expectedBuild;
  std::string expectedSHA256;
  std::string statusPath;
  // Seconds the relaunched application has to confirm its start before the update is
  // rolled back; none: the launch alone counts as success.
  std::optional<double> confirmationTimeout;
  // Seconds to wait for the application to quit; none: 60.
  std::optional<double> parentExitTimeout;
  // false: the user quit on purpose, and the application is not started again; none:
  // relaunched.
  std::optional<bool> relaunch;
  // The format version the plan file declares; a written plan declares at least the
  // version its members need.
  int formatVersion = 1;
  // The downloaded delta (platform/linux/DeltaFormat.h) the update is made from, in place
  // of the image at dmgPath; expectedSHA256 is then the delta's. None: the image.
  std::optional<std::string> deltaPath;
};

struct InstallStatus {
  bool succeeded = false;
  std::string message;
  std::string version;
  // The outcome's name for programs (formats/UpdateOutcome.h); empty in a status of an
  // updater that wrote none, and then not written.
  std::string outcome;
};

}  // namespace TamblorUpdater
