/*
 * Makes and checks detached CMS signatures with OpenSSL. signDetached reads a PEM key, certificate
 * and optional chain and signs the given bytes with SHA-256, returning the DER encoding. Both
 * verifyDetached overloads feed their content to verifyContent as a BIO: a memory buffer behind a
 * null filter, or a ContentStream that pulls from a ContentReader and holds back its failure.
 * verifyContent checks the signature over the content first and only then builds the signer's
 * chain to the trusted roots, using a code-signing purpose registered once per process. OpenSSL's
 * error queue is read into each reason and cleared, so no earlier error shows up in a later
 * message.
 */
#include "platform/linux/Cms.h"

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/CodeSignature.h"
#include "platform/PlatformError.h"

namespace TamblorUpdater::platform::cms {

namespace {

// Turns an OpenSSL free function into a unique_ptr deleter. The function is a template argument,
// so each pointer type carries no state of its own.
template <auto release>
struct Releaser {
  template <typename T>
  void operator()(T* object) const noexcept {
    release(object);
  }
};
using Bio = std::unique_ptr<BIO, Releaser<BIO_free_all>>;
using Certificate = std::unique_ptr<X509, Releaser<X509_free>>;
using PrivateKey = std::unique_ptr<EVP_PKEY, Releaser<EVP_PKEY_free>>;
using ContentInfo = std::unique_ptr<CMS_ContentInfo, Releaser<CMS_ContentInfo_free>>;
using Store = std::unique_ptr<X509_STORE, Releaser<X509_STORE_free>>;
using StoreContext = std::unique_ptr<X509_STORE_CTX, Releaser<X509_STORE_CTX_free>>;

// Frees each certificate and then the stack. freeStackOnly frees just the stack, for the one
// CMS_get0_signers returns, whose certificates stay with the CMS structure.
void freeCertificates(STACK_OF(X509) * certificates) { sk_X509_pop_free(certificates, X509_free); }
void freeStackOnly(STACK_OF(X509) * certificates) { sk_X509_free(certificates); }
using Certificates = std::unique_ptr<STACK_OF(X509), Releaser<freeCertificates>>;
using BorrowedCertificates = std::unique_ptr<STACK_OF(X509), Releaser<freeStackOnly>>;

// The reason of the oldest queued OpenSSL error, with its detail text; clears the queue.
std::string openSslReason(std::string_view fallback) {
  const char* data = nullptr;
  int flags = 0;
  // Takes the oldest queued error. Its detail text is appended in parentheses only when OpenSSL
  // marks it as a string and it is not empty. With no error queued, the fallback is the reason.
  const unsigned long code = ERR_get_error_all(nullptr, nullptr, nullptr, &data, &flags);
  const char* text = code != 0 ? ERR_reason_error_string(code) : nullptr;
  std::string reason = text != nullptr ? text : std::string(fallback);
  if (data != nullptr && (flags & ERR_TXT_STRING) != 0 && *data != '\0')
    reason += std::string(" (") + data + ")";
  ERR_clear_error();
  return reason;
}

Bio memoryBuffer(std::string_view bytes) {
  // BIO_new_mem_buf takes an int length, so larger data is refused rather than cut short.
  if (bytes.size() > static_cast<std::size_t>(INT_MAX))
    throw PlatformError("Cannot use data of " + std::to_string(bytes.size()) + " bytes");
  // A read-only view of the caller's bytes, which must outlive the BIO.
  Bio bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
  if (!bio) throw PlatformError("Cannot allocate a buffer: " + openSslReason("out of memory"));
  return bio;
}

// The content to verify. OpenSSL 3.0's CMS_verify copies a bare memory buffer into one of
// its own and leaks that copy when the signature names a digest it cannot set up; behind
// a null filter the buffer is used as it is.
Bio contentBuffer(std::string_view bytes) {
  Bio source = memoryBuffer(bytes);
  Bio filter(BIO_new(BIO_f_null()));
  if (!filter) throw PlatformError("Cannot allocate a buffer: " + openSslReason("out of memory"));
  // The filter now owns the source, and BIO_free_all on the filter frees both. Releasing the
  // source first keeps it from being freed twice.
  BIO_push(filter.get(), source.release());
  return filter;
}

// Content read through a ContentReader, as a BIO. A failure of the reader ends the
// content for OpenSSL and is kept, to be raised once OpenSSL is done with it.
class ContentStream {
 public:
  // The BIO's data points at this object, so a ContentStream must stay where it is, and the reader
  // it refers to must outlive it. verifyDetached keeps both on its stack for the whole
  // verification.
  explicit ContentStream(const ContentReader& read) : read_(read) {
    // An index of one's own is no concern here: nothing looks this type up.
    method_.reset(BIO_meth_new(BIO_TYPE_SOURCE_SINK | (BIO_TYPE_START + 1), "content stream"));
    if (!method_ || BIO_meth_set_read(method_.get(), readPiece) != 1 ||
        BIO_meth_set_ctrl(method_.get(), control) != 1)
      throw PlatformError("Cannot allocate a buffer: " + openSslReason("out of memory"));
    bio_.reset(BIO_new(method_.get()));
    if (!bio_) throw PlatformError("Cannot allocate a buffer: " + openSslReason("out of memory"));
    BIO_set_data(bio_.get(), this);
    BIO_set_init(bio_.get(), 1);
  }

