#include "TamblorUpdater/Driver.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <vector>

#include "TamblorUpdater/DiskImages.h"
#include "TamblorUpdater/FileManager.h"
#include "TamblorUpdater/InstallerError.h"
#include "TamblorUpdater/Installation.h"
#include "TamblorUpdater/Plan.h"
#include "platform/PlatformError.h"

namespace TamblorUpdater {

namespace {

constexpr std::string_view kReportPrefix = "TamblorUpdater: ";
constexpr std::int32_t kLowestParentPID = 2;

// The value right after the first occurrence of the option.
std::optional<std::string> optionValue(std::span<const std::string> arguments,
                                       std::string_view option) {
  const auto found = std::find(arguments.begin(), arguments.end(), option);
  if (found == arguments.end() || std::next(found) == arguments.end()) return std::nullopt;
  return *std::next(found);
}

// An optional single sign, then one or more ASCII digits, within the signed 32-bit range.
std::optional<std::int32_t> parseSigned32(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  const std::int64_t limit = negative ? std::int64_t{1} << 31 : (std::int64_t{1} << 31) - 1;
  std::int64_t magnitude = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    magnitude = magnitude * 10 + (c - '0');
    if (magnitude > limit) return std::nullopt;
  }
  return static_cast<std::int32_t>(negative ? -magnitude : magnitude);
}

void removeQuietly(const std::filesystem::path& path) noexcept {
  try {
    removeItem(path);
  } catch (...) {
    // Leftovers after a successful update are harmless.
  }
}

std::string successMessage(const InstallPlan& plan) {
  return "Tamblor was updated successfully to version " + plan.expectedVersion + " (build " +
         plan.expectedBuild + ").";
}

// Everything after the plan is loaded, up to the exit with status 0.
[[noreturn]] void runUpdate(const InstallPlan& plan, const Arguments& arguments) {
  waitForProcessToExit(arguments.parentPID);
  const std::filesystem::path backup = install(plan);
  writeStatus({.succeeded = true, .message = successMessage(plan), .version = plan.expectedVersion},
              plan.statusPath);

  const std::filesystem::path target(plan.targetAppPath);
  try {
    launchApplication(target);
  } catch (...) {
    // A failing rollback replaces the launch failure.
    rollback(target, backup);
    throw;
  }

  removeQuietly(backup);
  removeQuietly(plan.dmgPath);
  removeQuietly(arguments.planURL);
  std::exit(EXIT_SUCCESS);
}

// Brings the application back after any failure once the plan is known.
void runFailureSteps(const InstallPlan& plan, const std::string& description) noexcept {
  writeStatus({.succeeded = false,
               .message = "Tamblor update failed: " + description,
               .version = plan.expectedVersion},
              plan.statusPath);
  try {
    launchApplication(std::filesystem::path(plan.targetAppPath));
  } catch (...) {
    // Nothing more can be done; the failure being reported stands.
  }
}

std::string describe(const std::exception& failure) {
  if (const auto* installerError = dynamic_cast<const InstallerError*>(&failure)) {
    return installerError->errorDescription();
  }
  return oneLine(failure.what());
}

// One line on standard error, written unbuffered in one piece.
void writeReport(const std::string& description) noexcept {
  std::string line;
  line.reserve(kReportPrefix.size() + description.size() + 1);
  line.append(kReportPrefix).append(description).push_back('\n');
  std::string_view remaining = line;
  while (!remaining.empty()) {
    const ssize_t written = ::write(STDERR_FILENO, remaining.data(), remaining.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    remaining.remove_prefix(static_cast<size_t>(written));
  }
}

}  // namespace

Arguments parseArguments(std::span<const std::string> arguments) {
  const auto planPath = optionValue(arguments, "--plan");
  if (!planPath) throw InstallerError::invalidArguments();
  const auto pidText = optionValue(arguments, "--parent-pid");
  if (!pidText) throw InstallerError::invalidArguments();
  const auto pid = parseSigned32(*pidText);
  if (!pid || *pid < kLowestParentPID) throw InstallerError::invalidArguments();
  return Arguments{.planURL = std::filesystem::path(*planPath), .parentPID = *pid};
}

void main(int argc, char** argv) {
  std::optional<InstallPlan> plan;
  std::string description;
  try {
    const std::vector<std::string> commandLine(argv, argv + argc);
    const Arguments arguments = parseArguments(commandLine);
    plan = decodeInstallPlan(readWholeFile(arguments.planURL, kPlanSizeLimit), arguments.planURL);
    runUpdate(*plan, arguments);
  } catch (const std::exception& failure) {
    description = describe(failure);
  } catch (...) {
    description = "An unexpected failure ended the update.";
  }
  if (plan) runFailureSteps(*plan, description);
  writeReport(description);
  std::exit(EXIT_FAILURE);
}

}  // namespace TamblorUpdater
