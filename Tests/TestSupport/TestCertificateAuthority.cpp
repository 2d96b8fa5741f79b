/*
 * Builds a two-certificate chain with OpenSSL and keeps it in memory. The constructor makes the CA
 * key and its self-signed certificate first, because the server certificate takes its issuer name,
 * authority key identifier and signature from them. A failed step that is passed to `require`
 * throws, and the smart pointers then free whatever was already made. The accessors lend out what
 * `Impl` owns.
 */
#include "TestSupport/TestCertificateAuthority.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <stdexcept>

namespace TestSupport {

namespace {

struct KeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertDeleter {
  void operator()(X509* cert) const { X509_free(cert); }
};
struct BIODeleter {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct ExtDeleter {
  void operator()(X509_EXTENSION* ext) const { X509_EXTENSION_free(ext); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyDeleter>;
using Cert = std::unique_ptr<X509, CertDeleter>;

void require(bool condition, const char* what) {
  if (!condition) throw std::runtime_error(std::string("test certificate authority: ") + what);
}

Key makeKey() {
  Key key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  require(key != nullptr, "key generation");
  return key;
}

// Builds the extension from OpenSSL's configuration text. The context names issuer and subject
// because "hash" reads the subject's public key and "keyid" reads the issuer's key identifier.
void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
  std::unique_ptr<X509_EXTENSION, ExtDeleter> ext(X509V3_EXT_conf_nid(nullptr, &context, nid, value));
  require(ext != nullptr, "extension");
  // `X509_add_ext` stores a copy, so `ext` still frees its own object; -1 appends at the end.
  require(X509_add_ext(cert, ext.get(), -1) == 1, "add extension");
}

// A null `issuer` makes the certificate its own issuer; `issuerKey` must then be the private half
// of `subjectKey`, as it is for the CA.
Cert makeCertificate(EVP_PKEY* subjectKey, const char* commonName, long serial, X509* issuer,
                     EVP_PKEY* issuerKey, bool isCA) {
  Cert cert(X509_new());
  require(cert != nullptr, "certificate");
  // Version numbers count from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Valid from one hour ago, which tolerates small clock differences, until 24 hours from now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24L * 3600L);
  X509_set_pubkey(cert.get(), subjectKey);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
  X509* signer = issuer != nullptr ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  if (isCA) {
    addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    addExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
  } else {
    addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    addExtension(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
    addExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    addExtension(cert.get(), signer, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
    // Needs the subject key identifier that the CA branch adds; with "always", a missing one makes
    // this an error.
    addExtension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
  }
  // Signing comes last since the signature covers every field and extension set above. `X509_sign`
  // returns the signature's size, hence the test for more than zero.
  require(X509_sign(cert.get(), issuerKey, EVP_sha256()) > 0, "signing");
  return cert;
}

std::string pemOf(X509* cert) {
  std::unique_ptr<BIO, BIODeleter> bio(BIO_new(BIO_s_mem()));
  require(bio != nullptr && PEM_write_bio_X509(bio.get(), cert) == 1, "PEM");
  char* data = nullptr;
  // `data` points into the BIO's own buffer, so the text is copied out before `bio` is freed.
  const long length = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(length));
}

}  // namespace

struct TestCertificateAuthority::Impl {
  Key caKey;
  Cert caCert;
  Key serverKey;
  Cert serverCert;
  std::string caPEM;
};

TestCertificateAuthority::TestCertificateAuthority() : impl_(std::make_unique<Impl>()) {
  impl_->caKey = makeKey();
  impl_->caCert = makeCertificate(impl_->caKey.get(), "Corvane Test CA", 1, nullptr, impl_->caKey.get(), true);
  impl_->serverKey = makeKey();
  impl_->serverCert =
      makeCertificate(impl_->serverKey.get(), "localhost", 2, impl_->caCert.get(), impl_->caKey.get(), false);
  impl_->caPEM = pemOf(impl_->caCert.get());
}

TestCertificateAuthority::~TestCertificateAuthority() = default;

const std::string& TestCertificateAuthority::caCertificatePEM() const { return impl_->caPEM; }
// A borrowed pointer: the caller must not free it unless it takes a reference of its own first.
void* TestCertificateAuthority::serverCertificate() const { return impl_->serverCert.get(); }
void* TestCertificateAuthority::serverPrivateKey() const { return impl_->serverKey.get(); }

}  // namespace TestSupport
