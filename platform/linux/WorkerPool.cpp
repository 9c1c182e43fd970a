#include "platform/linux/WorkerPool.h"

#include <sched.h>

#include <algorithm>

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
  } catch (...) {
    // Those started so far must end before the members they use go away.
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    taskAvailable_.notify_all();
    for (std::thread& worker : workers_) worker.join();
    throw;
  }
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
    spaceAvailable_.wait(
        lock, [this] { return queue_.size() < kQueueLength || failureIndex_ != UINT64_MAX; });
    if (failureIndex_ != UINT64_MAX) return;
    queue_.push_back({submitted_++, std::move(task)});
  }
  taskAvailable_.notify_one();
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
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [this] { return queue_.empty() && running_ == 0; });
  if (failure_) std::rethrow_exception(failure_);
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
    spaceAvailable_.notify_one();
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
