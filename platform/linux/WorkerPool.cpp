#include "platform/linux/WorkerPool.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <system_error>

#include "platform/PlatformError.h"

namespace TamblorUpdater::platform {

unsigned usableProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
    return static_cast<unsigned>(CPU_COUNT(&set));
  return 1;
}

WorkerPool::WorkerPool(unsigned maxThreads) {
  const unsigned count = std::clamp(usableProcessors(), 1u, std::max(maxThreads, 1u));
  workers_.reserve(count);
  try {
    for (unsigned i = 0; i < count; ++i) workers_.emplace_back([this] { work(); });
  } catch (const std::system_error& failure) {
    stopStartedWorkers();
    // EAGAIN: the user's limit on processes, which counts threads.
    throw PlatformError::outOfResources("start a worker thread: no more threads may be started (" +
                                        failure.code().message() + ")");
  } catch (...) {
    stopStartedWorkers();
    throw;
  }
}

void WorkerPool::stopStartedWorkers() noexcept {
  // Those started so far must end before the members they use go away.
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  taskAvailable_.notify_all();
  for (std::thread& worker : workers_) worker.join();
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    queue_.clear();
  }
  taskAvailable_.notify_all();
  spaceAvailable_.notify_all();
  for (std::thread& worker : workers_) worker.join();
}

void WorkerPool::submit(std::function<void()> task) {
  {
    std::unique_lock lock(mutex_);
    // A full queue drains by a quarter before the submitter is woken, rather than once a
    // task: the rest keeps the threads busy until it is back.
    if (queue_.size() >= kQueueLength) {
      spaceAvailable_.wait(
          lock, [this] { return queue_.size() <= kRefillLength || failureIndex_ != UINT64_MAX; });
    }
    if (failureIndex_ != UINT64_MAX) return;
    queue_.push_back({submitted_++, std::move(task)});
  }
  taskAvailable_.notify_one();
}

void WorkerPool::forEach(std::size_t count, const std::function<void(std::size_t)>& task) {
  std::atomic<std::size_t> next = 0;
  std::atomic<bool> stop = false;
  std::mutex failureMutex;
  std::size_t failedIndex = SIZE_MAX;
  std::exception_ptr failure;
  const auto run = [&] {
    while (!stop.load(std::memory_order_relaxed)) {
      // Indices are taken in order: when one fails, every lower one is taken already.
      const std::size_t index = next.fetch_add(1, std::memory_order_relaxed);
      if (index >= count) return;
      try {
        task(index);
      } catch (...) {
        const std::lock_guard lock(failureMutex);
        if (index < failedIndex) {
          failedIndex = index;
          failure = std::current_exception();
        }
        stop = true;
      }
    }
  };
  // The calling thread takes its share too: it is running already, where a woken thread
  // may wait for a processor.
  const auto helpers =
      count == 0 ? 0u : static_cast<unsigned>(std::min<std::size_t>(threads(), count)) - 1;
  try {
    for (unsigned i = 0; i < helpers; ++i) submit(run);
  } catch (...) {
    // The helpers queued so far use this frame.
    stop = true;
    waitIdle();
    throw;
  }
  run();
  wait();
  if (failure) std::rethrow_exception(failure);
}

void WorkerPool::fail(std::exception_ptr failure) {
  std::lock_guard lock(mutex_);
  recordFailure(submitted_++, std::move(failure));
}

bool WorkerPool::failed() const {
  std::lock_guard lock(mutex_);
  return failureIndex_ != UINT64_MAX;
}

void WorkerPool::wait() {
  waitIdle();
  const std::lock_guard lock(mutex_);
  if (failure_) std::rethrow_exception(failure_);
}

void WorkerPool::waitIdle() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [this] { return queue_.empty() && running_ == 0; });
}

// Called with the mutex held.
void WorkerPool::recordFailure(std::uint64_t index, std::exception_ptr failure) {
  if (index >= failureIndex_) return;
  failureIndex_ = index;
  failure_ = std::move(failure);
  // Tasks queued after the failed one never start.
  std::erase_if(queue_, [index](const Task& task) { return task.index > index; });
  spaceAvailable_.notify_all();
  if (queue_.empty() && running_ == 0) idle_.notify_all();
}

void WorkerPool::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    taskAvailable_.wait(lock, [this] { return closed_ || !queue_.empty(); });
    if (queue_.empty()) return;
    Task task = std::move(queue_.front());
    queue_.pop_front();
    ++running_;
    if (queue_.size() == kRefillLength) spaceAvailable_.notify_all();
    lock.unlock();
    std::exception_ptr failure;
    try {
      task.run();
    } catch (...) {
      failure = std::current_exception();
    }
    // The task's captures go before the pool counts it done, so that a waiter may free
    // what they refer to.
    task.run = nullptr;
    lock.lock();
    if (failure) recordFailure(task.index, std::move(failure));
    --running_;
    if (queue_.empty() && running_ == 0) idle_.notify_all();
  }
}

}  // namespace TamblorUpdater::platform
