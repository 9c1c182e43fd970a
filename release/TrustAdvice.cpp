/*
 * Writes the advice shown when a release's signature does not chain to the trust file, reading the
 * signing certificate and its optional chain with OpenSSL. certificatesIn loads the PEM
 * certificates of a file, nameText prints a name on one quoted line, and topIssuer follows issuer
 * names up through the chain. untrustedAdvice picks one of four messages: no trust file, no
 * readable certificate, an issuer given without a chain, or a root the trust file lacks.
 */
#include "release/TrustAdvice.h"

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>
#include <system_error>
#include <vector>

namespace TamblorUpdater::tools {

namespace {

// Deleters for unique_ptr, so every BIO and X509 is freed on each return path.
struct BioFree {
  void operator()(BIO* bio) const noexcept { BIO_free(bio); }
};
struct X509Free {
  void operator()(X509* certificate) const noexcept { X509_free(certificate); }
};
using Certificate = std::unique_ptr<X509, X509Free>;

// The certificates of a PEM file, in its order; none when it cannot be read.
std::vector<Certificate> certificatesIn(const std::filesystem::path& file) {
  std::vector<Certificate> certificates;
  const std::unique_ptr<BIO, BioFree> bio(BIO_new_file(file.c_str(), "r"));
  if (!bio) return certificates;
  // Stops when PEM_read_bio_X509 returns null, at the end of the file or at a block it cannot
  // read. Each certificate read is owned by the vector.
  while (X509* certificate = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    certificates.emplace_back(certificate);
  }
  return certificates;
}

std::string nameText(const X509_NAME* name) {
  const std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  // XN_FLAG_ONELINE without ASN1_STRFLGS_ESC_MSB leaves non-ASCII bytes unescaped, giving text
  // such as O = Tamblor Test, CN = Tamblor Test Developer CA.
  if (!bio || X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_ONELINE & ~ASN1_STRFLGS_ESC_MSB) < 0) {
    return "an unreadable name";
  }
  char* data = nullptr;
  // The memory BIO's data is not NUL-terminated, so the returned length bounds the copy; a
  // negative length copies nothing.
  const long size = BIO_get_mem_data(bio.get(), &data);
  // Appended piece by piece: GCC 12 at -O3 takes a concatenated temporary for an
  // overlapping copy (-Wrestrict).
  std::string text = "\"";
  text.append(data, static_cast<std::size_t>(size > 0 ? size : 0)).append("\"");
  return text;
}

// The issuer the identity needs last: from the certificate up through the chain's
// certificates, by issuer name, the issuer of the last one found.
const X509_NAME* topIssuer(X509* certificate, const std::vector<Certificate>& chain) {
  X509* current = certificate;
  // At most chain.size() + 1 steps, so chain names that loop cannot spin forever. For example,
  // with one intermediate, leaf → CA → the CA's issuer takes two steps.
  for (std::size_t steps = 0; steps <= chain.size(); ++steps) {
    const X509_NAME* issuer = X509_get_issuer_name(current);
    // A self-issued certificate is its own root, so its issuer ends the walk.
    if (X509_NAME_cmp(issuer, X509_get_subject_name(current)) == 0) return issuer;
    X509* next = nullptr;
    // When several chain certificates share a subject, the last one wins.
    for (const Certificate& candidate : chain) {
      if (X509_NAME_cmp(X509_get_subject_name(candidate.get()), issuer) == 0)
        next = candidate.get();
    }
    // No chain certificate has this issuer as its subject, so that issuer is the name reported.
    if (next == nullptr) return issuer;
    current = next;
  }
  return X509_get_issuer_name(current);
}

}  // namespace

std::string untrustedAdvice(const TrustQuestion& question,
                            const platform::SignatureFailure& failure) {
  const std::string trustFile = question.trustFile.string();
  std::error_code unknown;
  // The error_code overload makes an unreadable path count as missing instead of throwing.
  if (!std::filesystem::exists(question.trustFile, unknown)) {
    return "The signature cannot be trusted: there is no trust file at " + trustFile +
           " (put the vendor's root certificates there, or name them with --anchors "
           "ROOTS.pem).";
  }
  const std::vector<Certificate> leaf = certificatesIn(question.certificate);
  if (leaf.empty())
    return "The signature does not chain to a root in " + trustFile + ": " + failure.what();
  X509* certificate = leaf.front().get();
  const bool selfSigned =
      X509_NAME_cmp(X509_get_issuer_name(certificate), X509_get_subject_name(certificate)) == 0;
  // Without a chain, a leaf not issued by itself may simply lack its intermediate, so the advice
  // names the issuer and asks for --chain.
  if (!question.chain && !selfSigned) {
    const std::string issuer = nameText(X509_get_issuer_name(certificate));
    return "The signing certificate " + question.certificate.string() +
           " does not chain to a root in " + trustFile + ": its issuer " + issuer +
           " is none of those roots. If " + issuer +
           " is an intermediate certificate, give it (and any above it) with --chain "
           "CHAIN.pem; if it is a root, the identity is not one that this installation "
           "trusts.";
  }
  const std::vector<Certificate> chain =
      question.chain ? certificatesIn(*question.chain) : std::vector<Certificate>{};
  return "The signing identity leads to the root " + nameText(topIssuer(certificate, chain)) +
         ", which is not in " + trustFile +
         ": it is not an identity that this installation trusts (sign with the vendor's "
         "identity, or name other roots with --anchors ROOTS.pem).";
}

}  // namespace TamblorUpdater::tools
