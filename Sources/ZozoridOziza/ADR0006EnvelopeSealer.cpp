/*
 * Turns one outbound message into sealed envelopes, one for each recipient the resolver names. The
 * seal method resolves the recipients, then takes the lock, stamps the time, draws an event id,
 * writes the semantic JSON and passes it to the wire layer's fan-out. The resulting packages are
 * checked against the resolution before they are returned as envelopes. Epoch and roster hash come
 * from that single resolution and go into both the JSON and the fan-out, so the two agree.
 * semanticMessageMayFit runs the same writer and size test without keys or a resolver.
 */
#include "ZozoridOziza/ADR0006EnvelopeSealer.hpp"

#include <stdexcept>

#include "CorvaneRaveded/DeviceCredential.hpp"
#include "CorvaneRaveded/EnvelopeSealer.hpp"
#include "CorvaneRaveded/SealedPackage.hpp"
#include "CorvaneRaveded/WipeOnExit.hpp"
#include "CorvaneRaveded/WireCrypto.hpp"
#include "CorvaneRaveded/WireSemanticMessage.hpp"
#include "ZozoridOziza/RavededToolArguments.hpp"

namespace ZozoridOziza {

namespace {

using CorvaneRaveded::Bytes;
namespace Hex = CorvaneRaveded::Hex;
using CorvaneRaveded::WireSemanticDraft;
using CorvaneRaveded::WireSemanticMessage;

// Shared by the early check and by sealing, so both apply one limit. The limit is inclusive: JSON
// of exactly maxSemanticBytes still fits.
bool fitsLargestBucket(const Bytes& semanticJSON) {
  return semanticJSON.size() <= CorvaneRaveded::WireCrypto::maxSemanticBytes;
}

}  // namespace

bool semanticMessageMayFit(std::string_view dizevuID, const std::vector<std::string>& recipientAIIDs,
                           const std::string& body, const std::vector<std::string>& fileTransferIDs,
                           const std::optional<std::string>& replyToEventID) {
  auto dizevu = Hex::decode(dizevuID);
  // Sixteen bytes are 32 hex digits; 30 digits would decode to 15 bytes and be refused here.
  if (!dizevu || dizevu->size() != 16) throw RavededToolError::invalidArguments("dizevu_id");
  // Every other member has a fixed width; epoch 1 and the clock at 0 are the shortest numbers.
  const WireSemanticDraft shortest{*dizevu,       1,    Bytes(32, 0), std::string(32, '0'), recipientAIIDs,
                                   body,          replyToEventID,     fileTransferIDs};
  // A real epoch of 250 takes two digits more than the 1 written here, so a body that only just
  // fits can still be refused by seal.
  return fitsLargestBucket(WireSemanticMessage::write(shortest, 0, Bytes(16, 0)).json);
}

// Wraps the directory in a resolver and delegates, so seal knows a single way to resolve. The
// lambda owns a share of the directory, which keeps it alive as long as the sealer.
ADR0006EnvelopeSealer::ADR0006EnvelopeSealer(std::shared_ptr<CorvaneRaveded::RavededWireDirectory> directory,
                                             Bytes localDeviceID, CorvaneRaveded::LocalWireIdentity localWire,
                                             Clock now)
    : ADR0006EnvelopeSealer(
          [directory = std::move(directory)](CorvaneRaveded::ByteView dizevuID,
                                             const std::vector<std::string>& recipientAIIDs,
                                             const std::optional<std::string>& senderAIID) {
            return directory->resolve(dizevuID, recipientAIIDs, senderAIID);
          },
          std::move(localDeviceID), std::move(localWire), std::move(now)) {}

ADR0006EnvelopeSealer::ADR0006EnvelopeSealer(Resolver resolve, Bytes localDeviceID,
                                             CorvaneRaveded::LocalWireIdentity localWire, Clock now)
    : resolve_(std::move(resolve)),
      localDeviceID_(std::move(localDeviceID)),
      localWire_(std::move(localWire)),
      now_(std::move(now)) {
  // Tests the member, since the parameter has already been moved from. An empty function is
  // refused at construction instead of failing at the first seal.
  if (!resolve_) throw std::invalid_argument("envelope sealer needs a wire directory");
}

// Whole seconds since the Unix epoch, with the fraction dropped: 12.9 s becomes 12. A clock set
// before 1970 gives 0, which is also the smallest value the early size check assumes.
std::int64_t ADR0006EnvelopeSealer::nowSeconds() const {
  const auto now = now_ ? now_() : std::chrono::system_clock::now();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  return seconds < 0 ? 0 : seconds;
}

// All or nothing: a throw at any step returns no envelopes. Position ties the steps together,
// because entry i of the resolved recipients, of the sealing recipients and of the packages must
// mean the same recipient.
std::vector<SealedRavededEnvelope> ADR0006EnvelopeSealer::seal(const std::string& body, const std::string& dizevuID,
                                                               const std::vector<std::string>& recipientAIIDs,
                                                               const std::optional<std::string>& senderAIID,
                                                               const std::vector<std::string>& fileTransferIDs,
                                                               const std::optional<std::string>& replyToEventID) {
  const auto dizevu = Hex::decode(dizevuID);
  if (!dizevu || dizevu->size() != 16) throw RavededToolError::invalidArguments("dizevu_id");

  // The relay reads of the resolution happen before the turn is taken.
  const CorvaneRaveded::WireSendSnapshot target = resolve_(*dizevu, recipientAIIDs, senderAIID);
  // No device to seal for: no envelope, which preparation answers as not authorised.
  if (target.recipients.empty()) return {};

  // Held until return. The clock is read after the lock is taken, so a call that had to wait is
  // stamped with the time its own sealing starts.
  std::lock_guard turn(sealing_);
  const std::int64_t now = nowSeconds();
  Bytes eventID = CorvaneRaveded::WireCrypto::secureRandom(16);
  // The sender is the one the resolution settled on, not the optional argument.
  const WireSemanticDraft draft{*dizevu,          target.roster.epoch, target.roster.rosterHash, target.senderAIID,
                                recipientAIIDs,   body,                replyToEventID,           fileTransferIDs};
  const CorvaneRaveded::WrittenWireSemanticMessage written = WireSemanticMessage::write(draft, now, eventID);
  if (!fitsLargestBucket(written.json)) {
    throw RavededToolError::invalidArguments(std::string(oversizedMessageReason));
  }

  // Both private keys are exported although only the signing key is used below, so both need
  // wiping. The guards are declared after the keys and therefore run before the keys are
  // destroyed, on a throw as well as on return.
  auto keys = localWire_.exportPrivateForKeychain();
  CorvaneRaveded::WireCrypto::WipeOnExit wipeEncryption(keys.encryption);
  CorvaneRaveded::WireCrypto::WipeOnExit wipeSigning(keys.signing);
  // Each package carries the delivery id bound to its recipient AI under the message's content key,
  // so that a device holding several of the recipients knows which package (and which relay
  // envelope) is whose, and nobody without the key learns anything from it.
  std::vector<CorvaneRaveded::WireCrypto::Recipient> recipients = target.sealingRecipients();
  for (std::size_t index = 0; index < recipients.size(); ++index) {
    const auto aiID = Hex::decode(target.recipients[index].aiID);
    if (!aiID || aiID->size() != 16) throw RavededToolError::invalidArguments("recipient_ai_ids");
    recipients[index].recipientAIID = *aiID;
  }
  const CorvaneRaveded::WireCrypto::FanoutResult sealed = CorvaneRaveded::WireCrypto::sealFreshFanout(
      written.json, *dizevu, localDeviceID_, localWire_.signPublicKey(), keys.signing, recipients,
      target.roster.epoch, target.roster.rosterHash, written.notBefore, written.notAfter, eventID);

  // The wire layer must have sealed exactly what was asked: this event, one package per recipient
  // device in order. Anything else would bind an envelope to the wrong message or AI.
  if (sealed.eventID != eventID) throw RavededToolError::invalidArguments("wire event binding");
  // Checked before the loop below, which uses the package index to read target.recipients.
  if (sealed.packages.size() != target.recipients.size()) {
    throw RavededToolError::invalidArguments("wire recipient binding");
  }
  const std::string eventHex = Hex::encode(eventID);
  std::vector<SealedRavededEnvelope> envelopes;
  envelopes.reserve(sealed.packages.size());
  for (std::size_t index = 0; index < sealed.packages.size(); ++index) {
    const auto& package = sealed.packages[index];
    const auto& recipient = target.recipients[index];
    // An equal count does not prove the order: packages for devices B, A against recipients A, B
    // would pass the count and stop here at index 0.
    if (package.recipientDeviceID != recipient.deviceID) {
      throw RavededToolError::invalidArguments("wire recipient binding");
    }
    envelopes.push_back(SealedRavededEnvelope{eventHex, recipient.aiID, package.result.package,
                                              Hex::encode(package.recipientDeviceID), package.result.idempotencyKey});
  }
  return envelopes;
}

}  // namespace ZozoridOziza
