#pragma once

#include <utility>

namespace TamblorUpdater {

// Runs a clean-up when the scope ends, however it ends. The clean-up must not throw:
// it runs while a failure may be on its way out, and never replaces it.
template <typename CleanUp>
class ScopeGuard {
 public:
  explicit ScopeGuard(CleanUp cleanUp) : cleanUp_(std::move(cleanUp)) {}
  ~ScopeGuard() { cleanUp_(); }
  ScopeGuard(const ScopeGuard&) = delete;
  ScopeGuard& operator=(const ScopeGuard&) = delete;

 private:
  CleanUp cleanUp_;
};

}  // namespace TamblorUpdater
