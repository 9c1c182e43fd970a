#include "TamblorUpdater/ApplicationName.h"

#include <cstddef>
#include <filesystem>

#include "platform/PropertyList.h"
#include "platform/Unicode.h"

namespace TamblorUpdater {

namespace {

// A longer CFBundleName is no name to put in a sentence.
constexpr std::size_t kAppNameLimit = 64;

}  // namespace

std::string applicationName(const InstallPlan& plan, platform::UserFiles& as) noexcept {
  try {
    const platform::PropertyListValue infoPlist = platform::parsePropertyList(
        as.readFile(std::filesystem::path(plan.targetAppPath) / platform::kInfoPlistPath,
                    platform::kMaxPropertyListSize));
    const platform::PropertyListValue* value = infoPlist.find("CFBundleName");
    const std::string* name = value != nullptr ? value->string() : nullptr;
    if (name != nullptr && !name->empty() && name->size() <= kAppNameLimit &&
        platform::isValidUtf8(*name)) {
      return platform::escapedControlCharacters(*name);
    }
  } catch (...) {
    // Unreadable here: the installed application's gate says why, if it matters.
  }
  return std::string(kDefaultAppName);
}

}  // namespace TamblorUpdater
