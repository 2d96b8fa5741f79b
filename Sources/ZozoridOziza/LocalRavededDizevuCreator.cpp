/*
 * Bootstraps a dizevu as one straight sequence of relay calls, each resting on what the one before
 * returned, and ends with a directory check and a registration save. The roster intent decides the
 * middle: a pending one makes this device sign and publish a roster, any other accepted state goes
 * straight to the check. A refusal or an exception at any step ends the call without undoing the
 * earlier steps, so a repeat leans on idempotency keys derived from the inputs.
 */
#include "ZozoridOziza/LocalRavededDizevuCreator.hpp"

#include <limits>

#include "CorvaneRaveded/AuthControls.hpp"
#include "CorvaneRaveded/ContractV1.hpp"
#include "CorvaneRaveded/DeviceCredential.hpp"
#include "CorvaneRaveded/SealedPackage.hpp"
#include "CorvaneRaveded/WipeOnExit.hpp"
#include "CorvaneRaveded/WireCrypto.hpp"
#include "CorvaneRaveded/WireRoster.hpp"
#include "ZozoridOziza/RavededRuntimeError.hpp"
#include "ZozoridOziza/RavededRuntimeSupport.hpp"
#include "ZozoridOziza/RuntimeIdempotencyKey.hpp"

namespace ZozoridOziza {

using CorvaneRaveded::Bytes;
using CorvaneRaveded::OperationResult;
using CorvaneRaveded::ProofMaterial;
using CorvaneRaveded::RosterIntent;

namespace {

using RavededRuntimeSupport::completedFor;

}  // namespace

LocalRavededDizevuCreator::LocalRavededDizevuCreator(Fields fields) : fields_(std::move(fields)) {
  if (!fields_.now) fields_.now = [] { return std::chrono::system_clock::now(); };
}

std::string LocalRavededDizevuCreator::createDizevu(const std::string& name, const std::vector<std::string>& aiIDs,
                                                    const std::string& requestID,
                                                    CorvaneRaveded::AIProvider provider) {
  if (aiIDs.size() != 1) throw RavededRuntimeError::dizevuBootstrapRejected();
  const std::string& aiID = aiIDs.front();
  auto& client = *fields_.client;
  // A lambda rather than one shared value, so each relay call carries its own proof, stamped when
  // that call is made.
  const auto fresh = [this] { return ProofMaterial::fresh(fields_.now()); };

  // The request id is left out on purpose of scope: the key depends on the AI and provider alone,
  // so creating a second dizevu for the same AI repeats the publication under the same key.
  const std::string agentKey =
      runtimeIdempotencyKey(RuntimeIdempotencyLabel::agentBootstrap,
                            {idempotencyField(aiID), idempotencyField(CorvaneRaveded::rawValue(provider))});
  if (!completedFor(client.publishAgent(aiID, provider, std::nullopt, agentKey, fresh()), aiID)) {
    throw RavededRuntimeError::dizevuBootstrapRejected();
  }

  // Here the request id does count, which keeps two requests for the same name and AI apart while
  // a repeat of one request gets the same key.
  const std::string createKey = runtimeIdempotencyKey(
      RuntimeIdempotencyLabel::createRequest, {idempotencyField(requestID), idempotencyField(name), idempotencyField(aiID)});
  const OperationResult created = client.createDizevu(name, aiIDs, createKey, fresh());
  // The id must be present and be exactly 16 bytes of lower-case hex before it is used, because
  // the decode below is dereferenced without a check.
  if (created.status != OperationResult::Status::completed || !created.resourceID ||
      !CorvaneRaveded::exactLowerHex(*created.resourceID, 16)) {
    throw RavededRuntimeError::dizevuBootstrapRejected();
  }
  const std::string dizevuID = *created.resourceID;
  const Bytes dizevuBytes = *CorvaneRaveded::Hex::decode(dizevuID);

  const RosterIntent intent = client.rosterIntent(dizevuID, fresh());
  if (intent.dizevuID != dizevuID || intent.state == RosterIntent::State::cancelled) {
    throw RavededRuntimeError::dizevuBootstrapRejected();
  }
  if (intent.state == RosterIntent::State::pending) {
    // Adding one to the largest 64-bit value would wrap to epoch 0. A predecessor epoch of 0 gives
    // epoch 1.
    if (intent.predecessorEpoch == std::numeric_limits<std::uint64_t>::max()) {
      throw RavededRuntimeError::dizevuBootstrapRejected();
    }
    const std::uint64_t epoch = intent.predecessorEpoch + 1;
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(fields_.now().time_since_epoch()).count();
    const Bytes signKeyID = CorvaneRaveded::WireCrypto::keyID(2, fields_.wire.signPublicKey());
    CorvaneRaveded::WireRoster::Member owner;
    owner.userID = fields_.accountID;
    owner.agentID = aiID;
    owner.deviceID = fields_.deviceID;
    owner.encKeyID = CorvaneRaveded::WireCrypto::keyID(1, fields_.wire.encryptPublicKey());
    owner.signKeyID = signKeyID;
    owner.keyGeneration = fields_.wireGeneration;
    owner.role = CorvaneRaveded::WireRoster::Role::owner;

    Bytes record;
    {
      // The block bounds the life of the exported private keys: both guards are destroyed before
      // `keys`, also when signing throws, and only the signed record leaves.
      auto keys = fields_.wire.exportPrivateForKeychain();
      CorvaneRaveded::WireCrypto::WipeOnExit wipeEncryption(keys.encryption);
      CorvaneRaveded::WireCrypto::WipeOnExit wipeSigning(keys.signing);
      record = CorvaneRaveded::WireRoster::signedRoster(dizevuBytes, epoch, intent.predecessorHash,
                                                        seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds),
                                                        fields_.deviceID, signKeyID, {owner}, keys.signing);
    }
    // The key is the hash of the signed record, so it stands for exactly these bytes; a record
    // that differs in any field gets another key.
    const std::string rosterKey = CorvaneRaveded::Hex::encode(CorvaneRaveded::WireCrypto::sha256(record));
    if (!completedFor(client.publishRoster(dizevuID, epoch, intent.intentVersion, intent.predecessorHash, record,
                                           rosterKey, fresh()),
                      dizevuID)) {
      throw RavededRuntimeError::dizevuBootstrapRejected();
    }
  }

  // Runs for a roster published just now and for one found already published, so both paths meet
  // the same check.
  const auto verified = fields_.directory->resolve(dizevuBytes, {aiID}, std::nullopt);
  if (verified.senderAIID != aiID) throw RavededRuntimeError::dizevuBootstrapRejected();

  // Saved last, so that a registration is stored only for a dizevu the directory has resolved to
  // this AI.
  fields_.registrationStore->save({CorvaneRaveded::Hex::encode(fields_.accountID),
                                   CorvaneRaveded::Hex::encode(fields_.deviceID), aiID, dizevuID, name, provider});
  return dizevuID;
}

}  // namespace ZozoridOziza
