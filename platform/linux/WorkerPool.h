#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

// A few threads for independent file operations: removals and copies handed out by a
// thread walking a tree, hashes of a list of files.
namespace TamblorUpdater::platform {

// The processors this process may run on: fewer than the machine has under an affinity
// mask or a container's CPU set. At least 1.
unsigned usableProcessors();

// Runs tasks on min(usableProcessors(), maxThreads) threads, at least one, started by the
// constructor (so they act as the user the constructing thread acts as, see
// ActingUser.h). At most kQueueLength tasks wait at once; submit blocks beyond that
// until a quarter of them have started.
//
// Failures: a task fails by throwing. The failure reported is that of the earliest
// submitted task that failed, as a run of the tasks one after another in submission order
// would meet it: once a task has failed, no task submitted after it starts (submit drops
// new ones), while those submitted before it still run. The exception itself, whatever
// its type, is what wait() throws.
class WorkerPool {
 public:
  static constexpr std::size_t kQueueLength = 64;
  static constexpr std::size_t kRefillLength = kQueueLength * 3 / 4;

  // Raises PlatformError::outOfResources when the threads cannot be started.
  explicit WorkerPool(unsigned maxThreads);
  // Drops the tasks not yet started and waits for the running ones.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues a task, waiting while the queue is full. Does nothing once a task has failed.
  void submit(std::function<void()> task);

  // Runs task(i) for every i below `count` on the calling thread and all but one of
  // the pool's threads, each taking the next index once it is free, and waits for them:
  // for work that is all known at the start, with no queue and no submitter to wake.
  // The failure rule is submit's, by index: once task(i) has failed no higher index
  // starts, while every lower one has started already and runs to its end; the lowest
  // index that failed is the failure thrown. Also throws a failure the pool held before.
  void forEach(std::size_t count, const std::function<void(std::size_t)>& task);

  // Records a failure met by the submitting thread itself, ordered as a task submitted
  // now would be: tasks submitted before it still run, and their failures come first.
  void fail(std::exception_ptr failure);

  // True once a task (or fail()) has failed: the submitter can stop its walk.
  bool failed() const;

  // Waits until every task submitted so far has finished or been dropped, then throws
  // the failure, if any. The pool can take more tasks afterwards unless one failed.
  void wait();

  unsigned threads() const { return static_cast<unsigned>(workers_.size()); }

 private:
  struct Task {
    std::uint64_t index;
    std::function<void()> run;
  };

  void work();
  void stopStartedWorkers() noexcept;
  void waitIdle();
  void recordFailure(std::uint64_t index, std::exception_ptr failure);

  mutable std::mutex mutex_;
  std::condition_variable taskAvailable_;
  std::condition_variable spaceAvailable_;
  std::condition_variable idle_;
  std::deque<Task> queue_;
  std::uint64_t submitted_ = 0;
  std::size_t running_ = 0;
  bool closed_ = false;
  // The index of the failed task and its exception; failureIndex_ is UINT64_MAX while
  // nothing has failed.
  std::uint64_t failureIndex_ = UINT64_MAX;
  std::exception_ptr failure_;
  std::vector<std::thread> workers_;
};

}  // namespace TamblorUpdater::platform
