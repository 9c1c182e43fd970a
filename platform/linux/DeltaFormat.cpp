/*
 * Writes and reads the delta file format: a header (magic, format number, build strings, manifest
 * digests, signature, then the target manifest compressed against the base manifest), then the
 * list of operations, then the group count and the groups of compressed payload. DeltaWriter hands
 * each piece to its sink, so calls must come in the order writeHeader, writeOperations,
 * beginGroups, then writeGroup once per group. DeltaReader reads the header and operations in its
 * constructor, then the caller alternates nextGroup and decodeGroup until nextGroup returns
 * nothing. Numbers are little-endian and fixed-width, strings are length-prefixed, and group
 * members must ascend across all groups, so each operation that carries a payload is decoded in
 * exactly one group.
 */
#include "platform/linux/DeltaFormat.h"

#include <zstd.h>

#include <algorithm>
#include <bit>
#include <cstring>

namespace TamblorUpdater::platform::delta {

namespace {

// 128 KiB: the largest piece read from the source at once and the size of the output buffer for
// decoding.
constexpr std::size_t kDecodePieceSize = std::size_t{128} << 10;

// One deleter for both context kinds, so a context is freed on every exit from the function that
// made it, throws included.
struct ContextFree {
  void operator()(ZSTD_CCtx* context) const noexcept { ZSTD_freeCCtx(context); }
  void operator()(ZSTD_DCtx* context) const noexcept { ZSTD_freeDCtx(context); }
};
using CompressionContext = std::unique_ptr<ZSTD_CCtx, ContextFree>;
using DecompressionContext = std::unique_ptr<ZSTD_DCtx, ContextFree>;

// A failure here is the encoder's or the setup's, so it is a PlatformError, unlike checkDecoding's
// DeltaError.
void checkZstd(std::size_t result, const char* step) {
  if (ZSTD_isError(result))
    throw PlatformError(std::string("zstd: ") + step + ": " + ZSTD_getErrorName(result));
}

// A decoder's failure is the delta's: its frames are whatever the file holds.
void checkDecoding(std::size_t result, const std::string& what) {
  if (ZSTD_isError(result)) throw DeltaError(what + ": " + ZSTD_getErrorName(result));
}

// Least significant byte first, so 0x0102 in 2 bytes is written as 0x02, 0x01; bits above `bytes`
// bytes are dropped, and readNumber reverses this.
void appendNumber(std::string& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xff);
}

// The length goes in `lengthBytes` bytes ahead of the text; writeHeader and writeOperations check
// sizes against their limits before anything is appended.
void appendString(std::string& out, std::string_view text, int lengthBytes) {
  appendNumber(out, text.size(), lengthBytes);
  out += text;
}

void appendDigest(std::string& out, const Sha256Digest& digest) {
  out.append(reinterpret_cast<const char*>(digest.data()), digest.size());
}

// Only these two encodings have bytes in a group; an operation encoded as none has no payload.
bool carriesPayload(Encoding encoding) {
  return encoding == Encoding::whole || encoding == Encoding::patch;
}

// The operation's kind and encoding go together, and its paths are the ones its kind has.
bool wellFormed(const Operation& operation) {
  // A path with a NUL byte could not be passed on as a C string path, so it is rejected along with
  // an empty target path.
  if (operation.path.empty() || operation.path.find('\0') != std::string::npos ||
      operation.basePath.find('\0') != std::string::npos)
    return false;
  switch (operation.kind) {
    // A patched file keeps its path; its bytes come either whole or as a patch against the base
    // file.
    case OperationKind::patched:
      return carriesPayload(operation.encoding) && operation.basePath == operation.path;
    case OperationKind::added:
      return operation.encoding == Encoding::whole && operation.basePath.empty();
    // A move changes only the path, so the base and result must agree in size and digest.
    case OperationKind::moved:
      return operation.encoding == Encoding::none && !operation.basePath.empty() &&
             operation.baseDigest == operation.resultDigest &&
             operation.baseSize == operation.resultSize;
    // A removal produces nothing, so its result size must be zero.
    case OperationKind::removed:
      return operation.encoding == Encoding::none && operation.basePath == operation.path &&
             operation.resultSize == 0;
  }
  // A kind byte outside the enum, as readOperation may cast one, ends here.
  return false;
}

// The smallest window log whose window reaches back over `span` bytes.
int windowLogFor(std::uint64_t span) {
  // For span 1000: bit_width(999) is 10, so the log is 10 and the window 1024 bytes; for span
  // 1025: bit_width(1024) is 11, a 2048-byte window; spans 0 and 1 give 10.
  const int log =
      std::max(10, static_cast<int>(std::bit_width(std::max<std::uint64_t>(span, 1) - 1)));
  return std::min(log, kWindowLogLimit);
}

}  // namespace

