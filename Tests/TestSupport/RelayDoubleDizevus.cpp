/*
 * Takes a device from published AIs to a signed roster. Agents go into state.agents, POST /dizevus
 * checks its ai_ids against those entries and stores a dizevu with a roster intent, the GET shows
 * that intent, and the roster PUT appends to state.rosters when the record answers it. The three
 * writing routes first ask replay for an earlier answer and, on success, store their result in
 * state.idempotentAnswers under the same slot. For one dizevu the calls have to come in that
 * order.
 */
#include <charconv>

#include "CorvaneRaveded/ContractV1.hpp"
#include "CorvaneRaveded/DeviceCredential.hpp"
#include "CorvaneRaveded/SealedPackage.hpp"
#include "CorvaneRaveded/StrictJSON.hpp"
#include "CorvaneRaveded/WireCrypto.hpp"
#include "CorvaneRaveded/WireIdentityRecord.hpp"
#include "CorvaneRaveded/WireRoster.hpp"
#include "TestSupport/RelayDouble.hpp"
#include "TestSupport/RelayDoubleHandlers.hpp"
#include "TestSupport/RelayDoubleRosters.hpp"

namespace TestSupport {

using CorvaneRaveded::Bytes;
using CorvaneRaveded::ByteView;
using CorvaneRaveded::JSONValue;
using namespace RelayDoubleHandlers;

namespace {

// The 16 counts bytes, so an id has 32 lower-case hex digits, the same form the route patterns
// capture and state.agents is keyed by.
bool isLowerHexID(const std::string& text) { return CorvaneRaveded::exactLowerHex(text, 16); }

// The bootstrap intent of a new dizevu: its record is the creation request as the relay keeps it,
// hashed under the bootstrap label.
RelayDoubleRosterIntent bootstrapIntent(const RelayDoubleDizevu& dizevu) {
  // The dizevu must already have its id, name and AI ids when this runs, since all three go into
  // the hashed record; changing one afterwards would leave recordHash describing something else.
  JSONValue::Array ids;
  for (const auto& aiID : dizevu.aiIDs) ids.push_back(JSONValue::string(aiID));
  RelayDoubleRosterIntent intent;
  intent.record = CorvaneRaveded::bytesOf(CorvaneRaveded::StrictJSON::write(JSONValue::object({
      {"ai_ids", JSONValue::array(std::move(ids))},
      {"dizevu_id", JSONValue::string(dizevu.dizevuID)},
      {"name", JSONValue::string(dizevu.name)},
  })));
  // The hash input is the label, one zero byte, then the record's JSON bytes. The zero marks where
  // the label ends, so label and record cannot run into each other.
  Bytes input = CorvaneRaveded::bytesOf("CORVANE-ROSTER-INTENT-BOOTSTRAP-HASH-V1");
  input.push_back(0);
  CorvaneRaveded::append(input, intent.record);
  intent.recordHash = CorvaneRaveded::WireCrypto::sha256(input);
  return intent;
}

// A client needs two values from this body for its roster PUT: intent_version goes back in the
// body, and predecessor_hash goes back, quoted, in If-Match.
std::string intentBody(const RelayDoubleDizevu& dizevu) {
  const auto& intent = dizevu.intent;
  return CorvaneRaveded::StrictJSON::write(JSONValue::object({
      {"contract_version", JSONValue::integer(1)},
      {"dizevu_id", JSONValue::string(dizevu.dizevuID)},
      {"intent_version", JSONValue::integer(static_cast<std::int64_t>(intent.intentVersion))},
      {"predecessor_epoch", JSONValue::integer(static_cast<std::int64_t>(intent.predecessorEpoch))},
      {"predecessor_hash", JSONValue::string(CorvaneRaveded::Hex::encode(intent.predecessorHash))},
      {"record", JSONValue::string(CorvaneRaveded::CanonicalBase64::encode(intent.record))},
      {"record_format", JSONValue::string(intent.recordFormat)},
      {"record_hash", JSONValue::string(CorvaneRaveded::Hex::encode(intent.recordHash))},
      {"state", JSONValue::string(intent.state)},
  }));
}

}  // namespace

// Agents and dizevus: a device publishes its local AIs (idempotent per key; an AI id belongs to the
// device that published it first), creates a dizevu for AIs it published (201 with the new dizevu
// id as resource) with a pending bootstrap roster intent, reads that intent, and publishes the first
// roster against it. A published roster must continue the stored chain (the If-Match hash, the next
// epoch, the intent's version), be signed by the caller with a key of its published identity, and
// verify as the next epoch of the chain; it is then listed with the dizevu's rosters and fulfils the
// intent (carrying exactly the rows a snapshot intent proposed), whose admitted acceptances turn
// active.
void registerDizevuRoutes(RelayDouble& relay) {
  relay.addRoute("PUT", "/devices/self/agents/([0-9a-f]{32})", RelayDoubleAuth::device, [](RelayDoubleCall& call) {
    std::string slot;
    if (auto answer = replay(call, contractType, 200, slot)) return *answer;
    auto body = bodyObject(call.request);
    if (!body) return RelayDoubleAnswer::error(400, "INVALID_CONTRACT");
    const std::string provider = member(*body, "provider");
    if (!CorvaneRaveded::aiProviderFromRaw(provider)) return RelayDoubleAnswer::error(400, "INVALID_CONTRACT");
    const std::string& aiID = call.captures[0];
    auto existing = call.state.agents.find(aiID);
    // An id held by another device is a conflict, while its own device may publish it again. The
    // new entry then replaces the old one whole, so a background_worker_version left out the
    // second time is gone.
    if (existing != call.state.agents.end() && existing->second.deviceID != call.device->deviceID) {
      return RelayDoubleAnswer::error(409, "CONFLICT");
    }
    RelayDoubleAgent agent{aiID, call.device->deviceID, provider, std::nullopt};
    if (body->count("background_worker_version") != 0) {
      agent.backgroundWorkerVersion = member(*body, "background_worker_version");
    }
    call.state.agents[aiID] = agent;
    const std::string result = operationResult(call.state, "COMPLETED", aiID);
    call.state.idempotentAnswers[slot] = result;
    return RelayDoubleAnswer::json(200, result);
  });

  relay.addRoute("POST", "/dizevus", RelayDoubleAuth::device, [](RelayDoubleCall& call) {
    std::string slot;
    if (auto answer = replay(call, contractType, 201, slot)) return *answer;
    auto body = bodyObject(call.request);
    if (!body) return RelayDoubleAnswer::error(400, "INVALID_CONTRACT");
    RelayDoubleDizevu dizevu;
    dizevu.name = member(*body, "name");
    auto ids = body->find("ai_ids");
    if (dizevu.name.empty() || ids == body->end() || ids->second.arrayValue() == nullptr) {
      return RelayDoubleAnswer::error(400, "INVALID_CONTRACT");
    }
    for (const auto& id : *ids->second.arrayValue()) {
      if (id.stringValue() == nullptr || !isLowerHexID(*id.stringValue())) {
        return RelayDoubleAnswer::error(400, "INVALID_CONTRACT");
      }
      auto agent = call.state.agents.find(*id.stringValue());
      // An unknown AI and one that belongs to another device get the same 403. The dizevu is still
      // a local object here, so a refusal at the second id leaves nothing half-made in the state.
      if (agent == call.state.agents.end() || agent->second.deviceID != call.device->deviceID) {
        return RelayDoubleAnswer::error(403, "NOT_AUTHORISED");
      }
      dizevu.aiIDs.push_back(*id.stringValue());
    }
    // Queued ids are used front to back: with two queued, the first creation takes the first and
    // the next takes the second. This comes after the checks, so a refused request uses up no
    // queued id.
    if (call.state.nextDizevuIDs.empty()) {
      dizevu.dizevuID = relayDoubleRandomHex(16);
    } else {
      dizevu.dizevuID = call.state.nextDizevuIDs.front();
      call.state.nextDizevuIDs.erase(call.state.nextDizevuIDs.begin());
    }
    dizevu.creatorDevice = call.device->deviceID;
    dizevu.intent = bootstrapIntent(dizevu);
    call.state.dizevus[dizevu.dizevuID] = dizevu;
    const std::string result = operationResult(call.state, "COMPLETED", dizevu.dizevuID);
    call.state.idempotentAnswers[slot] = result;
    return RelayDoubleAnswer::json(201, result);
  });

  relay.addRoute("GET", "/dizevus/([0-9a-f]{32})/roster-intent", RelayDoubleAuth::device, [](RelayDoubleCall& call) {
    auto found = call.state.dizevus.find(call.captures[0]);
    if (found == call.state.dizevus.end()) return RelayDoubleAnswer::error(404, "NOT_FOUND");
    return RelayDoubleAnswer::json(200, intentBody(found->second));
  });

  relay.addRoute("PUT", "/dizevus/([0-9a-f]{32})/rosters/([0-9]+)", RelayDoubleAuth::device, [](RelayDoubleCall& call) {
    std::string slot;
    if (auto answer = replay(call, contractType, 200, slot)) return *answer;
    auto found = call.state.dizevus.find(call.captures[0]);
    if (found == call.state.dizevus.end()) return RelayDoubleAnswer::error(404, "NOT_FOUND");
    RelayDoubleRosterIntent& intent = found->second.intent;
    std::uint64_t epoch = 0;
    const std::string& epochText = call.captures[1];
    // The route pattern admits only digits, so the parse fails just on overflow:
    // 18446744073709551615 still fits, 18446744073709551616 gives 400.
    if (std::from_chars(epochText.data(), epochText.data() + epochText.size(), epoch).ec != std::errc()) {
      return RelayDoubleAnswer::error(400, "INVALID_CONTRACT");
    }
    auto body = bodyObject(call.request);
    if (!body) return RelayDoubleAnswer::error(400, "INVALID_CONTRACT");
    auto record = CorvaneRaveded::CanonicalBase64::decode(member(*body, "record"));
    auto version = body->count("intent_version") != 0 ? body->at("intent_version").int64Value() : std::nullopt;
    if (!record || !version) return RelayDoubleAnswer::error(400, "INVALID_CONTRACT");
    // The header has to be the hex hash in double quotes; an absent header compares unequal to
    // that string and gets 412 too.
    if (call.request.header("If-Match") != "\"" + CorvaneRaveded::Hex::encode(intent.predecessorHash) + "\"") {
      return RelayDoubleAnswer::error(412, "CONFLICT");
    }
    auto& listed = call.state.rosters[found->first];
    // An empty list counts as epoch 0, so an intent with predecessorEpoch 0 takes only epoch 1;
    // with epochs 1 and 2 stored, the intent must name 2 and the path must say 3.
    const std::uint64_t stored = listed.empty() ? 0 : listed.back().epoch;
    if (intent.state != "PENDING" || static_cast<std::uint64_t>(*version) != intent.intentVersion ||
        intent.predecessorEpoch != stored || epoch != intent.predecessorEpoch + 1) {
      return RelayDoubleAnswer::error(409, "CONFLICT");
    }
    const Bytes dizevuID = *CorvaneRaveded::Hex::decode(found->first);
    try {
      if (CorvaneRaveded::Hex::encode(CorvaneRaveded::WireRoster::signerReference(*record).deviceID) !=
          call.device->deviceID) {
        return RelayDoubleAnswer::error(403, "NOT_AUTHORISED");
      }
      // The chain is not kept between requests. It is rebuilt from the stored records, and the new
      // record is accepted last so that it is judged as their successor. A record the chain
      // rejects by throwing never reaches the list and ends as 403.
      CorvaneRaveded::WireRoster::Chain chain;
      const auto signers = relayDoublePublishedSigners(call.state);
      for (const auto& entry : listed) chain.accept(entry.record, dizevuID, signers);
      const auto snapshot = chain.accept(*record, dizevuID, signers);
      if (snapshot.epoch != epoch || !relayDoubleSuccessorMatchesIntent(intent, snapshot)) {
        return RelayDoubleAnswer::error(409, "CONFLICT");
      }
      listed.push_back({snapshot.epoch, snapshot.rosterHash, *record});
    } catch (const std::exception&) {
      return RelayDoubleAnswer::error(403, "NOT_AUTHORISED");
    }
    // intent refers into state.dizevus, so this change is kept. While the state stays FULFILLED,
    // another PUT that replay does not answer fails the PENDING test above with 409.
    intent.state = "FULFILLED";
    relayDoubleIntentFulfilled(call.state, found->second);
    const std::string result = operationResult(call.state, "COMPLETED", found->first);
    call.state.idempotentAnswers[slot] = result;
    return RelayDoubleAnswer::json(200, result);
  });
}

}  // namespace TestSupport
