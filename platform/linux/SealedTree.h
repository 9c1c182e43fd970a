#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "formats/BundleLayout.h"
#include "platform/CodeSignature.h"
#include "platform/PlatformError.h"
#include "platform/Sha256.h"
#include "platform/linux/FileDescriptor.h"

// The sealed tree of a bundle: what its items are, on disk and in the manifest that a
// code signature covers. Paths are relative to the bundle, "/"-separated, and may hold
// any byte but "/" and NUL in their names.
//
// Items are kept in walk order: a folder comes before everything in it, and the items of
// one folder come by name, bytewise, each followed by what it holds. That is the order of
// a depth-first walk that sorts each folder's names, and the order of paths compared as
// if "/" came before every other byte (not plain bytewise order, where "a-b" comes
// between "a" and "a/x"). The manifest is written in this order, so the walk can compare
// the disk with it as it goes.
namespace TamblorUpdater::platform::sealed {

// The folder the seal leaves out, relative to the bundle. It holds these two regular
// files and nothing else.
using formats::kSignatureFolder;
inline constexpr std::string_view kManifestName = "manifest";
inline constexpr std::string_view kSignatureName = "signature";

// The path, relative to the bundle, of the file `name` of the signature folder.
inline std::string signatureFilePath(std::string_view name) {
  return std::string(kSignatureFolder) + "/" + std::string(name);
}

enum class Kind { directory, file, link, other };

struct Item {
  std::string path;
  Kind kind = Kind::other;
  std::string linkTarget;   // links
  std::string digest;       // files: lowercase hexadecimal SHA-256, once hashed
  std::uint64_t size = 0;   // files
  bool executable = false;  // files: any execute bit
  mode_t specialBits = 0;   // listed items: the setuid, setgid and sticky bits on disk
};

struct Manifest {
  std::string identifier;
  std::vector<Item> items;  // in walk order
};

// True when path `a` comes before path `b` in walk order.
bool walkOrderLess(std::string_view a, std::string_view b);

// The manifest's exact bytes: one line per record, fields separated by one blank, every
// byte outside "!" to "~" and every "%" written as %XX, so names may hold blanks and
// line breaks.
std::string encodeManifest(const Manifest& manifest);

// The bytes of a manifest, read at any offset: fills the start of `into` with the bytes
// from `offset` on and returns how many it filled, 0 at the end. Readers read the bytes
// from the start, and may read them again.
using ManifestSource = std::function<std::size_t(std::uint64_t offset, std::span<char> into)>;

// The manifest held in `bytes`, which must outlive the source.
ManifestSource manifestInMemory(std::string_view bytes);

// The manifest in the regular file open on `file`, which must outlive the source. Raises
// ItemError for `path`: EFBIG ("too large") past `sizeLimit` bytes, the errno of a read
// that failed.
ManifestSource manifestInFile(int file, std::string path, std::uint64_t sizeLimit);

// Reads a manifest record by record and checks it as it goes: the current format, known
// records only, well-formed relative paths in walk order, no duplicates, nothing inside
// the signature folder. It holds one record and the bytes of one read, however many
// records there are. Raises SignatureFailure: SignatureProblem::formatOutdated for a
// manifest in an earlier format, SignatureProblem::malformed with the reason for anything
// else it refuses, and whatever the source raises.
class ManifestReader {
 public:
  // Reads the header and the identifier. With `expected`, the manifest must be the one
  // with that SHA-256 (the bytes a signature was checked over, read again): at its end,
  // bytes that changed since raise SignatureProblem::invalid.
  explicit ManifestReader(ManifestSource source,
                          std::optional<Sha256Digest> expected = std::nullopt);

  const std::string& identifier() const noexcept { return identifier_; }

  // The next item, or nullptr after the last. The item is the caller's to take until the
  // next call.
  Item* next();

  // The source, to read the manifest again from its start.
  const ManifestSource& source() const noexcept { return source_; }

 private:
  std::optional<std::string_view> nextLine();
  void fill();
  SignatureFailure malformed(const std::string& reason) const;

