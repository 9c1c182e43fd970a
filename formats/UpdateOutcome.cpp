/*
 * Maps each UpdateOutcome to the stable name the status carries and back, both by a linear scan of
 * one table, so the two directions cannot disagree.
 */
#include "formats/UpdateOutcome.h"

#include <array>
#include <utility>

namespace TamblorUpdater::formats {

namespace {

// One row per enumerator: the 18 rows match the 18 enumerators of UpdateOutcome, and a new
// enumerator needs a row here too.
constexpr std::array<std::pair<UpdateOutcome, std::string_view>, 18> kNames{{
    {UpdateOutcome::updated, "updated"},
    {UpdateOutcome::appStillRunning, "appStillRunning"},
    {UpdateOutcome::checksumMismatch, "checksumMismatch"},
    {UpdateOutcome::invalidDiskImage, "invalidDiskImage"},
    {UpdateOutcome::applicationNotFound, "applicationNotFound"},
    {UpdateOutcome::signatureRejected, "signatureRejected"},
    {UpdateOutcome::identityMismatch, "identityMismatch"},
    {UpdateOutcome::invalidApplication, "invalidApplication"},
    {UpdateOutcome::invalidArguments, "invalidArguments"},
    {UpdateOutcome::anotherUpdateRunning, "anotherUpdateRunning"},
    {UpdateOutcome::installationFailed, "installationFailed"},
    {UpdateOutcome::relaunchFailed, "relaunchFailed"},
    {UpdateOutcome::startNotConfirmed, "startNotConfirmed"},
    {UpdateOutcome::quitBeforeConfirming, "quitBeforeConfirming"},
    {UpdateOutcome::rollbackFailed, "rollbackFailed"},
    {UpdateOutcome::outOfResources, "outOfResources"},
    {UpdateOutcome::systemFailure, "systemFailure"},
    {UpdateOutcome::deltaNotApplied, "deltaNotApplied"},
}};

}  // namespace

std::string_view outcomeName(UpdateOutcome outcome) {
  for (const auto& [value, name] : kNames) {
    if (value == outcome) return name;
  }
  // A value with no row, such as one cast from an integer outside the enumeration, is written
  // under the generic failure name.
  return "systemFailure";
}

std::optional<UpdateOutcome> outcomeNamed(std::string_view name) {
  for (const auto& [value, known] : kNames) {
    if (known == name) return value;
  }
  // Matching is exact and case-sensitive: "Updated" is unknown and yields none, which a reader
  // must take as an unknown failure.
  return std::nullopt;
}

}  // namespace TamblorUpdater::formats
