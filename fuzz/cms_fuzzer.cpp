// Detached CMS signatures over a fixed manifest, judged against fixed trusted roots
// (fuzz/data, made with the seeds by fuzz/make-cms-seeds.sh). Any signature bytes verify
// or fail with a status and a reason: only an unreadable roots file raises anything else,
// and these roots are good.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "platform/CodeSignature.h"
#include "platform/linux/Cms.h"

namespace {

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) std::abort();
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The manifest the seed signatures were made over.
const std::string& manifest() {
  static const std::string bytes =
      readFile(std::filesystem::path(TAMBLOR_FUZZ_DATA_DIR) / "cms-manifest");
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view signature(reinterpret_cast<const char*>(data), size);
  namespace platform = TamblorUpdater::platform;
  try {
    const platform::CodeSigner signer = platform::cms::verifyDetached(
        manifest(), signature,
        std::filesystem::path(TAMBLOR_FUZZ_DATA_DIR) / "cms-trusted-roots.pem");
    if (signer.identifier) std::abort();
  } catch (const platform::SignatureFailure& failure) {
    if (failure.detail().empty()) std::abort();
  }
  return 0;
}