// Makes one frame with a checksum and its content size; with a prefix the window spans prefix plus
// contents, and the decoder must be given the same prefix bytes.
std::string compressFrame(std::string_view contents, std::string_view prefix, int level) {
  const CompressionContext context(ZSTD_createCCtx());
  if (!context) throw PlatformError("zstd: cannot make a compression context");
  ZSTD_CCtx* cctx = context.get();
  checkZstd(ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, level), "level");
  checkZstd(ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, 1), "checksum");
  checkZstd(ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, 1), "content size");
  if (!prefix.empty()) {
    checkZstd(ZSTD_CCtx_setParameter(cctx, ZSTD_c_windowLog,
                                     windowLogFor(prefix.size() + contents.size())),
              "window");
    // Long matches reach into a prefix larger than the default search covers.
    checkZstd(ZSTD_CCtx_setParameter(cctx, ZSTD_c_enableLongDistanceMatching, 1), "long mode");
    checkZstd(ZSTD_CCtx_refPrefix(cctx, prefix.data(), prefix.size()), "prefix");
  } else {
    checkZstd(
        ZSTD_CCtx_setParameter(cctx, ZSTD_c_windowLog, std::min(windowLogFor(contents.size()), 27)),
        "window");
  }
  // compressBound makes room for the worst case, so one ZSTD_compress2 call always fits; the frame
  // is then shrunk to what was written.
  std::string frame(ZSTD_compressBound(contents.size()), '\0');
  const std::size_t size =
      ZSTD_compress2(cctx, frame.data(), frame.size(), contents.data(), contents.size());
  checkZstd(size, "compress");
  frame.resize(size);
  return frame;
}

DeltaWriter::DeltaWriter(DeltaSink sink) : sink_(std::move(sink)) {}

void DeltaWriter::writeHeader(const Header& header, std::string_view signature,
                              std::string_view baseManifest, std::string_view targetManifest) {
  // Every limit is checked before anything is built, so a rejected header sends nothing to the
  // sink.
  if (header.fromBuild.size() > kBuildLengthLimit || header.toBuild.size() > kBuildLengthLimit)
    throw DeltaError("a build number is too long");
  if (signature.size() > kSignatureSizeLimit) throw DeltaError("the signature is too large");
  if (baseManifest.size() > kManifestSizeLimit || targetManifest.size() > kManifestSizeLimit)
    throw DeltaError("a manifest is too large");
  std::string out(kDeltaMagic);
  appendNumber(out, kDeltaFormat, 4);
  appendString(out, header.fromBuild, 2);
  appendString(out, header.toBuild, 2);
  appendDigest(out, header.baseManifest);
  appendDigest(out, header.targetManifest);
  appendString(out, signature, 4);
  // The decoded size goes before the frame so that the reader can match it against the frame's
  // declared content size before it allocates.
  appendNumber(out, targetManifest.size(), 8);
  // The target manifest is compressed with the base manifest as prefix, so only a reader that
  // holds the base manifest can decode it.
  appendString(out, compressFrame(targetManifest, baseManifest, 19), 8);
  sink_(out);
}

// Each operation is checked as the reader will check it; the whole list is sent only once all of
// them passed.
void DeltaWriter::writeOperations(const std::vector<Operation>& operations) {
  if (operations.size() > kOperationCountLimit) throw DeltaError("too many operations");
  std::string out;
  appendNumber(out, operations.size(), 4);
  for (const Operation& operation : operations) {
    if (!wellFormed(operation) || operation.path.size() > kPathLengthLimit ||
        operation.basePath.size() > kPathLengthLimit)
      throw DeltaError("an operation on " + oneLine(operation.path) + " is malformed");
    // Kind and encoding take one byte each, the order readOperation reads them in.
    out += static_cast<char>(operation.kind);
    out += static_cast<char>(operation.encoding);
    appendString(out, operation.path, 4);
    appendString(out, operation.basePath, 4);
    appendDigest(out, operation.baseDigest);
    appendNumber(out, operation.baseSize, 8);
    appendDigest(out, operation.resultDigest);
    appendNumber(out, operation.resultSize, 8);
  }
  sink_(out);
}

