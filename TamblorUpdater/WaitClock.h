#pragma once

#include <chrono>

#include "platform/System.h"

namespace TamblorUpdater {

// The time a wait reads and spends. The program's own is the monotonic clock and real
// sleeps, so that a change of the wall clock neither stretches nor cuts a wait; tests give
// one in virtual time.
class WaitClock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  using duration = std::chrono::steady_clock::duration;

  virtual ~WaitClock() = default;
  virtual time_point now() = 0;
  virtual void sleepFor(duration interval) = 0;
};

class MonotonicClock final : public WaitClock {
 public:
  time_point now() override { return std::chrono::steady_clock::now(); }
  void sleepFor(duration interval) override { platform::sleepFor(interval); }
};

}  // namespace TamblorUpdater
