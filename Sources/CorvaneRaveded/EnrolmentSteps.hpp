#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "CorvaneRaveded/AuthControls.hpp"
#include "CorvaneRaveded/Bytes.hpp"
#include "CorvaneRaveded/CanonicalHTU.hpp"
#include "CorvaneRaveded/ContractV1.hpp"
#include "CorvaneRaveded/DeviceCredential.hpp"
#include "CorvaneRaveded/DeviceIdentityStore.hpp"
#include "CorvaneRaveded/DeviceSessionStateStore.hpp"
#include "CorvaneRaveded/Enrolment.hpp"
#include "CorvaneRaveded/LocalWireIdentity.hpp"

namespace CorvaneRaveded {

class RavededClient;

// The twelve relay steps of enrolment, in the protocol's order. A step's raw value is the relay path
// of its request under the API root, without a leading slash.
enum class EnrolmentStep {
  registerAccount,
  pairRequest,
  deviceAuthBinding,
  pairProof,
  deviceAuthPairProof,
  claimChallenge,
  completeVerification,
  bootstrapAuthorisation,
  enrolmentAuthorisation,
  pairClaim,
  deviceSessionChallenge,
  deviceSession,
};

std::string_view rawValue(EnrolmentStep step);
// The step whose path is exactly the text: no trimming, no case folding, no leading slash.
template <>
std::optional<EnrolmentStep> fromRawValue<EnrolmentStep>(std::string_view text);

namespace EnrolmentSteps {
// All twelve steps in declaration order; allCases is the same list.
const std::vector<EnrolmentStep>& canonicalOrder();
const std::vector<EnrolmentStep>& allCases();
// The four steps under "device-auth/".
const std::set<EnrolmentStep>& additiveDeviceAuthSteps();
// The one step sent without an account bearer token.
const std::set<EnrolmentStep>& unauthenticatedSteps();
// The step's index in canonicalOrder, 0 to 11.
int position(EnrolmentStep step);
}  // namespace EnrolmentSteps

// Holds a fresh device-auth key for one enrolment attempt and builds every artefact the steps carry.
// It makes no relay request itself: the caller drives the steps through the relay client and calls
// these operations between them. One operation runs at a time; every operation reads the three
// fields, which never change, and returns a new value.
class DeviceEnrolment {
 public:
  // The label of the legacy wire pair proof, with its zero byte; it is not a device-auth label.
  static const Bytes& wirePairLabel();

  DeviceEnrolment(RavededEndpoint endpoint, std::shared_ptr<RavededClient> client, DeviceAuthKeyPair deviceAuthKey);
  DeviceEnrolment(const DeviceEnrolment&) = delete;
  DeviceEnrolment& operator=(const DeviceEnrolment&) = delete;

  const RavededEndpoint& endpoint() const { return endpoint_; }
  DeviceAuthPublicKey deviceAuthPublicKey() const;

  // Key generation 1, suites [1], the wire identity's two public keys; nothing is signed.
  PairRequestCommitment pairRequestCommitment(ByteView challenge, const WireIdentity& wire,
                                              const std::string& deviceName) const;

  // Builds and signs the binding (wire key first, then the device-auth key, over the same input);
  // publishing it is the caller's. Raises AuthControlError for a bad account id, hash or nonce before
  // anything is signed, the wire identity's own error, or DeviceCredentialError::malformedPrivateKey.
  DeviceAuthBinding publishBinding(ByteView accountID, ByteView pairRequestHash, ByteView nonce,
                                   std::uint64_t issuedAt, const WireIdentity& wire) const;

  // The relay's hash text, lower-cased, must be the local binding hash in hex; else
  // EnrolmentError::bindingHashMismatch(server: the text as received, local).
  void verifyServerBindingHash(std::string_view serverHash, const DeviceAuthBinding& binding) const;

  // The device-auth pair proof; EnrolmentError::pairingTupleUnavailable without a proof tuple.
  PairAuthProof pairProof(ByteView accountID, const PairTicket& ticket, ByteView pairRequestHash,
                          ByteView bindingHash) const;

  // The legacy wire pair proof signed with the wire key; pairingTupleUnavailable without a proof tuple.
  Bytes wirePairProof(const PairTicket& ticket, ByteView pairRequestHash, const WireIdentity& wire) const;

  DeviceAuthClaim claim(ByteView accountID, ByteView accountSessionID, std::string_view deviceCode,
                        ByteView pairRequestHash, ByteView bindingHash, ByteView pairNonce,
                        const EnrolmentAuthorisation& authorisation) const;

  DeviceSessionProof sessionProof(ByteView accountSessionID, ByteView deviceID,
                                  const DeviceSessionChallenge& challenge) const;

  // Pairs the session with the device-auth key (RavededError::sessionKeyMismatch leaves the client
  // untouched), then hands the authority to the relay client, which saves it first when given both
  // an identity and a store and refuses one without the other.
  void adopt(const DeviceSession& session, const std::optional<StoredDeviceIdentity>& persistAs,
             std::shared_ptr<DeviceSessionStateStoring> store);

  // Saves the identity with the device-auth key through the device identity store; its errors pass
  // through unchanged.
  void persist(const StoredDeviceIdentity& identity, DeviceIdentityStoring& store) const;

 private:
  const RavededEndpoint endpoint_;
  const std::shared_ptr<RavededClient> client_;
  const DeviceAuthKeyPair deviceAuthKey_;
  mutable std::mutex mutex_;
};

}  // namespace CorvaneRaveded
