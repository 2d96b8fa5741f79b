#pragma once

#include <string>
#include <string_view>

#include "CorvaneRaveded/ContractV1.hpp"
#include "CorvaneRaveded/DeviceCredential.hpp"

namespace CorvaneRaveded {

// A device session together with the device-auth key pair it is bound to. The only way to make one
// checks that the session's confirmation key id names this key.
class DeviceAuthority {
 public:
  // Raises RavededError::sessionKeyMismatch(cnf: the session's id as held, derived: the key's own id)
  // when the session is bound to another key.
  DeviceAuthority(DeviceSession session, DeviceAuthKeyPair key);

  const DeviceSession& session() const { return session_; }
  const DeviceAuthKeyPair& key() const { return key_; }

  // The one rule by which a confirmation key id, from a fresh session or from stored session state,
  // is matched to a device-auth key: the key's lower-case hex id against the given id lower-cased.
  // A relay that writes the id in upper case must not leave a device that can enrol but never resume,
  // so authority construction and the resume step both use this; stored files keep the text as sent.
  static bool confirmationKeyMatches(std::string_view cnfAuthKeyID, const DeviceAuthPublicKey& key);
  // The same test, raising RavededError::sessionKeyMismatch(cnfAuthKeyID unchanged, the key's id).
  static void requireConfirmationKey(std::string_view cnfAuthKeyID, const DeviceAuthPublicKey& key);

 private:
  DeviceSession session_;
  DeviceAuthKeyPair key_;
};

}  // namespace CorvaneRaveded
