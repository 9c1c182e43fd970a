/*
 * Reads a PEM certificate file and returns the text of its subject's first organizational unit as
 * UTF-8. The OpenSSL file and certificate objects are held by unique_ptr with the deleters below,
 * so each throw releases them. The UTF-8 buffer that OpenSSL allocates is freed by hand on both
 * the failure and success paths.
 */
#include "release/CertificateTeam.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>

#include "platform/PlatformError.h"

namespace TamblorUpdater::tools {

namespace {

struct BioFree {
  void operator()(BIO* bio) const noexcept { BIO_free(bio); }
};
struct X509Free {
  void operator()(X509* certificate) const noexcept { X509_free(certificate); }
};

}  // namespace

std::string certificateTeam(const std::filesystem::path& certificate) {
  const std::unique_ptr<BIO, BioFree> file(BIO_new_file(certificate.c_str(), "r"));
  if (!file) throw PlatformError("read certificate", certificate, "cannot open the file");
  const std::unique_ptr<X509, X509Free> parsed(
      PEM_read_bio_X509(file.get(), nullptr, nullptr, nullptr));
  if (!parsed) throw PlatformError("read certificate", certificate, "not a PEM certificate");

  const X509_NAME* subject = X509_get_subject_name(parsed.get());
  // Searching from -1 starts at the first entry, so when the subject has several OU entries the
  // earliest one is taken.
  const int index = X509_NAME_get_index_by_NID(subject, NID_organizationalUnitName, -1);
  if (index < 0) {
    throw PlatformError("read certificate", certificate,
                        "the subject has no organizational unit (OU), the team identifier");
  }
  const ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index));
  unsigned char* text = nullptr;
  // Gives the byte count, or a negative value on failure; an empty OU (length 0) is refused just
  // like a failed conversion.
  const int length = ASN1_STRING_to_UTF8(&text, value);
  if (length <= 0) {
    OPENSSL_free(text);
    throw PlatformError("read certificate", certificate, "the organizational unit is not text");
  }
  std::string team(reinterpret_cast<const char*>(text), static_cast<std::size_t>(length));
  OPENSSL_free(text);
  return team;
}

}  // namespace TamblorUpdater::tools
