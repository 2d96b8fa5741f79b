#pragma once

#include <memory>
#include <string>

namespace TestSupport {

// A throw-away certificate authority made in memory when a test starts: one CA certificate and one
// server certificate for "localhost" and 127.0.0.1 signed by it. Nothing touches the disk.
class TestCertificateAuthority {
 public:
  TestCertificateAuthority();
  ~TestCertificateAuthority();
  TestCertificateAuthority(const TestCertificateAuthority&) = delete;
  TestCertificateAuthority& operator=(const TestCertificateAuthority&) = delete;

  // PEM text of the CA certificate, for the client's trust anchors.
  const std::string& caCertificatePEM() const;

  // The server's certificate and key as OpenSSL objects (X509* and EVP_PKEY*), kept opaque here so
  // that this header stays free of OpenSSL; the pointers live as long as this object.
  void* serverCertificate() const;
  void* serverPrivateKey() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace TestSupport