// The reader rejects a count larger than the number of operations.
void DeltaWriter::beginGroups(std::uint32_t count) {
  std::string out;
  appendNumber(out, count, 4);
  sink_(out);
}

// `contents` must be the members' results in member order, since the reader requires the decoded
// total to equal their resultSize sum, and `prefix` must have the length of the patch members'
// baseSize sum.
void DeltaWriter::writeGroup(const std::vector<std::uint32_t>& members, std::string_view prefix,
                             std::string_view contents) {
  const std::string frame = compressFrame(contents, prefix, 19);
  std::string out;
  appendNumber(out, members.size(), 4);
  for (const std::uint32_t member : members) appendNumber(out, member, 4);
  appendNumber(out, frame.size(), 8);
  sink_(out);
  sink_(frame);
}

// Reads everything up to the groups; each check throws before the next field is read.
DeltaReader::DeltaReader(DeltaSource source, std::string_view baseManifest)
    : source_(std::move(source)) {
  std::string magic(kDeltaMagic.size(), '\0');
  readExactly(magic);
  if (magic != kDeltaMagic) throw DeltaError("not a delta");
  const std::uint64_t format = readNumber(4);
  if (format != kDeltaFormat)
    throw DeltaError("format " + std::to_string(format) + " is not the one this updater reads (" +
                     std::to_string(kDeltaFormat) + ")");
  header_.fromBuild = readString(2, kBuildLengthLimit, "base build");
  header_.toBuild = readString(2, kBuildLengthLimit, "target build");
  header_.baseManifest = readDigest();
  header_.targetManifest = readDigest();
  // The installed base manifest's digest is checked first, so a delta for another build fails
  // before its manifest is decoded.
  if (sha256Of(baseManifest) != header_.baseManifest)
    throw DeltaError("it was made from another build than the installed one");
  signature_ = readString(4, kSignatureSizeLimit, "signature");

  const std::uint64_t manifestSize = readNumber(8);
  if (manifestSize > kManifestSizeLimit) throw DeltaError("the manifest is too large");
  // The frame's size is bounded by the worst case for the largest allowed manifest before any of
  // it is read.
  const std::string frame =
      readBytes(readNumber(8), ZSTD_compressBound(kManifestSizeLimit), "manifest patch");
  const DecompressionContext context(ZSTD_createDCtx());
  if (!context) throw PlatformError("zstd: cannot make a decompression context");
  // The window limit bounds the memory the decoder may take for this frame.
  checkZstd(ZSTD_DCtx_setParameter(context.get(), ZSTD_d_windowLogMax, kWindowLogLimit), "window");
  checkDecoding(ZSTD_DCtx_refPrefix(context.get(), baseManifest.data(), baseManifest.size()),
                "manifest patch");
  // Nothing is allocated for a size that the frame itself does not declare.
  if (ZSTD_getFrameContentSize(frame.data(), frame.size()) != manifestSize)
    throw DeltaError("the manifest does not match its size");
  targetManifest_.resize(manifestSize);
  const std::size_t decoded = ZSTD_decompressDCtx(
      context.get(), targetManifest_.data(), targetManifest_.size(), frame.data(), frame.size());
  checkDecoding(decoded, "manifest patch");
  // Both the decoded length and the digest must match; the digest ties the manifest to the signed
  // header.
  if (decoded != manifestSize || sha256Of(targetManifest_) != header_.targetManifest)
    throw DeltaError("the manifest does not match its digest");

  const std::uint64_t count = readNumber(4);
  if (count > kOperationCountLimit) throw DeltaError("too many operations");
  // The reservation is bounded, since count was checked against the limit.
  operations_.reserve(static_cast<std::size_t>(count));
  for (std::uint64_t i = 0; i < count; ++i) operations_.push_back(readOperation());
  const std::uint64_t groups = readNumber(4);
  // Each group has at least one member and members never repeat, so more groups than operations
  // could never be filled.
  if (groups > count) throw DeltaError("more groups than operations");
  groupsLeft_ = static_cast<std::uint32_t>(groups);
}

DeltaReader::~DeltaReader() = default;

