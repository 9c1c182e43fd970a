// The delta format, read as the updater reads it, against a fixed installed manifest. Any
// bytes are read through or refused with DeltaError; no other failure and no crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "platform/linux/DeltaFormat.h"

namespace {

namespace delta = TamblorUpdater::platform::delta;

// The base of the seeds in fuzz/corpus/delta.
constexpr std::string_view kBaseManifest =
    "tamblor-seal 2\nidentifier com.tamblor.app\nd Contents\n"
    "f Contents/a 5 - 2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824\n";

// Prefixes past this are refused by size alone: the harness does not allocate them.
constexpr std::uint64_t kLargestPrefix = std::uint64_t{1} << 20;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::size_t offset = 0;
  const delta::DeltaSource source = [&](std::span<char> into) {
    const std::size_t count = std::min(into.size(), size - offset);
    if (count != 0) std::memcpy(into.data(), data + offset, count);
    offset += count;
    return count;
  };
  try {
    delta::DeltaReader reader(source, kBaseManifest);
    std::uint64_t produced = 0;
    while (reader.nextGroup()) {
      if (reader.prefixSize() > kLargestPrefix) return 0;
      const std::string prefix(static_cast<std::size_t>(reader.prefixSize()), 'p');
      reader.decodeGroup(prefix, [&](std::string_view bytes) { produced += bytes.size(); });
    }
  } catch (const TamblorUpdater::platform::DeltaError& error) {
    if (std::string_view(error.what()).empty()) std::abort();
  }
  return 0;
}
