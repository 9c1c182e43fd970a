#include "TamblorUpdater/HiddenItems.h"

#include <algorithm>
#include <cctype>

#include "TamblorUpdater/ScopeGuard.h"
#include "platform/FileManager.h"
#include "platform/HandoverFolder.h"
#include "platform/Uuid.h"

namespace TamblorUpdater {

namespace {

constexpr std::string_view kStagingPrefix = ".Tamblor-update-";
constexpr std::string_view kBackupPrefix = ".Tamblor-backup-";
constexpr std::string_view kRejectedPrefix = ".Tamblor-rejected-";
constexpr std::string_view kHandoverPrefix = ".Tamblor-handover-";
constexpr std::string_view kBundleSuffix = ".app";
// The record's kind for the hidden items a run makes beside the application.
constexpr std::string_view kHiddenItem = "item";
constexpr std::string_view kRecordSuffix = ".update-record";

// A name the transaction gives a hidden sibling: prefix, a token (the 8-4-4-4-12 form of
// a UUID), the suffix (".app" but for the handover folder).
bool isTokenName(std::string_view name, std::string_view prefix,
                 std::string_view suffix = kBundleSuffix) {
  constexpr std::string_view kShape = "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx";
  if (name.size() != prefix.size() + kShape.size() + suffix.size() || !name.starts_with(prefix) ||
      !name.ends_with(suffix)) {
    return false;
  }
  const std::string_view token = name.substr(prefix.size(), kShape.size());
  for (std::size_t i = 0; i < kShape.size(); ++i) {
    const bool hex = std::isxdigit(static_cast<unsigned char>(token[i])) != 0;
    if (kShape[i] == '-' ? token[i] != '-' : !hex) return false;
  }
  return true;
}

// "." + the target's name + the suffix. Built by appending: GCC 12 at -O3 takes
// `"." + std::string(...)` for an overlapping copy (a false -Wrestrict).
std::string hiddenNameOf(const std::filesystem::path& target, std::string_view suffix) {
  std::string name = ".";
  name.append(target.filename().native()).append(suffix);
  return name;
}

// A name that a run of this installation may have made beside the application. Nothing
// else found in the record is ever touched.
bool isHiddenItemName(std::string_view name, const std::filesystem::path& target) {
  return isTokenName(name, kStagingPrefix) || isTokenName(name, kBackupPrefix) ||
         isTokenName(name, kRejectedPrefix) || isTokenName(name, kHandoverPrefix, "") ||
         platform::isUnfinishedMoveName(name, target.filename().string());
}

}  // namespace

std::filesystem::path recordLocation(const std::filesystem::path& target) {
  return target.parent_path() / hiddenNameOf(target, kRecordSuffix);
}

std::string stagingNameOf(std::string_view token) {
  return std::string(kStagingPrefix).append(token).append(kBundleSuffix);
}

std::string backupNameOf(std::string_view token) {
  return std::string(kBackupPrefix).append(token).append(kBundleSuffix);
}

std::string handoverNameOf(std::string_view token) {
  return std::string(kHandoverPrefix).append(token);
}

std::string newRejectedName() {
  return std::string(kRejectedPrefix).append(platform::randomUuidString()).append(kBundleSuffix);
}

void recordHiddenItem(InstallationLock& lock, const std::string& name) {
  asReplacementStep([&] { lock.record.add(kHiddenItem, name); });
}

std::vector<std::filesystem::path> leftoversOfEarlierUpdates(const InstallationLock& lock) {
  const std::filesystem::path folder = lock.target.parent_path();
  const std::vector<std::string> present = platform::namesIn(folder);
  std::vector<std::filesystem::path> leftovers;
  for (const std::string& name : lock.record.values(kHiddenItem)) {
    if (isHiddenItemName(name, lock.target) &&
        std::find(present.begin(), present.end(), name) != present.end()) {
      leftovers.push_back(folder / name);
    }
  }
  return leftovers;
}

void removeLeftovers(InstallationLock& lock) noexcept {
  ignoringFailure([&] {
    for (const auto& leftover : leftoversOfEarlierUpdates(lock)) {
      ignoringFailure([&] {
        const std::string name = leftover.filename().string();
        // Root's, closed to the owner, and holding no more than the copy it was making.
        if (isTokenName(name, kHandoverPrefix, "")) {
          platform::removeLeftHandoverFolder(leftover.parent_path(), name,
                                             stagingNameOf(name.substr(kHandoverPrefix.size())));
        } else {
          removeFromFolder(lock, leftover);
        }
      });
    }
    // What is still there stays recorded; every other item entry goes, claims that
    // were never valid included.
    std::vector<std::string> gone = lock.record.values(kHiddenItem);
    for (const auto& left : leftoversOfEarlierUpdates(lock)) {
      std::erase(gone, left.filename().string());
    }
    lock.record.forget(kHiddenItem, gone);
  });
}

}  // namespace TamblorUpdater
