#pragma once

#include <string>

namespace TamblorUpdater::fetch {

// A download's progress drawn on one terminal line, redrawn in place and ended with a
// line break when the object goes away; nothing at all when the descriptor is not a
// terminal. The label is shown as oneLine makes it (platform/PlatformError.h).
class ProgressBar {
 public:
  ProgressBar(int fd, std::string label);
  ~ProgressBar();
  ProgressBar(const ProgressBar&) = delete;
  ProgressBar& operator=(const ProgressBar&) = delete;

  void show(unsigned long long received, unsigned long long total);

 private:
  int fd_;
  bool terminal_;
  std::string label_;
  int shownPermille_ = -1;
};

}  // namespace TamblorUpdater::fetch