  ManifestSource source_;
  std::optional<Sha256Digest> expected_;
  std::string buffer_;  // bytes read and not yet taken, from taken_ on
  std::size_t taken_ = 0;
  std::size_t scanned_ = 0;  // no line break before this
  std::uint64_t offset_ = 0;
  bool atEnd_ = false;
  std::size_t lineNumber_ = 0;
  Sha256 hash_;
  std::string identifier_;
  Item item_;
  std::optional<std::string> previousPath_;
};

// Decodes a whole manifest with a ManifestReader.
Manifest decodeManifest(std::string_view bytes);

// The format number of a manifest in an earlier format, which is no longer accepted.
std::optional<int> outdatedManifestFormat(std::string_view bytes);

// An item below the bundle that could not be opened or read: its path relative to the
// bundle, the errno value (errnum(), 0 when the failure was not the system's) and the
// reason (reason()). The description is "path: reason".
class ItemError : public PlatformError {
 public:
  ItemError(std::string path, int errnum, std::string reason);
  // The reason is strerror(errnum).
  ItemError(std::string path, int errnum);

  const std::string& path() const noexcept { return path_; }

 private:
  std::string path_;
};

// Opens a file or folder below the bundle's directory without following any link.
// Raises ItemError.
FileDescriptor openBeneath(int bundle, const std::string& path, int flags);

// Opens a regular file below the bundle's directory for reading without following any
// link. Raises ItemError: EINVAL ("not a regular file") when it is not a regular file.
FileDescriptor openFileBeneath(int bundle, const std::string& path);

// Reads a whole regular file below the bundle's directory without following any link.
// Raises ItemError: EFBIG ("too large") when the file is larger than `sizeLimit`, EINVAL
// ("not a regular file") when it is not a regular file.
std::string readFileBeneath(int bundle, const std::string& path, std::size_t sizeLimit);

// Lists every item below the bundle's directory (open on `bundle`) in walk order, never
// following a link and leaving out the signature folder, with each file's size and
// executable bit and each item's special bits as found. Raises PlatformError.
std::vector<Item> listItems(int bundle, const std::string& displayPath);

// Walks the bundle in walk order and compares what it finds with the rest of the
// manifest in `reader`, without reading any file: every entry must be sealed (the
// signature folder must hold just its two regular files), of its sealed kind, size,
// executable bit and link target, with no special file and no setuid, setgid or sticky
// bit. Each sealed item goes to `sealedItem` (when given) before it is compared. Holds the
// items of one path from the top down and no listing, whatever is on disk or in the
// manifest: a folder's entries are counted, after its sealed items were found in it.
// Raises SignatureFailure with the first difference in walk order (its status and the
// path it concerns; an unsealed entry once its folder's sealed items were compared),
// PlatformError when a folder cannot be read.
void compareWithDisk(int bundle, const std::string& displayPath, ManifestReader& reader,
                     const std::function<void(const Item&)>& sealedItem = {});

// True when the link at `item` resolves, following links inside the bundle as the
// kernel would, to a location inside the bundle (or fails to resolve within it).
// `items` are in walk order.
bool linkStaysInside(const std::vector<Item>& items, const Item& link);

// Hashes the files among `items` (in place) on a WorkerPool, each file's size becoming
// the number of bytes hashed. Each file is opened below `bundle` without following any
// link. Raises ItemError for the first file, in the items' order, that could not be read.
void hashFiles(int bundle, std::vector<Item>& items);

// Hashes every file of the rest of the manifest in `reader` on a WorkerPool, as the
// reader reads them, each read up to its sealed size and one byte, and compares it with
// its sealed size and digest. A few files wait at once, however many there are. Raises
// the failure of the first file in the manifest's order: SignatureFailure
// (SignatureProblem::itemModified, "PATH (contents)") for other contents, ItemError for a
// file that could not be read; or what the reader raises.
void checkFileContents(int bundle, ManifestReader& reader);

}  // namespace TamblorUpdater::platform::sealed
