// The command line, split into arguments at NUL bytes. Every list either parses or
// raises InstallerError::invalidArguments, and what parses agrees with a plain reading of
// the grammar: the value after the first "--plan" and the first "--parent-pid", the PID
// an optionally signed decimal from 2 to 2^31 - 1.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "TamblorUpdater/Driver.h"
#include "TamblorUpdater/InstallerError.h"

namespace {

// Returns the argument right after the first exact match of the option, and none when the option
// is absent or is the last argument; later matches are ignored, so {"--plan","a","--plan","b"}
// gives "a".
std::optional<std::string> valueAfterFirst(const std::vector<std::string>& arguments,
                                           std::string_view option) {
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    if (arguments[i] == option) {
      if (i + 1 == arguments.size()) return std::nullopt;
      return arguments[i + 1];
    }
  }
  return std::nullopt;
}

// Reads the PID as the grammar describes it. The sign is optional, only digits may follow, and
// leading zeros are stripped, so "+0007" gives 7. Values below 2 or above INT32_MAX give none, so
// "1" and "-5" are refused.
std::optional<std::int32_t> expectedPid(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  for (const char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  while (text.size() > 1 && text.front() == '0') text.remove_prefix(1);
  // With at most ten significant digits, the value stays far below the int64 limit, so the stoll
  // call cannot go out of range.
  if (text.size() > 10) return std::nullopt;
  const std::int64_t magnitude = std::stoll(std::string(text));
  const std::int64_t value = negative ? -magnitude : magnitude;
  if (value < 2 || value > INT32_MAX) return std::nullopt;
  return static_cast<std::int32_t>(value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> arguments;
  std::size_t start = 0;
  // The `<=` keeps the piece after the last NUL. Empty input gives one empty argument, and "a\0"
  // gives "a" and "".
  while (start <= bytes.size()) {
    std::size_t end = bytes.find('\0', start);
    if (end == std::string_view::npos) end = bytes.size();
    arguments.emplace_back(bytes.substr(start, end - start));
    start = end + 1;
  }

  const std::optional<std::string> plan = valueAfterFirst(arguments, "--plan");
  const std::optional<std::string> pidText = valueAfterFirst(arguments, "--parent-pid");
  const std::optional<std::int32_t> pid = pidText ? expectedPid(*pidText) : std::nullopt;
  try {
    const TamblorUpdater::Arguments parsed = TamblorUpdater::parseArguments(arguments);
    // A parse must match both reference values exactly.
    if (!plan || !pid || parsed.planPath.native() != *plan || parsed.parentPID != *pid)
      std::abort();
  } catch (const TamblorUpdater::InstallerError& error) {
    if (error.errorCase() != TamblorUpdater::InstallerError::Case::invalidArguments) std::abort();
    // A refusal is allowed only when the reference reading also lacks a plan or a valid PID.
    if (plan && pid) std::abort();
  }
  return 0;
}
