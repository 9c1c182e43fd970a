/*
 * Runs the installed disk-image tool to attach and detach update images and finds the application
 * inside a mounted volume. Attach asks for a read-only, unbrowsed mount with a property-list
 * report, and mountedImageFromAttachResult reads the mount point and device from it.
 * detachDiskImage uses the device when one was reported. findApplication tries the top-level
 * bundle name, then walks the volume for the first bundle carrying the identifier.
 */
#include "TamblorUpdater/DiskImages.h"

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "TamblorUpdater/InstallerError.h"
#include "TamblorUpdater/ToolDeadlines.h"
#include "TamblorUpdater/Verification.h"
#include "platform/FileManager.h"
#include "platform/InstalledLayout.h"
#include "platform/Process.h"
#include "platform/PropertyList.h"
#include "platform/Unicode.h"

namespace TamblorUpdater {

namespace {

// Texts handed to messageFromOutput for when the tool's error output gives none of its own.
constexpr std::string_view kAttachFallback = "Could not mount image.";
constexpr std::string_view kDetachFallback = "Could not detach image.";
constexpr std::string_view kNoApplicationFound = "No matching Tamblor.app was found in the DMG.";
constexpr std::string_view kDirectCandidateName = "Tamblor.app";

using PropertyList = platform::PropertyListValue;

// The entity that the report says is mounted, or none when the report has none.
const PropertyList* mountedEntity(const PropertyList& report) {
  if (report.dictionary() == nullptr) return nullptr;
  const PropertyList* entitiesValue = report.find("system-entities");
  if (entitiesValue == nullptr) return nullptr;
  const PropertyList::Array* entities = entitiesValue->array();
  if (entities == nullptr) return nullptr;
  // One entity that is not a dictionary rejects the whole report, not just that entry.
  for (const PropertyList& entity : *entities) {
    if (entity.dictionary() == nullptr) return nullptr;
  }
  // The last entity with the key is chosen, whatever the key's value.
  for (auto entity = entities->rbegin(); entity != entities->rend(); ++entity) {
    if (entity->find("mount-point") != nullptr) return &*entity;
  }
  // An empty array, or one where no entity has the key, gives no entity.
  return nullptr;
}

// A candidate whose metadata cannot be read is passed over, whatever the reason.
bool carriesIdentifier(const std::filesystem::path& candidate,
                       const std::string& bundleIdentifier) {
  // Reads each candidate with the Info.plist size limit for images before comparing identifiers.
  try {
    return platform::canonicallyEqual(
        applicationMetadata(candidate, platform::kMaxInfoPlistSizeInImage).bundleIdentifier,
        bundleIdentifier);
  } catch (const InstallerError&) {
    return false;
  } catch (const std::runtime_error&) {
    return false;
  }
}

ToolDeadline attachDeadline() {
  // Both attach forms share one step text and the attach limit from toolDeadlines().
  return {.step = "mounting the update DMG", .limit = toolDeadlines().attach};
}

}  // namespace

MountedImage attachDiskImage(const std::filesystem::path& image) {
  return mountedImageFromAttachResult(
      run(platform::installedLayout().diskImageTool,
          {"attach", "-readonly", "-nobrowse", "-plist", image.string()}, {}, attachDeadline()));
}

MountedImage attachDiskImage(const platform::ReadOnlyFile& image) {
  // The two forms differ only in the image operand and the passed descriptor; both results go
  // through the same reader.
  return mountedImageFromAttachResult(
      run(platform::installedLayout().diskImageTool,
          {"attach", "-readonly", "-nobrowse", "-plist", platform::passedDescriptorPath()},
          {.passedDescriptor = image.descriptor()}, attachDeadline()));
}

MountedImage mountedImageFromAttachResult(const ProcessResult& result) {
  passOnToolExhaustion(result, kAttachFallback);
  if (result.status != 0) {
    throw InstallerError::invalidDiskImage(
        messageFromOutput(result.standardError, kAttachFallback));
  }
  // A report that is not a property list fails with the reader's own error.
  const PropertyList report = platform::parsePropertyList(result.standardOutput);
  const PropertyList* entity = mountedEntity(report);
  // find cannot be null here, as mountedEntity only returns an entity with the key; a mount-point
  // that is not a string fails like no entity.
  const std::string* mountPoint = entity ? entity->find("mount-point")->string() : nullptr;
  if (mountPoint == nullptr) {
    throw InstallerError::invalidDiskImage(
        messageFromOutput(result.standardError, kAttachFallback));
  }
  MountedImage mounted{.mountPoint = std::filesystem::path(*mountPoint), .device = std::nullopt};
  // A missing dev-entry, or one that is not a string, leaves device empty, so detach falls back to
  // the mount point.
  if (const PropertyList* device = entity->find("dev-entry")) {
    if (const std::string* deviceText = device->string()) mounted.device = *deviceText;
  }
  return mounted;
}

void detachDiskImage(const MountedImage& image) {
  const ProcessResult result =
      run(platform::installedLayout().diskImageTool,
          {"detach", image.device ? *image.device : image.mountPoint.string()}, {},
          ToolDeadline{.step = "detaching the update DMG", .limit = toolDeadlines().detach});
  if (result.status != 0) {
    throw InstallerError::invalidDiskImage(
        messageFromOutput(result.standardError, kDetachFallback));
  }
}

std::filesystem::path findApplication(const std::filesystem::path& in,
                                      const std::string& bundleIdentifier) {
  const std::filesystem::path direct = in / kDirectCandidateName;
  // The usual top-level bundle is checked first, so a match there needs no walk of the volume.
  if (carriesIdentifier(direct, bundleIdentifier)) return direct;

  std::optional<platform::DirectoryEnumerator> walk;
  try {
    walk.emplace(in);
  } catch (const std::runtime_error&) {
    throw InstallerError::invalidApplication(std::string(kNoApplicationFound))
        .withOutcome(formats::UpdateOutcome::applicationNotFound);
  }
  while (const std::optional<std::filesystem::path> entry = walk->next()) {
    // Only entries with the application extension have their metadata read; the first in walk
    // order wins, even when later entries also match.
    if (platform::hasApplicationExtension(*entry) && carriesIdentifier(*entry, bundleIdentifier)) {
      return *entry;
    }
  }
  throw InstallerError::invalidApplication(std::string(kNoApplicationFound))
      .withOutcome(formats::UpdateOutcome::applicationNotFound);
}

}  // namespace TamblorUpdater
