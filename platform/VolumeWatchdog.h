#pragma once

#include <chrono>
#include <filesystem>
#include <memory>

namespace TamblorUpdater::platform {

// Keeps a mounted volume that stops answering from holding its readers for ever. While it
// lives it asks the volume a question every second; when one stays unanswered for the
// deadline, it ends the daemon that serves the volume, so that every read waiting on the
// volume fails at once and the volume can be detached. A volume that no daemon serves (a
// kernel mount) is not watched. Raises PlatformError when it cannot start (out of
// threads).
class VolumeWatchdog {
 public:
  VolumeWatchdog(const std::filesystem::path& mountPoint, int imageDescriptor,
                 std::chrono::steady_clock::duration deadline);
  // Waits for a question still asked to be answered, or for the deadline.
  ~VolumeWatchdog();
  VolumeWatchdog(const VolumeWatchdog&) = delete;
  VolumeWatchdog& operator=(const VolumeWatchdog&) = delete;

  // Whether the volume stopped answering and its daemon was ended.
  bool tookDown() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace TamblorUpdater::platform
