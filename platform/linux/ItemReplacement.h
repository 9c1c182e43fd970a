#pragma once

#include <filesystem>
#include <string>

#include "platform/FileManager.h"
#include "platform/linux/DescriptorOperations.h"

namespace TamblorUpdater::platform {

// replaceItem (platform/FileManager.h) with its renames made through the calls given, so
// that a test can fail the ones no real file system here fails: no RENAME_EXCHANGE, or a
// failure between the exchange and the backup's rename.
void replaceItem(const RenameCalls& calls, const std::filesystem::path& target,
                 const std::filesystem::path& newItem, const std::string& backupName,
                 NewItem state = NewItem::toFlush);

}  // namespace TamblorUpdater::platform
