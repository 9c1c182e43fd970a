/*
 * Computes SHA-256 digests through OpenSSL's EVP interface. Context owns the EVP_MD_CTX and frees
 * it with EVP_MD_CTX_free. The constructor starts the digest, update feeds it any number of byte
 * runs, and finish writes the result. sha256Of does all three for one buffer.
 */
#include "platform/Sha256.h"

#include <openssl/evp.h>

#include "platform/Hex.h"
#include "platform/PlatformError.h"

namespace TamblorUpdater::platform {

struct Sha256::Context {
  struct Free {
    void operator()(EVP_MD_CTX* context) const noexcept { EVP_MD_CTX_free(context); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> evp{EVP_MD_CTX_new()};
};

Sha256::Sha256() : context_(std::make_unique<Context>()) {
  // A null context from EVP_MD_CTX_new counts as the same failure as a refused init.
  if (!context_->evp || EVP_DigestInit_ex(context_->evp.get(), EVP_sha256(), nullptr) != 1)
    throw PlatformError("Cannot start SHA-256: the cryptographic library failed");
}

Sha256::~Sha256() = default;

void Sha256::update(std::string_view bytes) {
  if (EVP_DigestUpdate(context_->evp.get(), bytes.data(), bytes.size()) != 1)
    throw PlatformError("Cannot compute SHA-256: the cryptographic library failed");
}

Sha256Digest Sha256::finish() {
  Sha256Digest digest{};
  unsigned int size = 0;
  // The size check rejects a result whose length differs from Sha256Digest's.
  if (EVP_DigestFinal_ex(context_->evp.get(), digest.data(), &size) != 1 || size != digest.size())
    throw PlatformError("Cannot compute SHA-256: the cryptographic library failed");
  return digest;
}

Sha256Digest sha256Of(std::string_view bytes) {
  Sha256 hash;
  hash.update(bytes);
  return hash.finish();
}

std::string lowercaseHex(const Sha256Digest& digest) { return hexOf(digest); }

}  // namespace TamblorUpdater::platform
