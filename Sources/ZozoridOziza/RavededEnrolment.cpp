#include <algorithm>

#include "CorvaneRaveded/AuthControls.hpp"
#include "CorvaneRaveded/ContractV1.hpp"
#include "CorvaneRaveded/DeviceCredential.hpp"
#include "CorvaneRaveded/EnrolmentSteps.hpp"
#include "CorvaneRaveded/SealedPackage.hpp"
#include "CorvaneRaveded/WipeOnExit.hpp"
#include "CorvaneRaveded/WireCrypto.hpp"
#include "CorvaneRaveded/WireIdentityRecord.hpp"
#include "ZozoridOziza/RavededRuntime.hpp"
#include "ZozoridOziza/RavededRuntimeSupport.hpp"

// Enrolling this device with an account (begin, then one of the two completions) and restoring the
// authority of an enrolled device on its account. Every road that ends in a runtime takes the
// profile's lease first and ends in the coordinator's activation.

namespace ZozoridOziza {

using CorvaneRaveded::AccountSession;
using CorvaneRaveded::Bytes;
using CorvaneRaveded::DeviceEnrolment;
namespace Hex = CorvaneRaveded::Hex;
using CorvaneRaveded::OperationResult;
using CorvaneRaveded::RedactedSecret;

namespace {

using RavededRuntimeSupport::identifierBytes;
using RavededRuntimeSupport::kMaximumWireGeneration;
using RavededRuntimeSupport::wholeSeconds;

// Standard Base64 with "+" as "-", "/" as "_" and no "=".
std::string unpaddedBase64URL(CorvaneRaveded::ByteView bytes) {
  std::string text = CorvaneRaveded::CanonicalBase64::encode(bytes);
  for (char& c : text) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  text.erase(std::remove(text.begin(), text.end(), '='), text.end());
  return text;
}

}  // namespace

RavededRuntimeCoordinator::PairingVerifier RavededRuntimeCoordinator::pairingVerifier(
    CorvaneRaveded::ByteView randomBytes) {
  PairingVerifier result;
  result.verifier = unpaddedBase64URL(randomBytes);
  result.challenge = CorvaneRaveded::WireCrypto::sha256(CorvaneRaveded::viewOf(result.verifier));
  result.challengeText = unpaddedBase64URL(result.challenge);
  return result;
}

void RavededRuntimeCoordinator::emit(std::string_view step, std::string_view phase) const {
  if (fields_.diagnosticSink) {
    fields_.diagnosticSink("enrolment." + std::string(step) + "." + std::string(phase));
  }
}

bool RavededRuntimeCoordinator::hasPendingEnrolment() const { return currentPending() != nullptr; }

std::shared_ptr<const RavededRuntimeCoordinator::Pending> RavededRuntimeCoordinator::currentPending() const {
  std::lock_guard lock(pendingMutex_);
  return pending_;
}

// MARK: Begin

RavededRuntimeCoordinator::EnrolmentStart RavededRuntimeCoordinator::beginEnrolment(
    const std::string& publicAPIBaseURI, const std::string& email, const std::string& password,
    const std::string& legalConsentVersion, const std::string& deviceName, PasswordEnrolmentMode mode) {
  // Records the profile holds are never a new device's: they go aside before anything is paired, so
  // a profile whose records cannot be set aside pairs no device at the relay, however often it is
  // tried, until the cause is gone.
  if (fields_.setAsideAccountRecords) {
    std::shared_ptr<DeviceRuntimeLease> lease;
    try {
      lease = acquireRuntimeLease();
    } catch (const RavededRuntimeError& error) {
      // A runtime uses the stores now: nothing is moved from under it. The completion cannot run
      // before it lets the lease go, and its claim sets the records aside then.
      if (error.errorCase() != RavededRuntimeError::Case::runtimeAlreadyActive) throw;
    }
    if (lease) fields_.setAsideAccountRecords();
  }
  // A disk that cannot take the records (full, read-only) stops the enrolment here, before a device
  // is paired whose owner file could then not be written; every later press is stopped here too
  // until the cause is gone.
  proveRecordsWritable();
  // The pinned origin and its client.
  const auto endpoint = CorvaneRaveded::RavededEndpoint::fromPublicAPIBaseURI(publicAPIBaseURI);
  std::shared_ptr<CorvaneRaveded::RavededClient> client = fields_.clientFactory(endpoint);

  // The account session: the bearer of every later call of the enrolment.
  emit("account-session", "start");
  const RedactedSecret secret(password);
  const AccountSession session = [&] {
    if (mode != PasswordEnrolmentMode::registerAccount) {
      return client->createAccountSession(email, secret, std::nullopt);
    }
    try {
      return client->registerAccount(email, secret, legalConsentVersion);
    } catch (const CorvaneRaveded::RavededError& refusal) {
      // The relay holds an account of that address already (an earlier creation, cut short after
      // the relay made it, perhaps): the refusal is the account creation's own, which the form tells.
      if (refusal.kind() == CorvaneRaveded::RavededError::Case::api && refusal.status() == 409) {
        throw AccountAlreadyRegistered(refusal);
      }
      throw;
    }
  }();
  emit("account-session", "completed");
  const Bytes accountID = identifierBytes(session.accountID);

  // This device's new keys and the signer that holds the device-auth key.
  const CorvaneRaveded::LocalWireIdentity wire;
  const CorvaneRaveded::DeviceAuthKeyPair deviceAuthKey;
  auto enrolment = std::make_shared<DeviceEnrolment>(endpoint, client, deviceAuthKey);

  // The verifier that the claim presents later, and the commitment the pairing makes.
  const PairingVerifier pairing = pairingVerifier(randomBytes(32));
  const CorvaneRaveded::PairRequestCommitment commitment =
      enrolment->pairRequestCommitment(pairing.challenge, wire, deviceName);

  // Pairing: with the signing key the ticket always carries the pairing tuple.
  emit("pairing", "start");
  const CorvaneRaveded::PairTicket ticket =
      client->requestPairing(wire.encryptPublicKey(), pairing.challengeText, deviceName, wire.signPublicKey(), session);
  emit("pairing", "completed");

  // The device-auth binding, whose hash the relay must answer exactly.
  emit("binding", "start");
  const Bytes pairHash = commitment.hash();
  const Bytes bindingNonce = randomBytes(32);
  const CorvaneRaveded::DeviceAuthBinding binding =
      enrolment->publishBinding(accountID, pairHash, bindingNonce, wholeSeconds(fields_.now()), wire);
  const auto published = client->publishDeviceAuthBinding(ticket.deviceCode, Hex::encode(pairHash), binding, session);
  enrolment->verifyServerBindingHash(published.bindingHash, binding);
  emit("binding", "completed");

  // The two pair proofs; the device-auth proof is sent only after the wire proof completed.
  emit("pair-proof", "start");
  const Bytes wireProof = enrolment->wirePairProof(ticket, pairHash, wire);
  if (client->submitPairProof(ticket.deviceCode, wireProof, session).status != OperationResult::Status::completed) {
    throw RavededRuntimeError::enrolmentNotAuthorised();
  }
  const Bytes bindingHash = binding.bindingHash();
  const auto proof = enrolment->pairProof(accountID, ticket, pairHash, bindingHash);
  client->submitDeviceAuthPairProof(ticket.deviceCode, Hex::encode(bindingHash), proof, session);
  emit("pair-proof", "completed");

  emit("claim-challenge", "start");
  const auto challenge = client->requestClaimChallenge(ticket.deviceCode, Hex::encode(bindingHash), session);
  emit("claim-challenge", "completed");

  // Written once, here, so that a completion running meanwhile sees the earlier enrolment or none.
  auto pending = std::make_shared<const Pending>(Pending{endpoint, client, enrolment, session, pairing.verifier, ticket,
                                                         pairHash, binding, challenge.claimNonce, wire});
  {
    std::lock_guard lock(pendingMutex_);
    pending_ = std::move(pending);
  }
  return {ticket.userCode, email};
}

// MARK: Completions

ActiveRavededRuntime RavededRuntimeCoordinator::completePasswordEnrolment() {
  std::shared_ptr<DeviceRuntimeLease> lease = acquireRuntimeLease();
  const std::shared_ptr<const Pending> pending = currentPending();
  if (!pending) throw RavededRuntimeError::noPendingEnrolment();
  proveRecordsWritable();

  emit("password-grant", "start");
  const auto grant = pending->client->issueAccountBootstrapGrant(
      pending->accountSession.accountSessionID, Hex::encode(pending->pairHash), pending->binding.bindingHashHex(),
      pending->accountSession);
  emit("password-grant", "completed");
  return finishPendingEnrolment(pending, grant, std::move(lease));
}

ActiveRavededRuntime RavededRuntimeCoordinator::completeEnrolment(const std::string& verificationToken) {
  std::shared_ptr<DeviceRuntimeLease> lease = acquireRuntimeLease();
  const std::shared_ptr<const Pending> pending = currentPending();
  if (!pending) throw RavededRuntimeError::noPendingEnrolment();
  proveRecordsWritable();

  const auto grant = pending->client->completeVerification(
      RedactedSecret(verificationToken), pending->accountSession.accountSessionID, Hex::encode(pending->pairHash),
      pending->binding.bindingHashHex(), pending->accountSession);
  return finishPendingEnrolment(pending, grant, std::move(lease));
}

ActiveRavededRuntime RavededRuntimeCoordinator::finishPendingEnrolment(
    const std::shared_ptr<const Pending>& pending, const CorvaneRaveded::StrongVerificationGrant& grant,
    std::shared_ptr<DeviceRuntimeLease> runtimeLease) {
  const Pending& p = *pending;
  auto& client = *p.client;
  const AccountSession& session = p.accountSession;
  const std::string& deviceCode = p.ticket.deviceCode.revealForAuthorization();
  const Bytes bindingHash = p.binding.bindingHash();
  const std::string bindingHashHex = Hex::encode(bindingHash);

  // The ids every signature of the completion names.
  const Bytes accountID = identifierBytes(session.accountID);
  const Bytes accountSessionID = identifierBytes(session.accountSessionID);

  emit("bootstrap-authorisation", "start");
  const auto authorisation = client.bootstrapAuthorisation(p.ticket.deviceCode, session.accountID,
                                                           Hex::encode(p.pairHash), bindingHashHex, grant, session);
  emit("bootstrap-authorisation", "completed");

  // The claim signature, then the relay authorises the device as the account's first.
  const auto claim =
      p.enrolment->claim(accountID, accountSessionID, deviceCode, p.pairHash, bindingHash, p.claimNonce, authorisation);
  emit("authorise-device", "start");
  if (client.authoriseDeviceEnrolment(p.ticket.deviceCode, bindingHashHex, p.claimNonce, claim, authorisation, session)
          .status != OperationResult::Status::completed) {
    throw RavededRuntimeError::enrolmentNotAuthorised();
  }
  emit("authorise-device", "completed");

  // The claim: the relay must name exactly this device's wire keys.
  emit("claim-device", "start");
  const CorvaneRaveded::PairClaimResult claimed = client.claimPairedDevice(p.ticket.deviceCode, p.verifier, session);
  emit("claim-device", "completed");
  if (claimed.wireSignKeyID != Hex::encode(CorvaneRaveded::WireCrypto::keyID(2, p.wire.signPublicKey())) ||
      claimed.wireEncKeyID != Hex::encode(CorvaneRaveded::WireCrypto::keyID(1, p.wire.encryptPublicKey()))) {
    throw RavededRuntimeError::wireKeyMismatch();
  }

  // The device's own session, proved with its device-auth key.
  emit("device-session", "start");
  const auto challenge = client.deviceSessionChallenge(claimed.deviceID, session);
  const Bytes deviceID = identifierBytes(claimed.deviceID);
  const auto proof = p.enrolment->sessionProof(accountSessionID, deviceID, challenge);
  const CorvaneRaveded::DeviceSession deviceSession =
      client.createDeviceSession(claimed.deviceID, challenge.challengeID, proof, session);
  emit("device-session", "completed");

  // The stores become the new device's before any of its credentials is stored: a device identity
  // found at a later launch always comes with its owner file, so no resume takes records that the
  // device did not write.
  claimAccountRecords(accountID, deviceID, AccountRecords::ClaimRoad::newDevice);

  // From here the client holds the device authority and the session file exists.
  const CorvaneRaveded::StoredDeviceIdentity identity{session.accountID, claimed.deviceID, p.endpoint.host()};
  p.enrolment->adopt(deviceSession, identity, fields_.sessionStore);

  // The device's first wire identity, its first device-authenticated call.
  const auto now = fields_.now();
  Bytes record;
  {
    auto keys = p.wire.exportPrivateForKeychain();
    CorvaneRaveded::WireCrypto::WipeOnExit wipeEncryption(keys.encryption);
    CorvaneRaveded::WireCrypto::WipeOnExit wipeSigning(keys.signing);
    record = CorvaneRaveded::WireCrypto::identityRecord(identifierBytes(claimed.deviceID), p.wire.encryptPublicKey(),
                                                        p.wire.signPublicKey(), keys.signing, wholeSeconds(now), 1);
  }
  emit("identity-publication", "start");
  const auto publication = client.publishDeviceIdentity(
      1, record, Hex::encode(CorvaneRaveded::WireCrypto::sha256(record)), CorvaneRaveded::ProofMaterial::fresh(now));
  if (publication.status != OperationResult::Status::completed) throw RavededRuntimeError::enrolmentNotAuthorised();
  emit("identity-publication", "completed");

  // The device identity last, since its presence marks the profile as enrolled. When it
  // cannot be stored, the session and wire keys of this attempt go too.
  fields_.wireStore->save(identity, 1, p.wire);
  try {
    p.enrolment->persist(identity, *fields_.store);
  } catch (...) {
    try {
      fields_.wireStore->clear();
    } catch (...) {
    }
    try {
      fields_.sessionStore->clear();
    } catch (...) {
    }
    throw;
  }

  // Only the enrolment this completion finished; a newer one begun meanwhile stays pending.
  {
    std::lock_guard lock(pendingMutex_);
    if (pending_ == pending) pending_.reset();
  }

  return activate(p.client, accountID, deviceID, 1, p.wire, deviceSession.cnfAuthKeyID, std::move(runtimeLease),
                  AccountRecords::ClaimRoad::newDevice);
}

// MARK: Restore

ActiveRavededRuntime RavededRuntimeCoordinator::restoreAuthority(const std::string& email, const std::string& password) {
  // Nothing is read before the lease is held.
  std::shared_ptr<DeviceRuntimeLease> lease = acquireRuntimeLease();
  proveRecordsWritable();
  const auto loaded = fields_.store->load();
  const CorvaneRaveded::StoredWireIdentity stored = fields_.wireStore->load(loaded.identity);
  const auto endpoint = CorvaneRaveded::RavededEndpoint::fromHost(loaded.identity.host);
  std::shared_ptr<CorvaneRaveded::RavededClient> client = fields_.clientFactory(endpoint);

  // Always a sign-in, and to the device's own account exactly.
  const AccountSession session = client->createAccountSession(email, RedactedSecret(password), std::nullopt);
  if (session.accountID != loaded.identity.accountID) throw RavededRuntimeError::accountMismatch();

  // A new device session for the stored device id and key; only the session is stored.
  DeviceEnrolment enrolment(endpoint, client, loaded.key);
  const auto challenge = client->deviceSessionChallenge(loaded.identity.deviceID, session);
  const Bytes accountSessionID = identifierBytes(session.accountSessionID);
  const Bytes deviceID = identifierBytes(loaded.identity.deviceID);
  const auto proof = enrolment.sessionProof(accountSessionID, deviceID, challenge);
  const CorvaneRaveded::DeviceSession deviceSession =
      client->createDeviceSession(loaded.identity.deviceID, challenge.challengeID, proof, session);
  enrolment.adopt(deviceSession, loaded.identity, fields_.sessionStore);

  const Bytes accountID = identifierBytes(session.accountID);
  if (stored.generation < 1 || stored.generation > kMaximumWireGeneration) {
    throw RavededRuntimeError::wireKeyMismatch();
  }
  return activate(std::move(client), accountID, deviceID, stored.generation, stored.wire, deviceSession.cnfAuthKeyID,
                  std::move(lease), AccountRecords::ClaimRoad::resumingDevice);
}

}  // namespace ZozoridOziza