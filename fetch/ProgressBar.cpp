/*
 * Draws a download's progress on one line. The constructor decides once whether the descriptor is
 * a terminal. show redraws the line in place, after a carriage return, whenever the tenths of a
 * percent change. The destructor ends the line only if something was drawn.
 */
#include "fetch/ProgressBar.h"

#include <unistd.h>

#include <cstdio>

#include "platform/PlatformError.h"

namespace TamblorUpdater::fetch {

namespace {

constexpr int kWidth = 30;

void writeQuietly(int fd, const std::string& text) {
  // Progress is a courtesy: a terminal that went away stops nothing.
  [[maybe_unused]] const ssize_t written = ::write(fd, text.data(), text.size());
}

std::string megabytes(unsigned long long bytes) {
  char text[32];
  // For example, 1234567 bytes prints as "1.2".
  std::snprintf(text, sizeof text, "%.1f", static_cast<double>(bytes) / 1e6);
  return text;
}

}  // namespace

ProgressBar::ProgressBar(int fd, std::string label)
    : fd_(fd), terminal_(::isatty(fd) == 1), label_(oneLine(label)) {}

ProgressBar::~ProgressBar() {
  // shownPermille_ stays -1 until the first draw, so a bar that never drew writes no line break.
  if (terminal_ && shownPermille_ >= 0) writeQuietly(fd_, "\n");
}

void ProgressBar::show(unsigned long long received, unsigned long long total) {
  if (!terminal_ || total == 0) return;
  // Counts tenths of a percent: 250000 of 1000000 gives 250.
  const int permille = static_cast<int>(received * 1000 / total);
  // Redrawn only when it changes, not for every piece that arrives.
  if (permille == shownPermille_) return;
  shownPermille_ = permille;
  // For 250 tenths, 250*30/1000 fills 7 of the 30 cells, and the line shows 25%.
  const int filled = permille * kWidth / 1000;
  std::string line = "\r" + label_ + " [" + std::string(static_cast<std::size_t>(filled), '#') +
                     std::string(static_cast<std::size_t>(kWidth - filled), ' ') + "] " +
                     std::to_string(permille / 10) + "% " + megabytes(received) + "/" +
                     megabytes(total) + " MB";
  writeQuietly(fd_, line);
}

}  // namespace TamblorUpdater::fetch
