/*
 * Builds the delta from one signed bundle to the next. Both bundles are opened and their signed
 * manifests read. Their file items are compared so that each target file is left unchanged or
 * becomes a moved, patched or added operation, and each base file missing from the target becomes
 * a removal. Each patched file that fits the group budget is compressed twice, and the patch is
 * kept only when it is strictly smaller. The payload operations are then packed, in order, into
 * groups within the budget, and everything goes to a DeltaWriter in the layout's order, each file
 * read again and checked against its manifest as it is written.
 */
#include "platform/linux/DeltaMaking.h"

#include <fcntl.h>

#include <bit>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "platform/linux/SealedTree.h"

namespace TamblorUpdater::platform::delta {

namespace {

namespace fs = std::filesystem;

// Turns a manifest's hex digest into 32 bytes, two characters per byte; any length other than 64
// is refused before anything is parsed.
Sha256Digest digestFromHex(const std::string& hex) {
  Sha256Digest digest{};
  if (hex.size() != 64) throw PlatformError("A manifest holds a digest that is not SHA-256");
  for (std::size_t i = 0; i < digest.size(); ++i)
    digest[i] = static_cast<std::uint8_t>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
  return digest;
}

// Every later read of the bundle is made beneath `folder`, the directory opened here, and
// `manifest` is decoded from the same `manifestBytes` that the header's digest is taken of.
struct SignedBundle {
  FileDescriptor folder;
  fs::path path;
  std::string manifestBytes;
  std::string signature;
  sealed::Manifest manifest;
};

// Opening with O_DIRECTORY makes a path that is not a folder fail here.
SignedBundle openSigned(const fs::path& path) {
  SignedBundle bundle{
      .folder = FileDescriptor(openAt(AT_FDCWD, path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)),
      .path = path};
  if (!bundle.folder.valid()) throw PlatformError::fromErrno("open", path, errno);
  try {
    // The manifest and the signature are read within the same limits a DeltaReader holds a delta
    // to, so a bundle whose delta would be refused for their size fails here instead.
    bundle.manifestBytes = sealed::readFileBeneath(
        bundle.folder.get(), sealed::signatureFilePath(sealed::kManifestName), kManifestSizeLimit);
    bundle.signature = sealed::readFileBeneath(bundle.folder.get(),
                                               sealed::signatureFilePath(sealed::kSignatureName),
                                               kSignatureSizeLimit);
  } catch (const sealed::ItemError& error) {
    throw PlatformError("read the signature of", path, error.what());
  }
  bundle.manifest = sealed::decodeManifest(bundle.manifestBytes);
  return bundle;
}

// A sealed file's contents, which must be what its bundle's manifest says.
std::string readSealed(const SignedBundle& bundle, const sealed::Item& item) {
  std::string bytes;
  try {
    // The manifest's size is the read limit, so a file that grew is refused rather than read
    // whole.
    bytes = sealed::readFileBeneath(bundle.folder.get(), item.path, item.size);
  } catch (const sealed::ItemError& error) {
    throw PlatformError("read", bundle.path / item.path, error.what());
  }
  // Both the length and the lowercase hex of the SHA-256 must equal the manifest's entry.
  if (bytes.size() != item.size || lowercaseHex(sha256Of(bytes)) != item.digest)
    throw PlatformError("read", bundle.path / item.path, "it does not match the bundle's manifest");
  return bytes;
}

// The window is the next power of two at or above the prefix plus the contents, and at least 1024:
// a 400000-byte prefix and 400000 bytes of contents give 800000, so a window of 1048576.
std::uint64_t windowFor(std::uint64_t prefix, std::uint64_t contents) {
  return std::bit_ceil(std::max<std::uint64_t>(prefix + contents, 1024));
}

// What a group in the making holds.
struct Group {
  // Indices into the operations, in rising order, as the format requires. `prefix` sums the base
  // sizes of the patch members and `contents` sums all members' result sizes.
  std::vector<std::uint32_t> members;
  std::uint64_t prefix = 0;
  std::uint64_t contents = 0;
};

// Payload operations in order, in groups whose prefix and window stay within the budget;
// a file too large for any group is sent whole, alone.
std::vector<Group> groupPayload(std::vector<Operation>& operations, std::uint64_t budget) {
  std::vector<Group> groups;
  Group current;
  for (std::uint32_t i = 0; i < operations.size(); ++i) {
    Operation& operation = operations[i];
    // Moved and removed operations carry no payload and join no group.
    if (operation.encoding == Encoding::none) continue;
    // A patch whose own base and window overrun the budget is turned whole. With the 96 MiB
    // default, a 60 MiB base with a 10 MiB result needs a 128 MiB window, so it goes whole.
    if (operation.encoding == Encoding::patch &&
        operation.baseSize + windowFor(operation.baseSize, operation.resultSize) > budget)
      operation.encoding = Encoding::whole;
    const std::uint64_t prefix =
        current.prefix + (operation.encoding == Encoding::patch ? operation.baseSize : 0);
    const std::uint64_t contents = current.contents + operation.resultSize;
    // A group with no prefix only needs its contents within the budget.
    const bool fits =
        prefix == 0 ? contents <= budget : prefix + windowFor(prefix, contents) <= budget;
    // When the next member would overrun the budget, the group so far is closed. If the group is
    // still empty, the member joins it anyway, so a file larger than the budget travels alone.
    if (!fits && !current.members.empty()) {
      groups.push_back(std::move(current));
      current = {};
    }
    current.members.push_back(i);
    if (operation.encoding == Encoding::patch) current.prefix += operation.baseSize;
    current.contents += operation.resultSize;
  }
  if (!current.members.empty()) groups.push_back(std::move(current));
  return groups;
}

}  // namespace

void makeDelta(const DeltaRequest& request, const DeltaSink& sink) {
  const SignedBundle base = openSigned(request.base);
  const SignedBundle target = openSigned(request.target);

  // Keyed by digest and size. emplace keeps the first item for a key, so identical base files are
  // copied from the first of them in manifest order.
  std::map<std::string, const sealed::Item*> baseFiles;
  std::map<std::string, const sealed::Item*> baseByDigest;
  for (const sealed::Item& item : base.manifest.items) {
    if (item.kind != sealed::Kind::file) continue;
    baseFiles.emplace(item.path, &item);
    baseByDigest.emplace(item.digest + ":" + std::to_string(item.size), &item);
  }

  std::vector<Operation> operations;
  std::map<std::string, bool> targetFiles;
  for (const sealed::Item& item : target.manifest.items) {
    if (item.kind != sealed::Kind::file) continue;
    targetFiles.emplace(item.path, true);
    // Each target file is looked up by path in the base.
    const auto same = baseFiles.find(item.path);
    // A target file with the same path, digest and size in the base gets no operation.
    if (same != baseFiles.end() && same->second->digest == item.digest &&
        same->second->size == item.size)
      continue;  // unchanged
    Operation operation{.kind = OperationKind::added,
                        .encoding = Encoding::whole,
                        .path = item.path,
                        .basePath = {},
                        .resultDigest = digestFromHex(item.digest),
                        .resultSize = item.size};
    // Contents found anywhere in the base are moved, even from the same path. This test comes
    // before patching, so a file changed in place whose new contents exist at another base path is
    // copied from there.
    if (const auto elsewhere = baseByDigest.find(item.digest + ":" + std::to_string(item.size));
        elsewhere != baseByDigest.end()) {
      operation.kind = OperationKind::moved;
      operation.encoding = Encoding::none;
      operation.basePath = elsewhere->second->path;
      operation.baseDigest = operation.resultDigest;
      operation.baseSize = item.size;
    } else if (same != baseFiles.end()) {
      operation.kind = OperationKind::patched;
      operation.basePath = item.path;
      operation.baseDigest = digestFromHex(same->second->digest);
      operation.baseSize = same->second->size;
    }
    operations.push_back(std::move(operation));
  }
  // Base files missing from the target are removed in path order, including the source path of a
  // move whose path the target no longer has.
  for (const auto& [path, item] : baseFiles) {
    if (targetFiles.contains(path)) continue;
    operations.push_back({.kind = OperationKind::removed,
                          .encoding = Encoding::none,
                          .path = path,
                          .basePath = path,
                          .baseDigest = digestFromHex(item->digest),
                          .baseSize = item->size});
  }

  // Per patched file, the smaller of the patch and the whole.
  std::map<std::string, const sealed::Item*> targetItems;
  for (const sealed::Item& item : target.manifest.items)
    if (item.kind == sealed::Kind::file) targetItems.emplace(item.path, &item);
  for (Operation& operation : operations) {
    if (operation.kind != OperationKind::patched) continue;
    // A patch too large for any group is not tried, since groupPayload would send it whole anyway.
    if (operation.baseSize + windowFor(operation.baseSize, operation.resultSize) >
        request.groupBudget)
      continue;
    const std::string result = readSealed(target, *targetItems.at(operation.path));
    const std::string baseBytes = readSealed(base, *baseFiles.at(operation.basePath));
    // Both trial frames use the request's level. The comparison is strict, so a tie keeps the file
    // whole.
    if (compressFrame(result, baseBytes, request.level).size() <
        compressFrame(result, {}, request.level).size())
      operation.encoding = Encoding::patch;
  }
  // groupPayload can still turn patches whole, so it must run before the operations are written
  // for their encodings to match the groups.
  const std::vector<Group> groups = groupPayload(operations, request.groupBudget);

  DeltaWriter writer(sink);
  writer.writeHeader({.fromBuild = request.fromBuild,
                      .toBuild = request.toBuild,
                      .baseManifest = sha256Of(base.manifestBytes),
                      .targetManifest = sha256Of(target.manifestBytes)},
                     target.signature, base.manifestBytes, target.manifestBytes);
  writer.writeOperations(operations);
  writer.beginGroups(static_cast<std::uint32_t>(groups.size()));
  for (const Group& group : groups) {
    std::string prefix;
    std::string contents;
    // The prefix is built from the base files of the patch members, in member order, and the
    // contents from every member's result in the same order, which is the order writeGroup
    // expects.
    for (const std::uint32_t member : group.members) {
      const Operation& operation = operations[member];
      if (operation.encoding == Encoding::patch)
        prefix += readSealed(base, *baseFiles.at(operation.basePath));
      contents += readSealed(target, *targetItems.at(operation.path));
    }
    writer.writeGroup(group.members, prefix, contents);
  }
}

}  // namespace TamblorUpdater::platform::delta
