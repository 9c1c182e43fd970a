#pragma once

#include <filesystem>

#include "platform/CodeSignature.h"
#include "platform/linux/DeltaFormat.h"

// Applying a delta to the installed build of a bundle: the updater's side.
namespace TamblorUpdater::platform::delta {

// Reads the delta open on `file` from its start, whatever the file's position.
DeltaSource deltaInFile(int file, std::filesystem::path display);

// Makes as the item `name` of the open `folder` (shown as `staging`) the target build of the
// delta read from `source`, from the bundle open on `installed`, which must be the
// delta's base, and returns who signed the target.
//
// Order of checks: the installed manifest must be the base's (its SHA-256 the delta's);
// the target's manifest must be the delta's and its signature must verify against
// `trustedRoots`; every operation must agree with both manifests, and every target file
// without one must be in the base at the same path with the same size and digest. Then
// the tree is made: folders and links from the target's manifest, unchanged files copied
// (copy_file_range) from the installed bundle, moved files copied once their base file's
// digest was checked, and the rest decoded from the payload with their base files as
// prefix, each base file checked before it is used and each result against its digest.
// Installed files are opened below `installed` without following any link. The copy is
// this process's own, its modes 0755 for folders and executables and 0644 otherwise.
// Unchanged files are the installed ones' bytes: the full validation of the copy, which
// the caller makes, is what checks them.
//
// Raises DeltaError when the delta is damaged or does not fit the installed bundle (a
// base file that is not what the delta expects included), SignatureFailure when the
// target's signature does not verify, PlatformError when a file cannot be read or made.
// On any failure whatever was made at `staging` is removed.
CodeSigner applyDelta(const DeltaSource& source, int installed, int folder, const std::string& name,
                      const std::filesystem::path& staging,
                      const std::filesystem::path& trustedRoots);

}  // namespace TamblorUpdater::platform::delta
