#pragma once

#include <filesystem>
#include <string>

namespace TamblorUpdater::tools {

// The team identifier that signatures made with the certificate carry: the subject's
// first organizational unit (OU), as the code-signature layer reads it. Raises
// PlatformError when the PEM file cannot be read or the subject has no OU.
std::string certificateTeam(const std::filesystem::path& certificate);

}  // namespace TamblorUpdater::tools
