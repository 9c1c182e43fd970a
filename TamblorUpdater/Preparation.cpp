#include "TamblorUpdater/Preparation.h"

#include <string>
#include <utility>

#include "formats/BundleLayout.h"
#include "platform/FileManager.h"

namespace TamblorUpdater {

std::filesystem::path readySignalPath(std::string_view statusPath) {
  return formats::preparedPathFor(statusPath);
}

ReadySignal::ReadySignal(const InstallPlan& plan, platform::UserFiles& as)
    : path_(readySignalPath(plan.statusPath)), as_(as) {
  try {
    // Only beside a status file: a status path that names a folder takes no status.
    const std::filesystem::path status(plan.statusPath);
    if (!status.has_filename() || status.filename() == "." || status.filename() == "..") return;
    // Where the status goes, made as writeStatus makes it.
    if (path_.has_parent_path()) {
      as_.createDirectory(path_.parent_path(), platform::Visibility::ownerOnly);
    }
    as_.writeFile(path_, plan.expectedVersion + "\n", platform::Visibility::ownerOnly);
    held_.emplace(as_.holdFile(path_));
  } catch (...) {
    // The application then offers nothing, and the update happens at its quit all the same.
  }
}

ReadySignal::~ReadySignal() {
  // Only what this run made and holds.
  if (!held_) return;
  held_.reset();
  try {
    as_.removeItem(path_);
  } catch (...) {
    // Its lock is gone with this process: the application sees it as stale.
  }
}

Preparation::Preparation(const InstallPlan& plan, platform::UserFiles& as, UpdateObserver* observer,
                         std::function<void()> onceLocked)
    : plan_(plan),
      as_(as),
      observer_(observer),
      onceLocked_(std::move(onceLocked)),
      thread_([this](std::stop_token stop) { prepareAll(std::move(stop)); }) {}

Preparation::~Preparation() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

void Preparation::prepareAll(std::stop_token stop) {
  try {
    InstallationLock& lock =
        lock_.emplace(lockInstallation(plan_, checksumOfImage(plan_, as_), stop));
    locked_.store(true, std::memory_order_release);
    if (onceLocked_) onceLocked_();
    if (carriedOutEarlier(plan_, lock, as_)) return;
    staged_.emplace(prepareWhileAppRuns(plan_, lock, as_, observer_, stop));
    ready_ = std::make_unique<ReadySignal>(plan_, as_);
  } catch (...) {
    failure_ = std::current_exception();
  }
}

bool Preparation::anotherUpdateWaits() const {
  return locked_.load(std::memory_order_acquire) && lock_ &&
         TamblorUpdater::anotherUpdateWaits(*lock_, plan_);
}

PreparedUpdate Preparation::take() {
  thread_.join();
  // What was made goes before the failure is reported, as when the transaction fails.
  if (failure_) {
    ready_.reset();
    staged_.reset();
    lock_.reset();
    std::rethrow_exception(failure_);
  }
  return PreparedUpdate{
      .lock = std::move(lock_), .staged = std::move(staged_), .ready = std::move(ready_)};
}

}  // namespace TamblorUpdater
