#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Sha256.h"

// The sealed tree of a bundle: what its items are, on disk and in the manifest that a
// code signature covers. Paths are relative to the bundle, "/"-separated, and may hold
// any byte but "/" and NUL in their names.
namespace TamblorUpdater::platform::sealed {

// The folder the seal leaves out, relative to the bundle.
inline constexpr std::string_view kSignatureFolder = "Contents/_CodeSignature";
inline constexpr std::string_view kManifestName = "manifest";
inline constexpr std::string_view kSignatureName = "signature";

enum class Kind { directory, file, link, other };

struct Item {
  std::string path;
  Kind kind = Kind::other;
  std::string linkTarget;  // links
  std::string digest;      // files: lowercase hexadecimal SHA-256, once hashed
};

struct Manifest {
  std::string identifier;
  std::vector<Item> items;  // sorted by path, bytewise
};

// The manifest's exact bytes: one line per record, fields separated by one blank, every
// byte outside "!" to "~" and every "%" written as %XX, so names may hold blanks and
// line breaks.
std::string encodeManifest(const Manifest& manifest);

// Decodes and checks a manifest: known records only, well-formed relative paths, no
// duplicates, nothing inside the signature folder. Returns the reason on failure.
std::optional<std::string> decodeManifest(std::string_view bytes, Manifest& manifest);

// Opens a file or folder below the bundle's directory without following any link.
// Returns -1 with errno set on failure.
int openBeneath(int bundle, const std::string& path, int flags);

// Reads a whole regular file below the bundle's directory without following any link.
// Returns the bytes, or nothing with `error` set to an errno value (EFBIG when the file
// is larger than `sizeLimit`, EINVAL when it is not a regular file).
std::optional<std::string> readFileBeneath(int bundle, const std::string& path,
                                           std::size_t sizeLimit, int& error);

// Lists every item below the bundle's directory (open on `bundle`), never following a
// link and leaving out the signature folder, sorted by path. `expectedCount` (how many
// items there should be) lets the list take its memory once. Raises PlatformError.
std::vector<Item> listItems(int bundle, const std::string& displayPath,
                            std::size_t expectedCount = 0);

// True when the link at `item` resolves, following links inside the bundle as the
// kernel would, to a location inside the bundle (or fails to resolve within it).
bool linkStaysInside(const std::vector<Item>& sortedItems, const Item& link);

// Hashes the files among `items` (in place) on several threads. Each file is opened
// below `bundle` without following any link. Returns the index of the first file that
// could not be read, with the reason, or nothing when all were hashed.
struct HashFailure {
  std::size_t index;
  std::string reason;
};
std::optional<HashFailure> hashFiles(int bundle, std::vector<Item>& items);

}  // namespace TamblorUpdater::platform::sealed