// Fields are read in the order writeOperations writes them; kind and encoding bytes are cast
// unchecked, and wellFormed rejects values outside the enums.
Operation DeltaReader::readOperation() {
  Operation operation;
  char kindAndEncoding[2];
  readExactly(kindAndEncoding);
  operation.kind = static_cast<OperationKind>(kindAndEncoding[0]);
  operation.encoding = static_cast<Encoding>(kindAndEncoding[1]);
  operation.path = readString(4, kPathLengthLimit, "path");
  operation.basePath = readString(4, kPathLengthLimit, "path");
  operation.baseDigest = readDigest();
  operation.baseSize = readNumber(8);
  operation.resultDigest = readDigest();
  operation.resultSize = readNumber(8);
  if (operation.baseSize > kFileSizeLimit || operation.resultSize > kFileSizeLimit)
    throw DeltaError("a file is too large");
  if (!wellFormed(operation))
    throw DeltaError("the operation on " + oneLine(operation.path) + " is malformed");
  return operation;
}

// Must alternate with decodeGroup: groupPending_ makes a second nextGroup without decoding throw.
// Once no groups are left it checks that no later operation expected a payload and that the file
// ends there.
std::optional<std::vector<std::uint32_t>> DeltaReader::nextGroup() {
  if (groupPending_) throw DeltaError("a group was not decoded");
  if (groupsLeft_ == 0) {
    for (std::size_t i = static_cast<std::size_t>(lastMember_ + 1); i < operations_.size(); ++i)
      if (carriesPayload(operations_[i].encoding))
        throw DeltaError("the contents of " + oneLine(operations_[i].path) + " are missing");
    if (!atEnd()) throw DeltaError("bytes follow the last group");
    return std::nullopt;
  }
  --groupsLeft_;
  const std::uint64_t count = readNumber(4);
  // An empty group is rejected, as is one larger than the whole list.
  if (count == 0 || count > operations_.size()) throw DeltaError("a group's size is wrong");
  members_.clear();
  prefixSize_ = 0;
  contentSize_ = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint64_t member = readNumber(4);
    // Members must be strictly greater than every member of earlier groups, which keeps each
    // operation in one group at most.
    if (member >= operations_.size() || static_cast<std::int64_t>(member) <= lastMember_)
      throw DeltaError("a group names its members out of order");
    // Operations skipped over carry nothing, or their contents would never come.
    for (auto skipped = static_cast<std::size_t>(lastMember_ + 1); skipped < member; ++skipped)
      if (carriesPayload(operations_[skipped].encoding))
        throw DeltaError("the contents of " + oneLine(operations_[skipped].path) + " are missing");
    const Operation& operation = operations_[static_cast<std::size_t>(member)];
    if (!carriesPayload(operation.encoding))
      throw DeltaError("a group holds " + oneLine(operation.path) + ", which has no contents");
    lastMember_ = static_cast<std::int64_t>(member);
    members_.push_back(static_cast<std::uint32_t>(member));
    // Only patch members add their base files to the prefix; whole members are decoded without
    // one.
    if (operation.encoding == Encoding::patch) prefixSize_ += operation.baseSize;
    contentSize_ += operation.resultSize;
    // The prefix must stay below the group limit, which leaves decodeGroup a positive amount of
    // memory to size its window from.
    if (prefixSize_ >= kGroupMemoryLimit) throw DeltaError("a group's prefix is too large");
    if (contentSize_ > kFileSizeLimit) throw DeltaError("a group is too large");
  }
  frameSize_ = readNumber(8);
  // The frame may be at most the worst case for the content plus a fixed margin.
  if (frameSize_ > ZSTD_compressBound(static_cast<std::size_t>(contentSize_)) + 1024)
    throw DeltaError("a group's frame is too large");
  groupPending_ = true;
  return members_;
}

