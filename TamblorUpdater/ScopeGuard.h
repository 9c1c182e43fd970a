#pragma once

#include <utility>

namespace TamblorUpdater {

// Runs a clean-up when the scope ends, however it ends, unless it was cancelled. The
// clean-up must not throw: it runs while a failure may be on its way out, and never
// replaces it.
template <typename CleanUp>
class ScopeGuard {
 public:
  explicit ScopeGuard(CleanUp cleanUp) : cleanUp_(std::move(cleanUp)) {}
  ~ScopeGuard() {
    if (active_) cleanUp_();
  }
  ScopeGuard(const ScopeGuard&) = delete;
  ScopeGuard& operator=(const ScopeGuard&) = delete;

  // The clean-up is no longer due: what it would undo is to stay.
  void cancel() noexcept { active_ = false; }

 private:
  CleanUp cleanUp_;
  bool active_ = true;
};

// Runs a clean-up whose failure must never replace the outcome being reported: any failure
// it raises is dropped.
template <typename Action>
void ignoringFailure(Action&& action) noexcept {
  try {
    action();
  } catch (...) {
    // Dropped: what stays behind is harmless or another run's to clear.
  }
}

}  // namespace TamblorUpdater
