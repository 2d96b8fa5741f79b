/*
 * Moves a sealed payload from one device to another through two stores in the relay state: a list
 * of envelopes waiting for pickup and a map of deliveries that records how each one ended.
 * Publishing fills both under one id, claiming marks the recipient's envelopes but leaves them
 * listed, and acknowledging removes the envelope alone. The delivery therefore outlives its
 * envelope and can still be read or updated afterwards. Publishing and state updates first look
 * for a stored answer and save their own on success, so a repeated request does not act twice.
 */
#include <algorithm>

#include "CorvaneRaveded/DeviceCredential.hpp"
#include "CorvaneRaveded/StrictJSON.hpp"
#include "CorvaneRaveded/WireCrypto.hpp"
#include "TestSupport/RelayDouble.hpp"
#include "TestSupport/RelayDoubleHandlers.hpp"

namespace TestSupport {

using CorvaneRaveded::JSONValue;
using namespace RelayDoubleHandlers;

// Envelopes and deliveries: publication (201 with the delivery id as resource), claim of the
// envelopes addressed to the caller, acknowledgement conditional on the payload hash, and
// delivery states read and updated by id.
void registerEnvelopeRoutes(RelayDouble& relay) {
  relay.addRoute("POST", "/dizevus/([0-9a-f]{32})/envelopes", RelayDoubleAuth::device, [](RelayDoubleCall& call) {
    std::string slot;
    if (auto answer = replay(call, legacyType, 201, slot)) return *answer;
    auto body = bodyObject(call.request);
    // The size check makes the body exact: a third field is refused, not ignored.
    if (!body || body->size() != 2) return RelayDoubleAnswer::error(400, "INVALID_CONTRACT");
    const std::string payload = member(*body, "payload");
    const std::string toDevice = member(*body, "to_device");
    auto payloadBytes = CorvaneRaveded::CanonicalBase64::decode(payload);
    if (!payloadBytes || toDevice.size() != 32) return RelayDoubleAnswer::error(400, "INVALID_CONTRACT");
    RelayDoubleEnvelope envelope;
    envelope.id = relayDoubleRandomHex(16);
    envelope.dizevuID = call.captures[0];
    envelope.fromDevice = call.device->deviceID;
    envelope.toDevice = toDevice;
    envelope.payload = payload;
    // The hash covers the decoded bytes, not the base64 text. The recipient must send back this
    // same value to acknowledge the envelope.
    envelope.payloadHash = CorvaneRaveded::Hex::encode(CorvaneRaveded::WireCrypto::sha256(*payloadBytes));
    envelope.createdAt = call.state.now;
    // One delivery per envelope, under the envelope's id: the sender learns it as the publication's
    // resource id, the recipient reports the delivery's states under the id of the envelope it
    // claimed, and both must name the same delivery.
    envelope.deliveryID = envelope.id;
    call.state.deliveries[envelope.deliveryID] = {envelope.deliveryID, envelope.id, "WAITING", std::nullopt};
    call.state.envelopes.push_back(envelope);
    call.state.envelopesPublished += 1;
    const std::string result = operationResult(call.state, "WAITING", envelope.deliveryID);
    // Only success is stored here; the error returns above leave the slot unfilled. A repeat then
    // gets the same delivery id instead of publishing a second envelope.
    call.state.idempotentAnswers[slot] = result;
    return RelayDoubleAnswer::json(201, result, legacyType);
  });

  relay.addRoute("GET", "/envelopes", RelayDoubleAuth::device, [](RelayDoubleCall& call) {
    JSONValue::Array list;
    for (auto& envelope : call.state.envelopes) {
      // The claimed flag is not consulted, so an envelope is listed again on each call until it is
      // acknowledged. With 70 waiting for the caller, the first 64 in publication order are
      // returned and marked; the other 6 appear once earlier ones are deleted.
      if (envelope.toDevice != call.device->deviceID || list.size() == 64) continue;
      envelope.claimed = true;
      list.push_back(JSONValue::object({{"created_at", JSONValue::integer(envelope.createdAt)},
                                        {"dizevu_id", JSONValue::string(envelope.dizevuID)},
                                        {"from_device", JSONValue::string(envelope.fromDevice)},
                                        {"id", JSONValue::string(envelope.id)},
                                        {"payload", JSONValue::string(envelope.payload)},
                                        {"payload_hash", JSONValue::string(envelope.payloadHash)},
                                        {"to_device", JSONValue::string(envelope.toDevice)}}));
    }
    return RelayDoubleAnswer::json(200, CorvaneRaveded::StrictJSON::write(JSONValue::array(std::move(list))));
  });

  relay.addRoute("DELETE", "/envelopes/([0-9a-f]{32})", RelayDoubleAuth::device, [](RelayDoubleCall& call) {
    auto& envelopes = call.state.envelopes;
    // Matching the recipient as well as the id gives another device's envelope the same 404 as an
    // unknown id.
    auto found = std::find_if(envelopes.begin(), envelopes.end(), [&](const RelayDoubleEnvelope& envelope) {
      return envelope.id == call.captures[0] && envelope.toDevice == call.device->deviceID;
    });
    if (found == envelopes.end()) return RelayDoubleAnswer::error(404, "NOT_FOUND");
    // The header value includes the double quotes, so a bare hash does not match. On a mismatch
    // the envelope stays in the list and can be claimed again.
    if (call.request.header("If-Match") != "\"" + found->payloadHash + "\"") {
      return RelayDoubleAnswer::error(412, "CONFLICT");
    }
    envelopes.erase(found);
    return RelayDoubleAnswer::json(200, operationResult(call.state, "COMPLETED"));
  });

  relay.addRoute("GET", "/deliveries/([0-9a-f]{32})", RelayDoubleAuth::device, [](RelayDoubleCall& call) {
    auto found = call.state.deliveries.find(call.captures[0]);
    if (found == call.state.deliveries.end()) return RelayDoubleAnswer::error(404, "NOT_FOUND");
    return RelayDoubleAnswer::json(
        200, CorvaneRaveded::StrictJSON::write(JSONValue::object({{"contract_version", JSONValue::integer(1)},
                                                                  {"delivery_id", JSONValue::string(found->first)},
                                                                  {"state", JSONValue::string(found->second.state)}})));
  });

  relay.addRoute("PUT", "/deliveries/([0-9a-f]{32})", RelayDoubleAuth::device, [](RelayDoubleCall& call) {
    std::string slot;
    if (auto answer = replay(call, contractType, 200, slot)) return *answer;
    auto found = call.state.deliveries.find(call.captures[0]);
    if (found == call.state.deliveries.end()) return RelayDoubleAnswer::error(404, "NOT_FOUND");
    auto body = bodyObject(call.request);
    if (!body) return RelayDoubleAnswer::error(400, "INVALID_CONTRACT");
    const std::string state = member(*body, "state");
    static const std::vector<std::string> states{"WAITING", "NEEDS_APPROVAL", "DELIVERED", "COMPLETED",
                                                 "NOT_DELIVERED"};
    // The comparison is exact, so "delivered" in lower case gets a 400 and the stored state is
    // unchanged.
    if (std::find(states.begin(), states.end(), state) == states.end()) {
      return RelayDoubleAnswer::error(400, "INVALID_CONTRACT");
    }
    found->second.state = state;
    // An update without this field keeps the hash recorded by an earlier one.
    if (body->count("outcome_hash") != 0) found->second.outcomeHash = member(*body, "outcome_hash");
    // COMPLETED describes the update operation, not the delivery: setting NOT_DELIVERED is
    // answered the same way.
    const std::string result = operationResult(call.state, "COMPLETED");
    call.state.idempotentAnswers[slot] = result;
    return RelayDoubleAnswer::json(200, result);
  });
}

}  // namespace TestSupport
