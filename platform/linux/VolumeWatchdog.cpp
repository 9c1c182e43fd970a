/*
 * Watches a mounted disk-image volume for a hung daemon. One thread calls statfs on the mount
 * point about once a second and records when each call began. A second thread sends SIGKILL to
 * every daemon found at construction once a call has been pending for the deadline. Both threads
 * share State under its mutex and wake each other through one condition variable.
 */
#include "platform/VolumeWatchdog.h"

#include <signal.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/DiskImageVolumes.h"
#include "platform/PlatformError.h"
#include "platform/linux/FileDescriptor.h"

namespace TamblorUpdater::platform {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kQuestionInterval = std::chrono::seconds(1);

}  // namespace

struct VolumeWatchdog::State {
  std::filesystem::path mountPoint;
  Clock::duration deadline;
  // The daemons, held by process descriptors so that a recycled process id is never hit.
  std::vector<FileDescriptor> daemons;

  mutable std::mutex mutex;
  std::condition_variable changed;
  bool stopping = false;
  bool tookDown = false;
  std::optional<Clock::time_point> askedAt;  // while a question is unanswered

  std::thread asker;
  std::thread guard;

  // statfs goes to the daemon every time: no cache answers it.
  void ask() {
    std::unique_lock lock(mutex);
    // askedAt is set only while statfs runs unlocked, and that span is what the guard times.
    while (!stopping && !tookDown) {
      askedAt = Clock::now();
      changed.notify_all();
      lock.unlock();
      struct statfs unused {};
      ::statfs(mountPoint.c_str(), &unused);
      lock.lock();
      askedAt.reset();
      changed.notify_all();
      changed.wait_for(lock, kQuestionInterval, [this] { return stopping; });
    }
  }

  // Ends the daemons once a question has waited for the deadline; goes on while a
  // question waits, even once stopping.
  void watch() {
    std::unique_lock lock(mutex);
    for (;;) {
      if (askedAt && Clock::now() - *askedAt >= deadline) {
        for (const FileDescriptor& daemon : daemons) {
          ::syscall(SYS_pidfd_send_signal, daemon.get(), SIGKILL, nullptr, 0);
        }
        tookDown = true;
        return;
      }
      if (stopping && !askedAt) return;
      if (askedAt) {
        // Wakes at the deadline, or earlier when the asker clears askedAt, then rechecks.
        changed.wait_until(lock, *askedAt + deadline);
      } else {
        changed.wait(lock);
      }
    }
  }

  void stopAndJoin() noexcept {
    {
      const std::lock_guard lock(mutex);
      stopping = true;
    }
    changed.notify_all();
    // The guard goes first: it returns only once no question is pending or the daemons are killed,
    // so a hung statfs is ended before the asker is joined.
    if (guard.joinable()) guard.join();
    if (asker.joinable()) asker.join();
  }
};

VolumeWatchdog::VolumeWatchdog(const std::filesystem::path& mountPoint, int imageDescriptor,
                               Clock::duration deadline)
    : state_(std::make_unique<State>()) {
  state_->mountPoint = mountPoint;
  state_->deadline = deadline;
  for (const pid_t daemon : volumeDaemons(mountPoint, imageDescriptor)) {
    // A daemon that has already exited gives no valid descriptor and is skipped.
    FileDescriptor process(static_cast<int>(::syscall(SYS_pidfd_open, daemon, 0)));
    if (process.valid()) state_->daemons.push_back(std::move(process));
  }
  // With no daemon to kill, no thread starts.
  if (state_->daemons.empty()) return;
  try {
    // The threads hold a raw State pointer, so the destructor must join them before state_ is
    // freed.
    state_->asker = std::thread([state = state_.get()] { state->ask(); });
    state_->guard = std::thread([state = state_.get()] { state->watch(); });
  } catch (const std::system_error& failure) {
    // If the guard failed to start, the asker may already be running, so it is stopped here before
    // the error is raised.
    state_->stopAndJoin();
    throw PlatformError::outOfResources("watch " + mountPoint.string() +
                                        ": no more threads may be started (" +
                                        failure.code().message() + ")");
  }
}

VolumeWatchdog::~VolumeWatchdog() { state_->stopAndJoin(); }

bool VolumeWatchdog::tookDown() const {
  const std::lock_guard lock(state_->mutex);
  return state_->tookDown;
}

}  // namespace TamblorUpdater::platform