  BIO* get() const noexcept { return bio_.get(); }

  void raiseFailure() const {
    if (failure_) std::rethrow_exception(failure_);
  }

 private:
  // Runs inside OpenSSL, so no exception may leave it. The exception is stored, and this read and
  // every later one report -1 until raiseFailure throws it after OpenSSL returns.
  static int readPiece(BIO* bio, char* into, int size) {
    auto* self = static_cast<ContentStream*>(BIO_get_data(bio));
    if (self->failure_) return -1;
    if (size <= 0) return 0;
    try {
      return static_cast<int>(self->read_(std::span(into, static_cast<std::size_t>(size))));
    } catch (...) {
      self->failure_ = std::current_exception();
      return -1;
    }
  }

  // Only a flush is acknowledged. Every other control command reports 0.
  static long control(BIO*, int command, long, void*) { return command == BIO_CTRL_FLUSH ? 1 : 0; }

  const ContentReader& read_;
  std::unique_ptr<BIO_METHOD, Releaser<BIO_meth_free>> method_;
  Bio bio_;  // after its method, so that it goes first
  std::exception_ptr failure_;
};

Bio openPemFile(const std::filesystem::path& path, std::string_view what) {
  // errno is cleared first so that a failure that sets no errno is reported as EIO. OpenSSL's
  // queue is dropped because the errno reason is the one given.
  errno = 0;
  Bio bio(BIO_new_file(path.c_str(), "r"));
  if (!bio) {
    const int error = errno;
    ERR_clear_error();
    throw PlatformError::fromErrno("read " + std::string(what), path, error != 0 ? error : EIO);
  }
  return bio;
}

// Reads PEM certificates until the first one that does not parse. A file with none gives an empty
// stack. The stack takes a certificate only once the push succeeds, so the release follows it.
Certificates readCertificates(BIO* bio) {
  Certificates certificates(sk_X509_new_null());
  if (!certificates) throw PlatformError("Cannot allocate certificates");
  while (Certificate certificate{PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)}) {
    if (sk_X509_push(certificates.get(), certificate.get()) <= 0)
      throw PlatformError("Cannot allocate certificates");
    certificate.release();
  }
  // The loop ends on "no start line" at the end of the file.
  ERR_clear_error();
  return certificates;
}

// The code-signing purpose OpenSSL 3.0 lacks: the leaf must carry the extended key
// usage extension and list codeSigning in it (an absent extension would count as "any
// usage"), and a digital-signature key usage when it restricts key usage. Authorities
// must be CAs, and not restricted to other usages.
int checkCodeSigning(const X509_PURPOSE*, const X509* constCertificate, int asAuthority) {
  // These accessors only fill OpenSSL's cached extension data.
  X509* certificate = const_cast<X509*>(constCertificate);
  // Returns 1 to accept and 0 to refuse. An authority whose extended usage lists only something
  // else, such as server authentication, is refused; an authority with no such extension passes if
  // it is a CA.
  const std::uint32_t flags = X509_get_extension_flags(certificate);
  const bool hasExtendedUsage = (flags & EXFLAG_XKUSAGE) != 0;
  const std::uint32_t extendedUsage = X509_get_extended_key_usage(certificate);
  if (asAuthority != 0) {
    if (hasExtendedUsage && (extendedUsage & (XKU_CODE_SIGN | XKU_ANYEKU)) == 0) return 0;
    return X509_check_ca(certificate) != 0 ? 1 : 0;
  }
  if (!hasExtendedUsage || (extendedUsage & XKU_CODE_SIGN) == 0) return 0;
  if ((flags & EXFLAG_KUSAGE) != 0 &&
      (X509_get_key_usage(certificate) & X509v3_KU_DIGITAL_SIGNATURE) == 0)
    return 0;
  return 1;
}

constexpr int kCodeSigningPurpose = 1742;

// Registers the purpose with OpenSSL once per process (its purpose table is global).
int codeSigningPurpose() {
  static std::once_flag once;
  static bool registered = false;
  // Registration happens once, and its result is kept. A failed registration makes this call and
  // every later one throw. The names are static, non-const arrays because X509_PURPOSE_add takes
  // them as char*.
  std::call_once(once, [] {
    static char name[] = "Tamblor code signing";
    static char shortName[] = "tamblorcodesign";
    registered = X509_PURPOSE_add(kCodeSigningPurpose, X509_TRUST_OBJECT_SIGN, 0, checkCodeSigning,
                                  name, shortName, nullptr) == 1;
    ERR_clear_error();
  });
  if (!registered) throw PlatformError("Cannot register the code-signing purpose with OpenSSL");
  return kCodeSigningPurpose;
}

// The trusted roots. An absent file trusts nothing, and then `absence` says which file is
// missing, so that an untrusted chain names it; one that cannot be looked at is unreadable,
// not absent.
struct TrustedRootStore {
  Store store;
  std::string absence;
};

// A missing file, or a path through something that is not a folder, gives an empty store with
// `absence` set. Any other stat failure raises. A file that is present adds every certificate it
// holds; an empty file trusts nothing and leaves `absence` empty.
TrustedRootStore loadTrustedRoots(const std::filesystem::path& path) {
  TrustedRootStore roots{.store = Store(X509_STORE_new()), .absence = {}};
  if (!roots.store) throw PlatformError("Cannot allocate a certificate store");
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) {
    const int error = errno;
    if (error != ENOENT && error != ENOTDIR)
      throw PlatformError::fromErrno("read trusted roots", path, error);
    roots.absence = "no trusted roots: " + path.string() + ": " + std::strerror(error);
    return roots;
  }
  const Bio bio = openPemFile(path, "trusted roots");
  const Certificates certificates = readCertificates(bio.get());
  for (int i = 0; i < sk_X509_num(certificates.get()); ++i)
    if (X509_STORE_add_cert(roots.store.get(), sk_X509_value(certificates.get(), i)) != 1)
      throw PlatformError("read trusted roots", path, openSslReason("cannot add a certificate"));
  return roots;
}

