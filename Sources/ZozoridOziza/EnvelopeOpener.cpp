#include "ZozoridOziza/EnvelopeOpener.hpp"

#include <stdexcept>

#include "CorvaneRaveded/DeviceCredential.hpp"
#include "CorvaneRaveded/EnvelopeSealer.hpp"
#include "CorvaneRaveded/PackageOpening.hpp"
#include "CorvaneRaveded/WireCrypto.hpp"
#include "CorvaneRaveded/WireOpenContext.hpp"
#include "CorvaneRaveded/WireSemanticMessage.hpp"
#include "ZozoridOziza/RavededRuntimeSupport.hpp"

namespace ZozoridOziza {

namespace {

using RavededRuntimeSupport::wholeSeconds;
using CorvaneRaveded::WireOpenValidationError;

ADR0006EnvelopeOpener::Clock orSystemClock(ADR0006EnvelopeOpener::Clock clock) {
  if (clock) return clock;
  return [] { return std::chrono::system_clock::now(); };
}

}  // namespace

ADR0006EnvelopeOpener::ADR0006EnvelopeOpener(std::shared_ptr<CorvaneRaveded::RavededWireDirectory> directory,
                                             CorvaneRaveded::Bytes localDeviceID, Clock now)
    : localDeviceID_(std::move(localDeviceID)), now_(orSystemClock(std::move(now))) {
  if (!directory) throw std::invalid_argument("envelope opener needs a wire directory");
  open_ = [directory = std::move(directory)](CorvaneRaveded::ByteView package, CorvaneRaveded::ByteView dizevuID,
                                             std::uint64_t seconds) { return directory->open(package, dizevuID, seconds); };
}

ADR0006EnvelopeOpener::ADR0006EnvelopeOpener(PackageOpen open, CorvaneRaveded::Bytes localDeviceID, Clock now)
    : open_(std::move(open)), localDeviceID_(std::move(localDeviceID)), now_(orSystemClock(std::move(now))) {
  if (!open_) throw std::invalid_argument("envelope opener needs a package opening");
}

ImportedRavededMessage ADR0006EnvelopeOpener::open(const CorvaneRaveded::RavededEnvelope& envelope) {
  const auto dizevuID = CorvaneRaveded::Hex::decode(envelope.dizevuID);
  if (!dizevuID || dizevuID->size() != 16) throw EnvelopeOpenFailure::terminalInvalid();
  const auto package = envelope.canonicalPayloadBytes();
  if (!package) throw EnvelopeOpenFailure::terminalInvalid();
  // The relay's statement of the hash must be the exact text; a differently cased hash names
  // another record than the one every store and the deletion key on.
  const std::string packageHash = CorvaneRaveded::Hex::encode(CorvaneRaveded::WireCrypto::sha256(*package));
  if (packageHash != envelope.payloadHash) throw EnvelopeOpenFailure::terminalInvalid();

  const std::uint64_t now = wholeSeconds(now_());
  CorvaneRaveded::WireOpenedEnvelope opened;
  try {
    opened = open_(*package, *dizevuID, now);
  } catch (const CorvaneRaveded::WireCrypto::OpenError&) {
    throw EnvelopeOpenFailure::terminalInvalid();
  } catch (const WireOpenValidationError& error) {
    // Route and keys are fixed by the package itself; a roster not yet listed or a clock outside the
    // window may change by the next claim.
    switch (error.errorCase()) {
      case WireOpenValidationError::Case::routeMismatch:
      case WireOpenValidationError::Case::keyMismatch: throw EnvelopeOpenFailure::terminalInvalid();
      case WireOpenValidationError::Case::rosterMismatch:
      case WireOpenValidationError::Case::invalidTime: throw;
    }
    throw;
  }

  CorvaneRaveded::WireSemanticMessage message;
  try {
    message = CorvaneRaveded::WireSemanticMessage::decode(opened, localDeviceID_);
  } catch (const std::exception&) {
    throw EnvelopeOpenFailure::terminalInvalid();
  }
  ImportedRavededMessage imported{std::move(message), envelope.id, envelope.payloadHash, packageHash, false, std::nullopt};
  // Which recipient AI the package is for, when the sender bound its delivery id to one under the
  // content key; a sender that draws its ids at random names none.
  const CorvaneRaveded::Bytes& contentKey = opened.package.contentKey;
  if (contentKey.size() != CorvaneRaveded::WireCrypto::rawKeyBytes) return imported;
  for (const std::string& recipient : imported.message.recipientAIIDs) {
    const auto aiID = CorvaneRaveded::Hex::decode(recipient);
    if (!aiID || aiID->size() != 16) continue;
    if (CorvaneRaveded::WireCrypto::recipientAIDeliveryID(contentKey, *aiID) == opened.package.deliveryID) {
      imported.sealedForAIID = recipient;
      break;
    }
  }
  return imported;
}

}  // namespace ZozoridOziza
