// Feeds arbitrary relay bodies to the contract decoders. The first byte picks the decoder, the rest
// is the body. A decoder may only refuse with StrictJSONError or RavededError (anything else escapes
// and is reported as a crash), and what it accepts must satisfy the record's own rules.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "CorvaneRaveded/ContractV1.hpp"
#include "CorvaneRaveded/DeviceCredential.hpp"
#include "CorvaneRaveded/StrictJSON.hpp"
#include "CorvaneRaveded/WireCrypto.hpp"

namespace {

using namespace CorvaneRaveded;

void decodeObjectRecord(std::uint8_t which, ByteView body) {
  const JSONValue::Object object = StrictJSON::parseObject(body);
  switch (which % 7) {
    case 0: AccountSession::decode(object); break;
    case 1: {
      const auto session = DeviceSession::decode(object);
      if (session.initialDPoPNonce.size() != 32) std::abort();
      break;
    }
    case 2: StrongVerificationGrant::decode(object); break;
    case 3: {
      const auto ticket = PairTicket::decode(object, PairRequestVariant::d003a);
      if (!ticket.proof || ticket.proof->nonce.size() != 32) std::abort();
      break;
    }
    case 4: PairTicket::decode(object, PairRequestVariant::legacy); break;
    case 5: PairClaimResult::decode(object); break;
    default: {
      const auto challenge = DeviceSessionChallenge::decode(object);
      if (challenge.expiresAt <= challenge.issuedAt) std::abort();
      break;
    }
  }
}

void decode(std::uint8_t selector, ByteView body) {
  switch (selector % 5) {
    case 0: APIErrorEnvelope::decode(body); break;
    case 1: OperationResult::decode(body).validate(); break;
    case 2: {
      const auto delivery = DeliveryResult::decode(body);
      if (!exactLowerHex(delivery.deliveryID, 16)) std::abort();
      break;
    }
    case 3:
      for (const auto& envelope : RavededEnvelope::decodeList(body)) {
        const auto payload = envelope.canonicalPayloadBytes();
        if (!payload || Hex::encode(WireCrypto::sha256(*payload)) != envelope.payloadHash) std::abort();
      }
      break;
    default: decodeObjectRecord(static_cast<std::uint8_t>(selector / 5), body); break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  try {
    decode(data[0], ByteView(data + 1, size - 1));
  } catch (const StrictJSONError&) {
  } catch (const RavededError&) {
  }
  return 0;
}