// Takes the first organizational unit in the subject. It is none when there is no such entry or it
// cannot be converted to UTF-8; the converted copy is freed after it is copied into the string.
std::optional<std::string> organizationalUnit(X509* certificate) {
  const X509_NAME* subject = X509_get_subject_name(certificate);
  const int index = X509_NAME_get_index_by_NID(subject, NID_organizationalUnitName, -1);
  if (index < 0) return std::nullopt;
  const ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index));
  unsigned char* text = nullptr;
  const int length = ASN1_STRING_to_UTF8(&text, value);
  if (length < 0) return std::nullopt;
  std::string unit(reinterpret_cast<const char*>(text), static_cast<std::size_t>(length));
  OPENSSL_free(text);
  return unit;
}

}  // namespace

// The order is key, certificate, a check that the two belong together, chain, a partial CMS, then
// the signer with SHA-256, then CMS_final over the content. CMS_PARTIAL lets the signer be added
// after CMS_sign. CMS_DETACHED keeps the content out of the output.
std::string signDetached(std::string_view content, const SigningIdentity& identity) {
  ERR_clear_error();
  const PrivateKey key(PEM_read_bio_PrivateKey(
      openPemFile(identity.privateKey, "private key").get(), nullptr, nullptr, nullptr));
  if (!key)
    throw PlatformError("read private key", identity.privateKey, openSslReason("not a PEM key"));
  const Certificate certificate(PEM_read_bio_X509(
      openPemFile(identity.certificate, "certificate").get(), nullptr, nullptr, nullptr));
  if (!certificate)
    throw PlatformError("read certificate", identity.certificate,
                        openSslReason("not a PEM certificate"));
  if (X509_check_private_key(certificate.get(), key.get()) != 1) {
    ERR_clear_error();
    throw PlatformError("sign with", identity.privateKey,
                        "the key does not belong to the certificate");
  }
  // Without a chain this stays an empty stack, so the signature carries no certificates besides
  // the signer's.
  Certificates chain(sk_X509_new_null());
  if (identity.chain) chain = readCertificates(openPemFile(*identity.chain, "chain").get());

  constexpr unsigned kFlags = CMS_DETACHED | CMS_BINARY | CMS_PARTIAL;
  const ContentInfo cms(CMS_sign(nullptr, nullptr, chain.get(), nullptr, kFlags));
  if (!cms) throw PlatformError("Cannot sign: " + openSslReason("CMS_sign failed"));
  // OpenSSL 3.0's CMS cannot sign with Edwards-curve keys; say so rather than fail obscurely.
  if (EVP_PKEY_is_a(key.get(), "ED25519") == 1 || EVP_PKEY_is_a(key.get(), "ED448") == 1)
    throw PlatformError("sign with", identity.privateKey,
                        "this OpenSSL cannot make CMS signatures with Edwards-curve keys");
  if (CMS_add1_signer(cms.get(), certificate.get(), key.get(), EVP_sha256(), kFlags) == nullptr)
    throw PlatformError("Cannot sign: " + openSslReason("cannot add the signer"));
  const Bio data = memoryBuffer(content);
  if (CMS_final(cms.get(), data.get(), nullptr, CMS_DETACHED | CMS_BINARY) != 1)
    throw PlatformError("Cannot sign: " + openSslReason("CMS_final failed"));

  const Bio out(BIO_new(BIO_s_mem()));
  if (!out || i2d_CMS_bio(out.get(), cms.get()) != 1)
    throw PlatformError("Cannot sign: " + openSslReason("cannot encode the signature"));
  // The pointer refers to out's own buffer, so the bytes are copied into the string before out is
  // freed.
  char* bytes = nullptr;
  const long size = BIO_get_mem_data(out.get(), &bytes);
  return std::string(bytes, static_cast<std::size_t>(size));
}

