/*
 * Seals one message by hand, places it in the relay double and reads it back through the tools of
 * a runtime resumed from stored credentials. The enrolled device plays both sides, so the same
 * wire keys seal and open. The roster is listed first because its hash goes into both the message
 * and the seal, and the envelope is queued before the list and get tools are called.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "CorvaneRaveded/EnvelopeSealer.hpp"
#include "CorvaneRaveded/StrictJSON.hpp"
#include "CorvaneRaveded/WireSemanticMessage.hpp"
#include "RuntimeTestSupport.hpp"

// The activated runtime's tool server receives through the envelope opener that activation gives it.

namespace ZozoridOziza {
namespace {

using CorvaneRaveded::JSONValue;
using namespace RuntimeTesting;

TEST(RuntimeInbound, AnActivatedRuntimeClaimsOpensAndReadsItsEnvelopes) {
  TestSupport::RelayDouble relay;
  EnrolledProfile enrolled(relay);
  const std::string dizevuID = TestSupport::relayDoubleRandomHex(16);
  const std::string aiID = TestSupport::relayDoubleRandomHex(16);
  // Signs epoch 1 with an owner row for this AI and lists it at the relay; the returned entry
  // supplies the hash used below.
  const auto roster = enrolled.listRoster(dizevuID, {aiID});
  // Works from the credential files that the EnrolledProfile constructor has already written.
  const auto runtime = enrolled.coordinator()->resumePersistedAuthority();

  // A note this device leaves for its own AI: sender and recipient are the one roster row.
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  // The epoch and roster hash must be those of the roster listed above, and the seal below repeats
  // the same pair.
  const CorvaneRaveded::WireSemanticDraft draft{bytesOfHex(dizevuID), 1, roster.rosterHash, aiID, {aiID},
                                                "nota para después", std::nullopt, {}};
  // Besides the JSON, this yields the event id and the validity window, which the seal has to
  // carry unchanged.
  const auto written = CorvaneRaveded::WireSemanticMessage::write(draft, now);
  auto keys = enrolled.wire.exportPrivateForKeychain();
  const Bytes device = bytesOfHex(enrolled.deviceID);
  const Bytes package =
      CorvaneRaveded::WireCrypto::sealFreshFanout(written.json, bytesOfHex(dizevuID), device,
                                                  enrolled.wire.signPublicKey(), keys.signing,
                                                  {{device, enrolled.wire.encryptPublicKey()}}, 1, roster.rosterHash,
                                                  written.notBefore, written.notAfter, written.eventID)
          .packages.front()
          .result.package;
  TestSupport::RelayDoubleEnvelope envelope;
  // The envelope gets a random id of its own, unrelated to the event id by which the tools name
  // the message.
  envelope.id = TestSupport::relayDoubleRandomHex(16);
  envelope.dizevuID = dizevuID;
  envelope.fromDevice = enrolled.deviceID;
  envelope.toDevice = enrolled.deviceID;
  envelope.payload = CorvaneRaveded::CanonicalBase64::encode(package);
  // The hash covers the raw package bytes, not their Base64 text in the payload.
  envelope.payloadHash = CorvaneRaveded::Hex::encode(CorvaneRaveded::WireCrypto::sha256(package));
  // Goes straight into the double's state, so no send request takes part in this test.
  relay.withState([&](TestSupport::RelayDoubleState& state) { state.envelopes.push_back(envelope); });

  const std::string eventID = CorvaneRaveded::Hex::encode(written.eventID);
  // The exact text is compared, so key order and spacing count. The one id listed is the event id,
  // not the envelope's.
  EXPECT_EQ(runtime.dispatch("corvane.messages.list",
                             {{"contract_version", JSONValue::integer(1)},
                              {"dizevu_id", JSONValue::string(dizevuID)},
                              {"limit", JSONValue::integer(10)}},
                             std::nullopt, std::stop_token()),
            "{\"contract_version\":1,\"message_ids\":[\"" + eventID + "\"]}");
  // Asks for the message by the id that the list call has just returned.
  const auto view = CorvaneRaveded::StrictJSON::parseObject(runtime.dispatch(
      "corvane.message.get",
      {{"contract_version", JSONValue::integer(1)}, {"message_id", JSONValue::string(eventID)}}, std::nullopt, std::stop_token()));
  EXPECT_EQ(*view.at("message").objectValue()->at("body").stringValue(), "nota para después");
}

}  // namespace
}  // namespace ZozoridOziza
