// The manifest a code signature covers. Any bytes decode or fail with a reason; a manifest
// that decodes encodes to bytes that decode to the same manifest and encode the same
// again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/CodeSignature.h"
#include "platform/linux/SealedTree.h"

namespace {

namespace sealed = TamblorUpdater::platform::sealed;

bool sameItems(const sealed::Manifest& a, const sealed::Manifest& b) {
  if (a.identifier != b.identifier || a.items.size() != b.items.size()) return false;
  for (std::size_t i = 0; i < a.items.size(); ++i) {
    const sealed::Item& x = a.items[i];
    const sealed::Item& y = b.items[i];
    if (x.path != y.path || x.kind != y.kind || x.linkTarget != y.linkTarget ||
        x.digest != y.digest || x.size != y.size || x.executable != y.executable)
      return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  sealed::Manifest manifest;
  try {
    manifest = sealed::decodeManifest(bytes);
  } catch (const TamblorUpdater::platform::SignatureFailure& failure) {
    if (failure.detail().empty()) std::abort();
    return 0;
  }
  const std::string encoded = sealed::encodeManifest(manifest);
  // A manifest that decoded once decodes again: a failure here escapes and is reported.
  const sealed::Manifest again = sealed::decodeManifest(encoded);
  if (!sameItems(manifest, again)) std::abort();
  if (sealed::encodeManifest(again) != encoded) std::abort();
  // Decoded items are in walk order, the order the walk compares them in.
  for (std::size_t i = 1; i < manifest.items.size(); ++i)
    if (!sealed::walkOrderLess(manifest.items[i - 1].path, manifest.items[i].path)) std::abort();
  return 0;
}
