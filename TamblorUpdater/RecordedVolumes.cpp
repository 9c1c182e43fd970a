/*
 * Keeps notes in an installation record of the disk-image volumes a run attaches, so that a later
 * run can detach what a stopped run left behind. Before attaching, RecordedVolume notes an
 * "attaching" intent with the boot, the image file's identity and the mount ids that file already
 * had. Once the new volume is found, it notes a "volume" entry and forgets the intent. detach
 * undoes both. detachRecordedVolumes detaches what the notes still point to and forgets each note
 * it has settled.
 */
#include "TamblorUpdater/RecordedVolumes.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <exception>
#include <initializer_list>
#include <string_view>
#include <vector>

#include "TamblorUpdater/InstallerError.h"
#include "TamblorUpdater/ScopeGuard.h"
#include "platform/DiskImageVolumes.h"
#include "platform/PlatformError.h"

namespace TamblorUpdater {

namespace {

constexpr std::string_view kAttaching = "attaching";
constexpr std::string_view kVolume = "volume";

using platform::AttachedVolume;
using platform::FileIdentity;

// Words joined by blanks. Built by appending: GCC 12 at -O3 takes `" " + std::string`
// for an overlapping copy (a false -Wrestrict).
std::string joined(std::initializer_list<std::string_view> words) {
  std::string text;
  for (const std::string_view word : words) {
    if (!text.empty()) text.push_back(' ');
    text.append(word);
  }
  return text;
}

std::string identityText(const FileIdentity& file) {
  // Written as "device:inode": device 5 and inode 42 give "5:42", which identityFrom reads back.
  std::string text = std::to_string(file.device);
  return text.append(":").append(std::to_string(file.inode));
}

std::optional<std::uint64_t> numberFrom(std::string_view text) {
  std::uint64_t number = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  // The whole text must be decimal digits that fit in 64 bits. An empty text, a sign, an overflow
  // or a trailing character gives none.
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return number;
}

std::optional<FileIdentity> identityFrom(std::string_view text) {
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto device = numberFrom(text.substr(0, colon));
  const auto inode = numberFrom(text.substr(colon + 1));
  if (!device || !inode) return std::nullopt;
  return FileIdentity{static_cast<dev_t>(*device), static_cast<ino_t>(*inode)};
}

std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> found;
  while (!text.empty()) {
    // Each blank ends a word, so two blanks in a row give an empty word: "a  b" gives "a", "" and
    // "b". A single blank at the end adds no word.
    const std::size_t blank = std::min(text.find(' '), text.size());
    found.push_back(text.substr(0, blank));
    text.remove_prefix(std::min(blank + 1, text.size()));
  }
  return found;
}

std::string volumeEntry(const AttachedVolume& volume) {
  return joined({platform::currentBoot(), std::to_string(volume.mountId),
                 identityText(volume.image), volume.mountPoint.native()});
}

// None for an entry of another boot, or one that is not an entry.
std::optional<AttachedVolume> volumeFrom(std::string_view entry, std::string_view boot) {
  const std::vector<std::string_view> parts = words(entry);
  // Exactly four words. An entry of another boot gives none, like a malformed one, so
  // detachRecordedVolumes forgets it without detaching anything.
  if (parts.size() != 4 || parts[0] != boot) return std::nullopt;
  const auto mountId = numberFrom(parts[1]);
  const auto image = identityFrom(parts[2]);
  if (!mountId || !image) return std::nullopt;
  return AttachedVolume{.mountPoint = std::string(parts[3]), .mountId = *mountId, .image = *image};
}

struct Intent {
  FileIdentity image;
  std::vector<std::uint64_t> there;  // the mounts of the image file before the attach
};

std::optional<Intent> intentFrom(std::string_view entry, std::string_view boot) {
  const std::vector<std::string_view> parts = words(entry);
  // The boot and the image identity come first. Every further word must be a mount id, or the
  // whole entry gives none.
  if (parts.size() < 2 || parts[0] != boot) return std::nullopt;
  const auto image = identityFrom(parts[1]);
  if (!image) return std::nullopt;
  Intent intent{.image = *image, .there = {}};
  for (std::size_t i = 2; i < parts.size(); ++i) {
    const auto mountId = numberFrom(parts[i]);
    if (!mountId) return std::nullopt;
    intent.there.push_back(*mountId);
  }
  return intent;
}

// A failure becomes false, so one volume that will not detach does not stop the others, and its
// note is kept for a later run.
bool detached(const AttachedVolume& volume) noexcept {
  try {
    detachDiskImage(MountedImage{.mountPoint = volume.mountPoint, .device = std::nullopt});
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

RecordedVolume::RecordedVolume(InstallationRecord record, const platform::ReadOnlyFile& image)
    : record_(std::move(record)) {
  const std::optional<FileIdentity> file = platform::identityOfOpenFile(image.descriptor());
  if (!file) throw PlatformError("record", record_.path(), "the image file cannot be told apart");
  intent_ = joined({platform::currentBoot(), identityText(*file)});
  // Mounts of the same image file that are already there go into the intent, so a later cleanup
  // leaves them alone.
  for (const AttachedVolume& volume : platform::volumesAttachedByThisUser()) {
    if (volume.image == *file) intent_.append(" ").append(std::to_string(volume.mountId));
  }
  try {
    // The intent is recorded before the attach, so a run stopped right after attaching still
    // leaves a note that leads to the volume.
    record_.add(kAttaching, intent_);
  } catch (const PlatformError& failure) {
    // Noted as part of the attach: its failure is the attach's.
    if (failure.resourceExhausted()) throw;
    throw InstallerError::invalidDiskImage(failure.what());
  }
  mounted_ = attachDiskImage(image);
  ignoringFailure([&] {
    for (const AttachedVolume& volume : platform::volumesAttachedByThisUser()) {
      if (volume.mountPoint == mounted_.mountPoint && volume.image == *file) {
        // The entry is added before the intent is forgotten, so a stop between the two still
        // leaves a note. When no volume matches or a step fails, the intent stays and detach
        // forgets it.
        record_.add(kVolume, volumeEntry(volume));
        entry_ = volumeEntry(volume);
        record_.forget(kAttaching, {intent_});
        intent_.clear();
        return;
      }
    }
  });
}

void RecordedVolume::detach() {
  // A failed detach raises before the record is touched, so both notes stay for
  // detachRecordedVolumes.
  detachDiskImage(mounted_);
  ignoringFailure([&] {
    if (entry_) record_.forget(kVolume, {*entry_});
    if (!intent_.empty()) record_.forget(kAttaching, {intent_});
  });
}

void detachRecordedVolumes(InstallationRecord& record) noexcept {
  ignoringFailure([&] {
    const std::vector<std::string> volumes = record.values(kVolume);
    const std::vector<std::string> intents = record.values(kAttaching);
    // The common case, without a look at every process.
    if (volumes.empty() && intents.empty()) return;
    const std::string boot = platform::currentBoot();
    const std::vector<AttachedVolume> attached = platform::volumesAttachedByThisUser();
    std::vector<std::string> gone;
    for (const std::string& entry : volumes) {
      const std::optional<AttachedVolume> volume = volumeFrom(entry, boot);
      // Not mounted as recorded: detached since, or its folder another volume's now.
      const bool mounted =
          volume && std::find(attached.begin(), attached.end(), *volume) != attached.end();
      // A volume not found attached as recorded is forgotten without a detach, and the short
      // circuit keeps an unparsed entry away from detached. A volume that fails to detach keeps
      // its entry.
      if (!mounted || detached(*volume)) gone.push_back(entry);
    }
    record.forget(kVolume, gone);

    // A run stopped between its attach and the volume's entry: whatever of its image file
    // was attached since and not there before is what it left.
    std::vector<std::string> settled;
    for (const std::string& entry : intents) {
      const std::optional<Intent> intent = intentFrom(entry, boot);
      bool allDetached = true;
      if (intent) {
        // Listed afresh for each intent, because the detaches before may have changed what is
        // attached.
        for (const AttachedVolume& volume : platform::volumesAttachedByThisUser()) {
          if (volume.image == intent->image && std::find(intent->there.begin(), intent->there.end(),
                                                         volume.mountId) == intent->there.end()) {
            // detached is called first so that every matching volume is tried even after one
            // fails. The intent is settled only when all of them went.
            allDetached = detached(volume) && allDetached;
          }
        }
      }
      if (allDetached) settled.push_back(entry);
    }
    record.forget(kAttaching, settled);
  });
}

}  // namespace TamblorUpdater
