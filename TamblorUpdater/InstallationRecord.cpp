#include "TamblorUpdater/InstallationRecord.h"

#include <algorithm>
#include <cstddef>
#include <optional>

#include "platform/PlatformError.h"

namespace TamblorUpdater {

namespace {

// Far beyond what years of failed runs leave; a larger file is read up to here.
constexpr std::size_t kRecordSizeLimit = std::size_t{1} << 20;
constexpr std::size_t kValueSizeLimit = 4096;

struct Entry {
  std::string_view kind;
  std::string_view value;
};

// A line without its line feed; none unless it is "KIND VALUE" with a non-empty kind
// and value.
std::optional<Entry> parseEntry(std::string_view line) {
  const std::size_t space = line.find(' ');
  if (space == 0 || space == std::string_view::npos || space + 1 == line.size()) {
    return std::nullopt;
  }
  if (line.find('\0') != std::string_view::npos) return std::nullopt;
  return Entry{line.substr(0, space), line.substr(space + 1)};
}

// Every whole line (a last one without its line feed was torn by a stop mid-write).
template <typename Visit>
void forEachLine(std::string_view text, Visit&& visit) {
  for (std::size_t end; (end = text.find('\n')) != std::string_view::npos;) {
    visit(text.substr(0, end));
    text.remove_prefix(end + 1);
  }
}

bool isWellFormed(std::string_view text) {
  return !text.empty() && text.size() <= kValueSizeLimit &&
         text.find_first_of(std::string_view(" \n\0", 3)) == std::string_view::npos;
}

}  // namespace

void InstallationRecord::add(std::string_view kind, std::string_view value) {
  if (!isWellFormed(kind) || value.empty() || value.size() > kValueSizeLimit ||
      value.find_first_of(std::string_view("\n\0", 2)) != std::string_view::npos) {
    throw PlatformError("record", file_->path(), "not an entry: " + oneLine(value));
  }
  file_->append(std::string(kind) + " " + std::string(value) + "\n");
}

std::vector<std::string> InstallationRecord::values(std::string_view kind) const {
  const std::string text = file_->read(kRecordSizeLimit);
  std::vector<std::string> found;
  forEachLine(text, [&](std::string_view line) {
    const auto entry = parseEntry(line);
    if (!entry || entry->kind != kind) return;
    if (std::find(found.begin(), found.end(), entry->value) == found.end()) {
      found.emplace_back(entry->value);
    }
  });
  return found;
}

void InstallationRecord::forget(std::string_view kind, const std::vector<std::string>& values) {
  const std::string text = file_->read(kRecordSizeLimit);
  std::string kept;
  forEachLine(text, [&](std::string_view line) {
    const auto entry = parseEntry(line);
    if (!entry) return;
    if (entry->kind == kind &&
        std::find(values.begin(), values.end(), entry->value) != values.end()) {
      return;
    }
    kept.append(line).push_back('\n');
  });
  if (kept != text) file_->replace(kept);
}

}  // namespace TamblorUpdater
