/*
 * Clears key buffers in place through OPENSSL_cleanse, for WipeOnExit and SecretKeyBytes alike.
 */
#include "CorvaneRaveded/WipeOnExit.hpp"

#include <openssl/crypto.h>

namespace CorvaneRaveded::WireCrypto {

void wipeBytes(Bytes& bytes) noexcept { OPENSSL_cleanse(bytes.data(), bytes.size()); }

}  // namespace CorvaneRaveded::WireCrypto
