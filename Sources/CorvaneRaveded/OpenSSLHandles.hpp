#pragma once

// Owning handles of OpenSSL's key and digest contexts. Included by the library's own sources only,
// so that OpenSSL's types stay out of the public headers.

#include <openssl/evp.h>

#include <memory>

namespace CorvaneRaveded::WireCrypto {

struct PKeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MDContextFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
struct PKeyContextFree {
  void operator()(EVP_PKEY_CTX* context) const { EVP_PKEY_CTX_free(context); }
};
using PKey = std::unique_ptr<EVP_PKEY, PKeyFree>;
using MDContext = std::unique_ptr<EVP_MD_CTX, MDContextFree>;
using PKeyContext = std::unique_ptr<EVP_PKEY_CTX, PKeyContextFree>;

}  // namespace CorvaneRaveded::WireCrypto
