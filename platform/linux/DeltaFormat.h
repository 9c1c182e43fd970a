#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/DeltaUpdate.h"
#include "platform/PlatformError.h"
#include "platform/Sha256.h"

// The delta from one signed build of a bundle to the next: one file, read front to back,
// that turns the base build's sealed tree into the target's. All integers little-endian.
//
//   "TAMBLORDELTA\r\n\x1a\n"    magic, 16 bytes
//   u32 format                   kDeltaFormat
//   str16 fromBuild, str16 toBuild
//   32 bytes                     SHA-256 of the base's signed manifest
//   32 bytes                     SHA-256 of the target's signed manifest
//   u32 size, bytes              the target's detached signature
//   u64 size                     of the target's manifest
//   u64 size, bytes              one zstd frame: the target's manifest, the base's as prefix
//   u32 count, operations        each: u8 kind, u8 encoding, str32 path, str32 basePath,
//                                32 bytes base SHA-256, u64 base size,
//                                32 bytes result SHA-256, u64 result size
//   u32 count, groups            each: u32 count, u32 operation indices (rising),
//                                u64 size, bytes: one zstd frame (content checksum on)
//                                whose content is the members' results in turn, made with
//                                the base files of the patch-encoded members as its prefix
//
// A file of the target that is not named by an operation is unchanged: the base holds it
// at the same path with the same contents. Nothing follows the last group.
namespace TamblorUpdater::platform::delta {

inline constexpr std::string_view kDeltaMagic{"TAMBLORDELTA\r\n\x1a\n", 16};
inline constexpr std::uint32_t kDeltaFormat = 1;

// Bounds a reader holds every delta to, whoever made it.
inline constexpr std::size_t kBuildLengthLimit = 256;
inline constexpr std::size_t kPathLengthLimit = 4096;
inline constexpr std::size_t kSignatureSizeLimit = std::size_t{1} << 20;
inline constexpr std::uint64_t kManifestSizeLimit = std::uint64_t{64} << 20;
inline constexpr std::uint32_t kOperationCountLimit = std::uint32_t{1} << 22;
inline constexpr std::uint64_t kFileSizeLimit = std::uint64_t{1} << 53;
// What one group may hold in memory: the prefix, and the window its frame reaches back over.
inline constexpr std::uint64_t kGroupMemoryLimit = std::uint64_t{256} << 20;
inline constexpr int kWindowLogLimit = 28;  // 2^28 = kGroupMemoryLimit

enum class OperationKind : std::uint8_t { patched = 1, added = 2, moved = 3, removed = 4 };

// How a result travels: in the payload with its base file as part of the frame's prefix
// (patch) or on its own (whole); or not at all (copied, for moved; nothing, for removed).
enum class Encoding : std::uint8_t { none = 0, whole = 1, patch = 2 };

struct Operation {
  OperationKind kind = OperationKind::added;
  Encoding encoding = Encoding::whole;
  std::string path;      // in the target; the base path for removed
  std::string basePath;  // in the base: patched (same as path), moved, removed; else empty
  Sha256Digest baseDigest{};
  std::uint64_t baseSize = 0;
  Sha256Digest resultDigest{};
  std::uint64_t resultSize = 0;
};

struct Header {
  std::string fromBuild;
  std::string toBuild;
  Sha256Digest baseManifest{};
  Sha256Digest targetManifest{};
};

// A delta that breaks a rule of the format or of its bounds, or whose contents do not
// match what it declares, raises platform::DeltaError.

// Writes the bytes of a delta in order. Raises whatever the sink raises.
using DeltaSink = std::function<void(std::string_view bytes)>;
// Fills the start of `into` with the next bytes of a delta; returns how many, 0 at its end.
using DeltaSource = std::function<std::size_t(std::span<char> into)>;

// Writes a delta, part after part, in the order of the layout above. Raises DeltaError
// for what a reader would refuse, PlatformError when zstd fails.
class DeltaWriter {
 public:
  explicit DeltaWriter(DeltaSink sink);

  void writeHeader(const Header& header, std::string_view signature, std::string_view baseManifest,
                   std::string_view targetManifest);
  void writeOperations(const std::vector<Operation>& operations);
  void beginGroups(std::uint32_t count);
  // One group: `members` index the operations, each a whole or patch one; `prefix` is
  // the base files of its patch members in turn, `contents` their results in turn.
  void writeGroup(const std::vector<std::uint32_t>& members, std::string_view prefix,
                  std::string_view contents);

 private:
  DeltaSink sink_;
};

// Compresses `contents` into one zstd frame (content checksum and size on) with `prefix`
// as its prefix, the window large enough to reach the prefix's start. Raises
// PlatformError.
std::string compressFrame(std::string_view contents, std::string_view prefix, int level);

// Reads a delta and trusts none of it: every size is bounded before anything is
// allocated for it, every count before it is looped over, and what the delta declares
// (the manifest's size and digest, each group's content size and checksum) is compared
// with what it holds. Raises DeltaError for a delta it refuses, and what the source raises.
class DeltaReader {
 public:
  // Reads up to and including the operations: the header, the signature, the target's
  // manifest (undone from `baseManifest`, whose SHA-256 must be the header's base digest,
  // checked against the header's target digest) and the operations (kinds and encodings
  // that go together, paths within bounds, every removed operation a base path only).
  DeltaReader(DeltaSource source, std::string_view baseManifest);
  ~DeltaReader();
  DeltaReader(const DeltaReader&) = delete;
  DeltaReader& operator=(const DeltaReader&) = delete;

  const Header& header() const noexcept { return header_; }
  const std::string& signature() const noexcept { return signature_; }
  const std::string& targetManifest() const noexcept { return targetManifest_; }
  const std::vector<Operation>& operations() const noexcept { return operations_; }

  // The members of the next group, or nothing after the last (once the delta's end was
  // found right there). Each whole or patch operation belongs to exactly one group, the
  // groups in rising order of their members.
  std::optional<std::vector<std::uint32_t>> nextGroup();

  // Decodes the group's frame with `prefix`, handing its content to `landed` piece by
  // piece, and checks that the content is exactly the members' result sizes long and
  // that the frame's checksum holds. The prefix and the frame's window must stay within
  // kGroupMemoryLimit together. Call once per group, after nextGroup.
  void decodeGroup(std::string_view prefix, const std::function<void(std::string_view)>& landed);

  // The prefix size the current group needs: the sum of its patch members' base sizes.
  std::uint64_t prefixSize() const noexcept { return prefixSize_; }

 private:
  void readExactly(std::span<char> into);
  std::string readBytes(std::uint64_t size, std::uint64_t limit, const char* what);
  std::uint64_t readNumber(int bytes);
  std::string readString(int lengthBytes, std::size_t limit, const char* what);
  Sha256Digest readDigest();
  Operation readOperation();
  bool atEnd();

  DeltaSource source_;
  Header header_;
  std::string signature_;
  std::string targetManifest_;
  std::vector<Operation> operations_;
  std::uint32_t groupsLeft_ = 0;
  std::int64_t lastMember_ = -1;
  std::vector<std::uint32_t> members_;
  std::uint64_t prefixSize_ = 0;
  std::uint64_t contentSize_ = 0;
  std::uint64_t frameSize_ = 0;
  bool groupPending_ = false;
  std::string peeked_;  // a byte read ahead at the end
};

}  // namespace TamblorUpdater::platform::delta
