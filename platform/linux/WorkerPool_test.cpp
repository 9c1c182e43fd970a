#include "platform/linux/WorkerPool.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace TamblorUpdater::platform {
namespace {

// A failure type of the tests' own, to show the exception reaches the caller as it was.
struct TaskFailure {
  std::string which;
};

std::string failureOf(WorkerPool& pool) {
  try {
    pool.wait();
  } catch (const TaskFailure& failure) {
    return failure.which;
  }
  return "none";
}

// Confines the calling thread (and the pools it starts) to the first `count` of its
// processors; restores the mask afterwards.
class Affinity {
 public:
  explicit Affinity(int count) {
    ::sched_getaffinity(0, sizeof before_, &before_);
    cpu_set_t fewer;
    CPU_ZERO(&fewer);
    for (int cpu = 0, kept = 0; cpu < CPU_SETSIZE && kept < count; ++cpu) {
      if (CPU_ISSET(cpu, &before_)) {
        CPU_SET(cpu, &fewer);
        ++kept;
      }
    }
    ::sched_setaffinity(0, sizeof fewer, &fewer);
  }
  ~Affinity() { ::sched_setaffinity(0, sizeof before_, &before_); }
  Affinity(const Affinity&) = delete;
  Affinity& operator=(const Affinity&) = delete;

