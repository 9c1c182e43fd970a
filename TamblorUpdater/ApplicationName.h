#pragma once

#include <string>
#include <string_view>

#include "TamblorUpdater/Plan.h"
#include "platform/UserFiles.h"

// The name the updater's texts give the application.
namespace TamblorUpdater {

// The name when the installed bundle gives none.
inline constexpr std::string_view kDefaultAppName = "Tamblor";

// The installed bundle's CFBundleName, read as the plan's user, else kDefaultAppName. Its
// control characters are escaped, so that a text stays one line. Never fails.
std::string applicationName(const InstallPlan& plan, platform::UserFiles& as) noexcept;

}  // namespace TamblorUpdater
