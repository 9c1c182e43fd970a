#pragma once

#include <filesystem>
#include <string_view>

#include "platform/CodeSignature.h"

// Whom code signatures must chain to on Linux: the root certificates of a PEM file, by
// default the installed layout's trust file. When the file is absent nothing is trusted.
namespace TamblorUpdater::platform {

// The trust file's name in an installation's data folder.
inline constexpr std::string_view kTrustedRootsName = "trusted-signers.pem";

// <prefix>/<data dir>/trusted-signers.pem of the running installation.
std::filesystem::path installedTrustedRoots();

// validateSignature and signerOf, with the signature judged against the roots in
// `trustedRoots` rather than the installed ones (tamblor-codesign verify --anchors).
CodeSigner validateSignature(const std::filesystem::path& bundle,
                             const std::filesystem::path& trustedRoots,
                             SealedItems items = SealedItems::compared);
CodeSigner signerOf(const std::filesystem::path& bundle, const std::filesystem::path& trustedRoots);

}  // namespace TamblorUpdater::platform