 private:
  cpu_set_t before_{};
};

TEST(WorkerPool, RunsEveryTaskOnItsOwnThreads) {
  WorkerPool pool(4);
  std::mutex mutex;
  std::set<std::thread::id> threads;
  std::atomic<int> ran = 0;
  for (int i = 0; i < 1000; ++i) {
    pool.submit([&] {
      ++ran;
      const std::lock_guard lock(mutex);
      threads.insert(std::this_thread::get_id());
    });
  }
  pool.wait();
  EXPECT_EQ(ran, 1000);
  EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
  EXPECT_LE(threads.size(), pool.threads());

  // Usable again after a wait that found no failure.
  pool.submit([&] { ++ran; });
  pool.wait();
  EXPECT_EQ(ran, 1001);
}

TEST(WorkerPool, TakesItsThreadCountFromTheProcessorsItMayUse) {
  if (usableProcessors() < 2) GTEST_SKIP() << "needs two usable processors";
  {
    const Affinity two(2);
    EXPECT_EQ(usableProcessors(), 2u);
    EXPECT_EQ(WorkerPool(16).threads(), 2u);
    EXPECT_EQ(WorkerPool(1).threads(), 1u);
  }
  {
    const Affinity one(1);
    EXPECT_EQ(WorkerPool(16).threads(), 1u);
  }
  EXPECT_EQ(WorkerPool(0).threads(), 1u);
}

// Task 1 fails first while task 0 is still running, and task 0 fails afterwards: the
// failure reported is task 0's, as a run one task after another would meet it. What was
// queued behind task 1 never starts, nor does what is submitted after its failure.
TEST(WorkerPool, ReportsTheEarliestSubmittedFailureAndStartsNothingAfterIt) {
  if (usableProcessors() < 2) GTEST_SKIP() << "needs two usable processors";
  WorkerPool pool(2);
  ASSERT_EQ(pool.threads(), 2u);
  std::promise<void> gate;
  std::shared_future<void> opened = gate.get_future().share();
  std::atomic<int> laterRan = 0;
  pool.submit([&] {
    while (!pool.failed()) std::this_thread::yield();
    throw TaskFailure{"task 0"};
  });
  pool.submit([opened] {
    opened.wait();
    throw TaskFailure{"task 1"};
  });
  for (int i = 0; i < 10; ++i) pool.submit([&] { ++laterRan; });
  gate.set_value();
  while (!pool.failed()) std::this_thread::yield();
  pool.submit([&] { ++laterRan; });
  EXPECT_EQ(failureOf(pool), "task 0");
  EXPECT_EQ(laterRan, 0);
  // The failure stays: nothing more is taken.
  pool.submit([&] { ++laterRan; });
  EXPECT_EQ(failureOf(pool), "task 0");
  EXPECT_EQ(laterRan, 0);
}

// forEach hands out indices in order: index 70 fails first while index 30 still runs,
// then 30 fails; 30 is reported and nothing above 70 starts after its failure.
TEST(WorkerPool, ForEachReportsTheLowestFailingIndex) {
  if (usableProcessors() < 2) GTEST_SKIP() << "needs two usable processors";
  WorkerPool pool(2);
  ASSERT_EQ(pool.threads(), 2u);
  std::atomic<bool> seventyFailed = false;
  std::atomic<std::size_t> highest = 0;
  std::atomic<int> ran = 0;
  try {
    pool.forEach(1000, [&](std::size_t index) {
      ++ran;
      std::size_t seen = highest;
      while (seen < index && !highest.compare_exchange_weak(seen, index)) {
      }
      if (index == 30) {
        while (!seventyFailed) std::this_thread::yield();
        throw TaskFailure{"30"};
      }
      if (index == 70) {
        seventyFailed = true;
        throw TaskFailure{"70"};
      }
    });
    ADD_FAILURE() << "no failure";
  } catch (const TaskFailure& failure) {
    EXPECT_EQ(failure.which, "30");
  }
  EXPECT_EQ(highest, 70u);
  EXPECT_EQ(ran, 71);

  // Without a failure every index runs once.
  WorkerPool fresh(4);
  std::vector<std::atomic<int>> counts(5000);
  fresh.forEach(counts.size(), [&](std::size_t index) { ++counts[index]; });
  EXPECT_TRUE(std::all_of(counts.begin(), counts.end(), [](const auto& c) { return c == 1; }));
}

TEST(WorkerPool, ACallersFailureComesAfterTheTasksSubmittedBeforeIt) {
  for (const bool earlierTaskFails : {true, false}) {
    WorkerPool pool(2);
    std::promise<void> gate;
    std::shared_future<void> opened = gate.get_future().share();
    pool.submit([opened, earlierTaskFails] {
      opened.wait();
      if (earlierTaskFails) throw TaskFailure{"task"};
    });
    pool.fail(std::make_exception_ptr(TaskFailure{"caller"}));
    EXPECT_TRUE(pool.failed());
    bool laterRan = false;
    pool.submit([&] { laterRan = true; });
    gate.set_value();
    EXPECT_EQ(failureOf(pool), earlierTaskFails ? "task" : "caller");
    EXPECT_FALSE(laterRan);
  }
}

TEST(WorkerPool, CarriesAnyExceptionToTheCaller) {
  WorkerPool pool(2);
  pool.submit([] { throw std::out_of_range("index 7"); });
  try {
    pool.wait();
    ADD_FAILURE() << "no failure";
  } catch (const std::out_of_range& error) {
    EXPECT_STREQ(error.what(), "index 7");
  }
}

// With the one thread busy, kQueueLength tasks wait and the next submission waits for
// room, here on a second pool's thread.
TEST(WorkerPool, SubmitWaitsWhileTheQueueIsFull) {
  WorkerPool pool(1);
  std::promise<void> gate;
  std::shared_future<void> opened = gate.get_future().share();
  std::promise<void> started;
  pool.submit([opened, &started] {
    started.set_value();
    opened.wait();
  });
  started.get_future().wait();
  std::atomic<std::size_t> queued = 0;
  std::atomic<int> ran = 0;
  WorkerPool submitter(1);
  submitter.submit([&] {
    for (std::size_t i = 0; i <= WorkerPool::kQueueLength; ++i) {
      pool.submit([&] { ++ran; });
      ++queued;
    }
  });
  while (queued < WorkerPool::kQueueLength) std::this_thread::yield();
  // Not a time bound: the last submission cannot get in however long this waits.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(queued, WorkerPool::kQueueLength);
  gate.set_value();
  submitter.wait();
  pool.wait();
  EXPECT_EQ(queued, WorkerPool::kQueueLength + 1);
  EXPECT_EQ(ran, static_cast<int>(WorkerPool::kQueueLength) + 1);
}

}  // namespace
}  // namespace TamblorUpdater::platform
