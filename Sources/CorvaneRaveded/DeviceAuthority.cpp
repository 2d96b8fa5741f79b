/*
 * Binds a session to its device key by comparing the session's confirmation key id with the id
 * derived from the public key, and refuses construction on a mismatch.
 */
#include "CorvaneRaveded/DeviceAuthority.hpp"

#include <utility>

#include "CorvaneRaveded/LibrarySupport.hpp"

namespace CorvaneRaveded {

namespace {


}  // namespace

bool DeviceAuthority::confirmationKeyMatches(std::string_view cnfAuthKeyID, const DeviceAuthPublicKey& key) {
  return lowerASCII(cnfAuthKeyID) == key.keyIDHex(KeyPurpose::deviceAuth);
}

void DeviceAuthority::requireConfirmationKey(std::string_view cnfAuthKeyID, const DeviceAuthPublicKey& key) {
  if (!confirmationKeyMatches(cnfAuthKeyID, key)) {
    throw RavededError::sessionKeyMismatch(std::string(cnfAuthKeyID), key.keyIDHex(KeyPurpose::deviceAuth));
  }
}

DeviceAuthority::DeviceAuthority(DeviceSession session, DeviceAuthKeyPair key)
    : session_(std::move(session)), key_(std::move(key)) {
  // Reads the members, because the parameters have already been moved from.
  requireConfirmationKey(session_.cnfAuthKeyID, key_.publicKey());
}

}  // namespace CorvaneRaveded