// Streams the pending group's frame from the source in pieces and hands each decoded piece to
// `landed`, so the results arrive concatenated in member order; only the prefix's size is checked
// here.
void DeltaReader::decodeGroup(std::string_view prefix,
                              const std::function<void(std::string_view)>& landed) {
  if (!groupPending_) throw DeltaError("no group to decode");
  // Cleared before any check, so a failed decode cannot be retried on the same group.
  groupPending_ = false;
  // A prefix of the wrong size is the caller's mistake, not the delta's.
  if (prefix.size() != prefixSize_) throw PlatformError("zstd: the prefix is not the group's");
  const DecompressionContext context(ZSTD_createDCtx());
  if (!context) throw PlatformError("zstd: cannot make a decompression context");
  ZSTD_DCtx* dctx = context.get();
  // The window is bounded by what the prefix leaves of the group's memory.
  const int windowLog =
      std::max(10, static_cast<int>(std::bit_width(kGroupMemoryLimit - prefixSize_)) - 1);
  checkZstd(ZSTD_DCtx_setParameter(dctx, ZSTD_d_windowLogMax, std::min(windowLog, kWindowLogLimit)),
            "window");
  if (!prefix.empty())
    checkDecoding(ZSTD_DCtx_refPrefix(dctx, prefix.data(), prefix.size()), "a group's frame");

  // The input buffer is never larger than the frame.
  std::string input(std::min<std::uint64_t>(frameSize_, kDecodePieceSize), '\0');
  std::string output(kDecodePieceSize, '\0');
  std::uint64_t inputLeft = frameSize_;
  std::uint64_t produced = 0;
  std::size_t pending = 1;  // what the decoder still wants; 0 once the frame ended
  ZSTD_inBuffer in{input.data(), 0, 0};
  while (pending != 0) {
    // Input is refilled only once the buffer is consumed; a frame that still wants bytes after its
    // declared size has been read is cut short.
    if (in.pos == in.size) {
      if (inputLeft == 0) throw DeltaError("a group's frame ends early");
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(inputLeft, input.size()));
      readExactly(std::span<char>(input.data(), want));
      inputLeft -= want;
      in = {input.data(), want, 0};
    }
    ZSTD_outBuffer out{output.data(), output.size(), 0};
    // A call may produce output without consuming input, in which case the loop calls again with
    // the same input.
    pending = ZSTD_decompressStream(dctx, &out, &in);
    checkDecoding(pending, "a group's frame");
    produced += out.pos;
    // Checked after every piece, so a frame that would decode to more than its files stops early.
    if (produced > contentSize_) throw DeltaError("a group holds more than its files");
    if (out.pos > 0) landed(std::string_view(output.data(), out.pos));
  }
  // Once the frame has ended, leftover buffered bytes or unread bytes of the declared frame size
  // are an error.
  if (in.pos != in.size || inputLeft != 0) throw DeltaError("bytes follow a group's frame");
  if (produced != contentSize_) throw DeltaError("a group holds less than its files");
}

void DeltaReader::readExactly(std::span<char> into) {
  std::size_t filled = 0;
  if (!peeked_.empty() && !into.empty()) {
    // A byte that atEnd looked ahead at comes first.
    into[0] = peeked_[0];
    peeked_.clear();
    filled = 1;
  }
  while (filled < into.size()) {
    const std::size_t got = source_(into.subspan(filled));
    // A source that returns 0 has nothing more.
    if (got == 0) throw DeltaError("it ends early");
    filled += got;
  }
}

std::string DeltaReader::readBytes(std::uint64_t size, std::uint64_t limit, const char* what) {
  // The limit is checked before any byte is read.
  if (size > limit) throw DeltaError(std::string("the ") + what + " is too large");
  // Grown as the bytes arrive, so that a size the file does not back costs nothing.
  std::string bytes;
  std::size_t filled = 0;
  while (filled < size) {
    const auto piece =
        static_cast<std::size_t>(std::min<std::uint64_t>(size - filled, kDecodePieceSize));
    bytes.resize(filled + piece);
    readExactly(std::span<char>(bytes.data() + filled, piece));
    filled += piece;
  }
  return bytes;
}

std::uint64_t DeltaReader::readNumber(int bytes) {
  // Zeroed, so a read of fewer than 8 bytes leaves the high bytes 0; bytes 0x02, 0x01 read as
  // 0x0102.
  unsigned char raw[8] = {};
  readExactly(std::span<char>(reinterpret_cast<char*>(raw), static_cast<std::size_t>(bytes)));
  std::uint64_t value = 0;
  for (int i = bytes - 1; i >= 0; --i) value = (value << 8) | raw[i];
  return value;
}

std::string DeltaReader::readString(int lengthBytes, std::size_t limit, const char* what) {
  return readBytes(readNumber(lengthBytes), limit, what);
}

Sha256Digest DeltaReader::readDigest() {
  Sha256Digest digest{};
  readExactly(std::span<char>(reinterpret_cast<char*>(digest.data()), digest.size()));
  return digest;
}

bool DeltaReader::atEnd() {
  // One byte is read to learn whether the source has ended; it is kept in peeked_ so that
  // readExactly still returns it.
  if (!peeked_.empty()) return false;
  char byte = 0;
  if (source_(std::span<char>(&byte, 1)) == 0) return true;
  peeked_.assign(1, byte);
  return false;
}

}  // namespace TamblorUpdater::platform::delta
