#pragma once

#include <cstddef>
#include <functional>
#include <vector>

#include "TamblorUpdater/WaitClock.h"

namespace TamblorUpdater::testing {

// Virtual time: a sleep moves the clock on at once. The test may act during a sleep, the
// way the world goes on while the updater sleeps.
class VirtualClock final : public WaitClock {
 public:
  time_point now() override { return now_; }
  void sleepFor(duration interval) override {
    sleeps.push_back(interval);
    now_ += interval + lateness;
    if (duringSleep) duringSleep(sleeps.size());
  }
  duration elapsed() const { return now_ - time_point{}; }

  std::vector<duration> sleeps;
  // Called with the number of the sleep, from 1.
  std::function<void(std::size_t)> duringSleep;
  // Extra time each sleep takes, as when the machine is suspended meanwhile.
  duration lateness{};

 private:
  time_point now_{};
};

}  // namespace TamblorUpdater::testing
