#pragma once

#include <atomic>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>

#include "TamblorUpdater/Installation.h"
#include "TamblorUpdater/Plan.h"
#include "TamblorUpdater/UpdateObserver.h"
#include "platform/HeldFile.h"
#include "platform/Process.h"
#include "platform/UserFiles.h"

// The update prepared while the application still runs, so that only the swap is left
// for when it quits.
namespace TamblorUpdater {

// "<statusPath>.prepared": the application may offer to restart into the update.
std::filesystem::path readySignalPath(std::string_view statusPath);

// The ready signal, made atomically as the plan's user and held open with a shared
// lock, so that a signal left by a killed run is known for stale (its lock is gone).
// Removed, as that user, when the object goes away. Failures are dropped: the signal
// only decides what the application offers.
class ReadySignal {
 public:
  ReadySignal(const InstallPlan& plan, platform::UserFiles& as);
  ~ReadySignal();
  ReadySignal(const ReadySignal&) = delete;
  ReadySignal& operator=(const ReadySignal&) = delete;

 private:
  std::filesystem::path path_;
  platform::UserFiles& as_;
  std::optional<platform::HeldFile> held_;
};

// What a preparation leaves the run until it ends: the installation held, so that no other
// update works on it meanwhile; the staged update (none when an earlier run carried the
// same plan out); and the ready signal (none for an update prepared after the quit).
struct PreparedUpdate {
  std::optional<InstallationLock> lock;
  std::optional<StagedUpdate> staged;
  std::unique_ptr<ReadySignal> ready;
};

// Locks the installation, prepares the update and raises the ready signal on a thread
// of its own, from construction on. `onceLocked`, when given, runs on that thread as soon
// as the installation is held, before anything is prepared; what it raises fails the
// preparation.
class Preparation {
 public:
  Preparation(const InstallPlan& plan, platform::UserFiles& as, UpdateObserver* observer,
              std::function<void()> onceLocked = {});
  // Unless taken, what was prepared goes: the preparation is stopped at its next phase
  // and waited for, and its staging copy, image, signal and lock released.
  ~Preparation();
  Preparation(const Preparation&) = delete;
  Preparation& operator=(const Preparation&) = delete;

  // True once the preparation holds the installation and another update waits for it.
  bool anotherUpdateWaits() const;

  // Waits for the preparation to end and hands over what it made, or raises the failure
  // it found.
  PreparedUpdate take();

 private:
  void prepareAll(std::stop_token stop);

  const InstallPlan& plan_;
  platform::UserFiles& as_;
  UpdateObserver* observer_;
  std::function<void()> onceLocked_;
  std::optional<InstallationLock> lock_;
  std::atomic<bool> locked_ = false;
  std::optional<StagedUpdate> staged_;
  std::unique_ptr<ReadySignal> ready_;
  std::exception_ptr failure_;
  // Last: started once everything it uses exists, stopped and joined first.
  std::jthread thread_;
};

}  // namespace TamblorUpdater