namespace {

// `contentRead` runs once OpenSSL has read the content, whether or not it verified.
CodeSigner verifyContent(BIO* content, const std::function<void()>& contentRead,
                         std::string_view signature, const std::filesystem::path& trustedRoots,
                         CertificateTimes times) {
  ERR_clear_error();
  // Registered before anything else, so a purpose that cannot be registered fails even a signature
  // that would not parse.
  const int purpose = codeSigningPurpose();
  const ContentInfo cms(d2i_CMS_bio(memoryBuffer(signature).get(), nullptr));
  if (!cms)
    throw SignatureFailure(SignatureProblem::malformed,
                           "not CMS data: " + openSslReason("undecodable"));
  if (OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed || CMS_is_detached(cms.get()) != 1)
    throw SignatureFailure(SignatureProblem::malformed, "not a detached CMS signature");
  STACK_OF(CMS_SignerInfo)* signerInfos = CMS_get0_SignerInfos(cms.get());
  if (sk_CMS_SignerInfo_num(signerInfos) != 1)
    throw SignatureFailure(SignatureProblem::malformed, "not exactly one signer");
  const TrustedRootStore roots = loadTrustedRoots(trustedRoots);
  // First the signature itself; the chain is judged below, with the code-signing purpose.
  const bool verified = CMS_verify(cms.get(), nullptr, roots.store.get(), content, nullptr,
                                   CMS_BINARY | CMS_NO_SIGNER_CERT_VERIFY) == 1;
  // The reader's failure outranks "does not verify". A failed read ends the content early, which
  // would itself make the signature fail.
  if (contentRead) {
    try {
      contentRead();
    } catch (...) {
      ERR_clear_error();
      throw;
    }
  }
  if (!verified)
    throw SignatureFailure(SignatureProblem::invalid,
                           openSslReason("the signature does not verify"));

  // After CMS_verify the signer's certificate is known, and this stack only borrows it.
  const BorrowedCertificates signers(CMS_get0_signers(cms.get()));
  if (!signers || sk_X509_num(signers.get()) != 1)
    throw SignatureFailure(SignatureProblem::malformed, "no signer certificate");
  X509* leaf = sk_X509_value(signers.get(), 0);
  X509_ALGOR* digestAlgorithm = nullptr;
  CMS_SignerInfo_get0_algs(sk_CMS_SignerInfo_value(signerInfos, 0), nullptr, nullptr,
                           &digestAlgorithm, nullptr);
  const ASN1_OBJECT* digestObject = nullptr;
  if (digestAlgorithm != nullptr) X509_ALGOR_get0(&digestObject, nullptr, nullptr, digestAlgorithm);
  // The digest is checked only after the signature verifies. Any digest other than SHA-256 is
  // refused as invalid.
  if (digestObject == nullptr || OBJ_obj2nid(digestObject) != NID_sha256)
    throw SignatureFailure(SignatureProblem::invalid, "the signature is not made with SHA-256");
  // The certificates the signature carries serve only as untrusted intermediates for the chain.
  const Certificates carried(CMS_get1_certs(cms.get()));

  const StoreContext context(X509_STORE_CTX_new());
  if (!context || X509_STORE_CTX_init(context.get(), roots.store.get(), leaf, carried.get()) != 1 ||
      X509_STORE_CTX_set_purpose(context.get(), purpose) != 1)
    throw PlatformError("Cannot check a certificate chain: " + openSslReason("OpenSSL failed"));
  if (times == CertificateTimes::ignored)
    X509_VERIFY_PARAM_set_flags(X509_STORE_CTX_get0_param(context.get()),
                                X509_V_FLAG_NO_CHECK_TIME);
  if (X509_verify_cert(context.get()) != 1) {
    const int error = X509_STORE_CTX_get_error(context.get());
    ERR_clear_error();
    // A purpose failure is reported as missing code-signing usage. Any other chain failure is
    // untrusted, and it names the missing roots file when there is one rather than OpenSSL's
    // generic reason.
    if (error == X509_V_ERR_INVALID_PURPOSE)
      throw SignatureFailure(SignatureProblem::noCodeSigningUsage,
                             X509_verify_cert_error_string(error));
    throw SignatureFailure(SignatureProblem::untrusted, roots.absence.empty()
                                                            ? X509_verify_cert_error_string(error)
                                                            : roots.absence);
  }
  // The signer's organizational unit becomes the team identifier. No identifier is taken from the
  // certificate.
  return CodeSigner{.identifier = std::nullopt, .teamIdentifier = organizationalUnit(leaf)};
}

}  // namespace

// Content in memory, with the certificate times handled as asked and no reader failure to raise.
CodeSigner verifyDetached(std::string_view content, std::string_view signature,
                          const std::filesystem::path& trustedRoots, CertificateTimes times) {
  return verifyContent(contentBuffer(content).get(), {}, signature, trustedRoots, times);
}

// Streamed content always ignores certificate times. The lambda throws the reader's stored failure
// once CMS_verify has returned.
CodeSigner verifyDetached(const ContentReader& read, std::string_view signature,
                          const std::filesystem::path& trustedRoots) {
  const ContentStream stream(read);
  return verifyContent(
      stream.get(), [&stream] { stream.raiseFailure(); }, signature, trustedRoots,
      CertificateTimes::ignored);
}

}  // namespace TamblorUpdater::platform::cms
