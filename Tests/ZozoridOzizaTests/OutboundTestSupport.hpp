/*
 * Gives a test the pieces to follow a message from tool arguments to the envelopes that are
 * posted. KeyedDevice turns a name into key material, StaticDirectory serves that material to the
 * real sealer as a roster snapshot, and CountingSealer stands in front of that sealer and records
 * each request. RelayToolServerFixture owns these pieces and passes them to a server through
 * serverFields, so its status provider has to be set before the server is built. Recorded posts
 * and stored envelopes are both brought into PostedEnvelope form, which makes them directly
 * comparable.
 */
#pragma once

// Collaborators for the tests of the outbound tools: devices with keys derived from a name, a wire
// directory stand-in that resolves recipients from a fixed roster (real sealing without relay
// reads), a sealer that counts its calls, fixed status rows, and relay clients enrolled with the
// relay double.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "CorvaneRaveded/DeviceAuthority.hpp"
#include "CorvaneRaveded/DeviceCredential.hpp"
#include "CorvaneRaveded/LocalWireIdentity.hpp"
#include "CorvaneRaveded/RavededClient.hpp"
#include "CorvaneRaveded/RavededWireDirectory.hpp"
#include "CorvaneRaveded/StrictJSON.hpp"
#include "CorvaneRaveded/WireCrypto.hpp"
#include "TestSupport/RelayDouble.hpp"
#include "TestSupport/WireFixtures.hpp"
#include "ToolServerFixture.hpp"
#include "ZozoridOziza/ADR0006EnvelopeSealer.hpp"
#include "ZozoridOziza/LocalConversationEndpoint.hpp"
#include "ZozoridOziza/MemoryConversationRouteStore.hpp"
#include "ZozoridOziza/RavededMCP.hpp"
#include "ZozoridOziza/RavededMCPCollaborators.hpp"
#include "ZozoridOziza/RavededToolArguments.hpp"

namespace ZozoridOziza::OutboundTesting {

using CorvaneRaveded::Bytes;
using CorvaneRaveded::JSONValue;

// The 32 characters have the length of 16 bytes in hexadecimal, the same as
// KeyedDevice::deviceHex, so digitID('a') is thirty-two times "a". The digit is not checked; pass
// a lower-case hexadecimal one to keep the id well formed.
inline std::string digitID(char digit) { return std::string(32, digit); }

// A device's wire keys and id, all derived from its name.
struct KeyedDevice {
  // Has to stay the first member: members are initialised in declaration order, and the three
  // below read it.
  std::string name;
  Bytes deviceID;
  Bytes encPrivate;
  Bytes signPrivate;

  // The suffixes keep the three derivations apart: "peer-1" yields its values from "peer-1/id",
  // "peer-1/enc" and "peer-1/sign". Two devices with the same name are therefore the same device.
  // X25519 and Ed25519 private keys take 32 bytes each.
  explicit KeyedDevice(std::string deviceName)
      : name(std::move(deviceName)),
        deviceID(CorvaneTestSupport::fixtureBytes(name + "/id", 16)),
        encPrivate(CorvaneTestSupport::fixtureBytes(name + "/enc", 32)),
        signPrivate(CorvaneTestSupport::fixtureBytes(name + "/sign", 32)) {}

  std::string deviceHex() const { return CorvaneRaveded::Hex::encode(deviceID); }
  // Public keys are computed from the private ones at each call, so the two halves cannot drift
  // apart when a test replaces a private key.
  Bytes encPublic() const { return CorvaneRaveded::WireCrypto::x25519PublicKey(encPrivate); }
  Bytes signPublic() const { return CorvaneRaveded::WireCrypto::ed25519PublicKey(signPrivate); }
  CorvaneRaveded::LocalWireIdentity wire() const {
    return CorvaneRaveded::LocalWireIdentity::fromRawPrivateKeys(encPrivate, signPrivate);
  }
};

// Resolves recipients from a fixed roster: each AI on its devices, in the order added. Counts calls.
class StaticDirectory {
 public:
  // Epoch and hash are plain values read at each resolve. Adding a device changes neither, so a
  // test that wants to show a new roster has to change them itself.
  std::uint64_t epoch = 7;
  Bytes rosterHash = Bytes(32, 0x5a);
  std::string localAI;  // the sender when none is asked for

  // Keeps a copy of the device, so later changes to the argument have no effect here. Adding the
  // same device twice lists it twice.
  void add(const std::string& aiID, const KeyedDevice& device) { devices_[aiID].push_back(device); }

  // Flattens recipients into one entry per AI and device, in the order asked: an AI on two devices
  // followed by an AI on one gives three entries. A repeated recipient is repeated in the result,
  // and an empty list gives a snapshot without recipients. The sender is neither looked up in the
  // roster nor left out of the recipients.
  CorvaneRaveded::WireSendSnapshot resolve(CorvaneRaveded::ByteView dizevuID, const std::vector<std::string>& recipients,
                                           const std::optional<std::string>& sender) {
    // Counted before the lookup, so a resolve that ends in an exception counts too.
    calls += 1;
    CorvaneRaveded::WireSendSnapshot snapshot;
    snapshot.roster.dizevuID = Bytes(dizevuID.begin(), dizevuID.end());
    snapshot.roster.epoch = epoch;
    snapshot.roster.rosterHash = rosterHash;
    snapshot.senderAIID = sender.value_or(localAI);
    for (const auto& aiID : recipients) {
      auto found = devices_.find(aiID);
      // The first unknown AI ends the whole resolve; entries gathered for earlier recipients are
      // discarded with the snapshot.
      if (found == devices_.end()) throw CorvaneRaveded::WireDirectoryError::recipientNotInRoster(aiID);
      for (const auto& device : found->second) snapshot.recipients.push_back({aiID, device.deviceID, device.encPublic()});
    }
    return snapshot;
  }

  // The returned function holds a pointer to this directory, which must outlive every sealer built
  // on it. Devices added later are still seen, because the roster is read at call time.
  ADR0006EnvelopeSealer::Resolver resolver() {
    return [this](CorvaneRaveded::ByteView dizevuID, const std::vector<std::string>& recipients,
                  const std::optional<std::string>& sender) { return resolve(dizevuID, recipients, sender); };
  }

  // Atomic so that it can be read while another thread resolves. This covers the counter alone:
  // finish adding devices before resolves run concurrently.
  std::atomic<int> calls{0};

 private:
  std::map<std::string, std::vector<KeyedDevice>> devices_;
};

// Passes every call on and remembers what it was asked.
class CountingSealer final : public EnvelopeSealing {
 public:
  struct Call {
    std::string body;
    std::string dizevuID;
    std::vector<std::string> recipientAIIDs;
    std::optional<std::string> senderAIID;
    std::vector<std::string> fileTransferIDs;
    std::optional<std::string> replyToEventID;
  };

  explicit CountingSealer(std::shared_ptr<EnvelopeSealing> inner) : inner_(std::move(inner)) {}

  // Records first and seals afterwards, so a call shows up in calls() even when a fixed answer is
  // returned or the inner sealer throws. The lock ends before the inner call, which keeps slow
  // sealing from blocking other callers or calls().
  std::vector<SealedRavededEnvelope> seal(const std::string& body, const std::string& dizevuID,
                                          const std::vector<std::string>& recipientAIIDs,
                                          const std::optional<std::string>& senderAIID,
                                          const std::vector<std::string>& fileTransferIDs,
                                          const std::optional<std::string>& replyToEventID) override {
    {
      std::lock_guard lock(mutex_);
      calls_.push_back({body, dizevuID, recipientAIIDs, senderAIID, fileTransferIDs, replyToEventID});
    }
    // An empty list is still a set answer: it returns no envelopes and does not fall through to
    // the inner sealer. Read outside the lock, so set it before sealing starts.
    if (answer) return *answer;
    return inner_->seal(body, dizevuID, recipientAIIDs, senderAIID, fileTransferIDs, replyToEventID);
  }

  // Returns a copy taken under the lock, which stays valid while further calls are recorded.
  std::vector<Call> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // When set, returned instead of sealing.
  std::optional<std::vector<SealedRavededEnvelope>> answer;

 private:
  std::shared_ptr<EnvelopeSealing> inner_;
  mutable std::mutex mutex_;
  std::vector<Call> calls_;
};

// Answers from the rows given at construction. Only statuses() raises the counter; status() leaves
// it alone.
class FixedStatusProvider final : public RavededStatusProviding {
 public:
  explicit FixedStatusProvider(std::vector<RavededLocalStatus> rows) : rows_(std::move(rows)) {}
  // Yields the first row; with no rows, at(0) throws std::out_of_range.
  RavededLocalStatus status() override { return rows_.at(0); }
  std::vector<RavededLocalStatus> statuses() override {
    calls += 1;
    return rows_;
  }
  std::atomic<int> calls{0};

 private:
  std::vector<RavededLocalStatus> rows_;
};

// One registration row of this device.
inline RavededLocalStatus statusRow(const std::string& aiID, CorvaneRaveded::AIProvider provider,
                                    const std::string& dizevuID, const std::string& dizevuName = "Equipo") {
  RavededLocalStatus row;
  row.accountID = digitID('a');
  // Set independently of KeyedDevice: this is not the derived id of the fixture's "self" device.
  // It has the same text as outboundDizevuID, so a test that must tell the two ids apart needs to
  // change one.
  row.deviceID = digitID('d');
  row.authKeyID = digitID('1');
  row.encKeyID = digitID('2');
  row.signKeyID = digitID('3');
  row.keyGeneration = 1;
  row.aiID = aiID;
  row.provider = provider;
  row.dizevuID = dizevuID;
  row.dizevuName = dizevuName;
  // Epoch and hash differ from StaticDirectory's defaults, which are epoch 7 and 32 bytes of 0x5a.
  // A test that needs status and directory to agree has to align them.
  row.rosterEpoch = 3;
  row.rosterHash = std::string(64, 'e');
  row.mute = "UNMUTED";
  row.liveness = "UNAVAILABLE";
  return row;
}

// Pads the decimal number to the last group of twelve: 1 gives "000000000001" and 42 gives
// "000000000042". A 32-bit number has at most ten digits, so the subtraction cannot wrap. The 4
// and the 8 mark version and variant, which keeps the text a well-formed UUID.
inline std::string conversationUUID(unsigned number) {
  std::string digits = std::to_string(number);
  return "00000000-0000-4000-8000-" + std::string(12 - digits.size(), '0') + digits;
}

// The id depends on the number alone, so the same number under two providers gives the same UUID
// and only the provider tells the conversations apart.
inline LocalConversationEndpoint conversation(LocalConversationProvider provider, unsigned number,
                                              std::optional<std::string> providerMessageID = std::nullopt,
                                              const std::string& workspace = "/home/ana/proyecto",
                                              const std::string& label = "Esta conversación") {
  return LocalConversationEndpoint(provider, conversationUUID(number), workspace, label, 1'700'000'000,
                                   std::move(providerMessageID));
}

// The dizevu, request, assistants and Claude conversation most tool tests work with.
inline const std::string outboundDizevuID = digitID('d');
inline const std::string outboundRequestID = digitID('7');
// This id and claudeAI are the ones RelayToolServerFixture places on its "self" device; its peers
// use the digits 1 to 3.
inline const std::string codexAI = digitID('c');
inline const std::string claudeAI = digitID('b');
inline const LocalConversationEndpoint claudeCall = conversation(LocalConversationProvider::claude, 1);

// Keeps order and duplicates; no texts give an empty array, not a null.
inline JSONValue textArray(const std::vector<std::string>& texts) {
  JSONValue::Array array;
  for (const auto& text : texts) array.push_back(JSONValue::string(text));
  return JSONValue::array(std::move(array));
}

// The arguments of a send or a preparation.
inline ToolArgumentObject sendArguments(const std::string& requestID, const std::string& dizevuID,
                                        const std::vector<std::string>& recipients, const std::string& body) {
  // Values go in unchecked, so a malformed id, an empty body or an empty recipient list reaches
  // the tool exactly as the test wrote it.
  return ToolArgumentObject{{"contract_version", JSONValue::integer(1)},
                            {"request_id", JSONValue::string(requestID)},
                            {"dizevu_id", JSONValue::string(dizevuID)},
                            {"recipient_ai_ids", textArray(recipients)},
                            {"body", JSONValue::string(body)}};
}

// Throws on text that is not valid JSON, which fails the calling test.
inline nlohmann::json parsed(const std::string& text) { return nlohmann::json::parse(text); }

// The reason of a RavededToolError that `call` raised, or nothing.
template <class Call>
std::optional<std::string> toolErrorOf(Call&& call) {
  // Other exception types pass through to the test, so an empty result means that the call
  // returned normally. The call's own return value is dropped.
  try {
    call();
  } catch (const RavededToolError& error) {
    return error.text();
  }
  return std::nullopt;
}

// A relay client of a device enrolled with the relay double.
inline std::shared_ptr<CorvaneRaveded::RavededClient> enrolledClient(TestSupport::RelayDouble& relay,
                                                                     const std::string& deviceIDHex) {
  // One key pair serves both sides: the relay gets its public key and key id, the client's
  // authority the pair itself. With two different pairs the relay's record would not match the
  // client's key.
  const CorvaneRaveded::DeviceAuthKeyPair key;
  const auto device = relay.provisionDevice(digitID('a'), deviceIDHex, key.publicKey().raw,
                                            key.publicKey().keyIDHex(CorvaneRaveded::KeyPurpose::deviceAuth));
  // The session is decoded from the JSON the double produces for this device, so its contents
  // agree with the relay's own record.
  const auto session = CorvaneRaveded::DeviceSession::decode(
      CorvaneRaveded::StrictJSON::parseObject(TestSupport::RelayDouble::deviceSessionJSON(device)));
  auto client = std::make_shared<CorvaneRaveded::RavededClient>(
      CorvaneRaveded::RavededEndpoint::fromHost(relay.host()), relay.makeTransport());
  client->adopt(CorvaneRaveded::DeviceAuthority(session, key), std::nullopt, nullptr);
  return client;
}

// A tool server of the device "self" whose relay client talks to a relay double, sealing for real
// over a fixed roster of peers: peer AIs 1, 2 and 3 on devices of their own, "self" carrying the
// Codex AI "c" and the Claude AI "b".
struct RelayToolServerFixture : ToolServerTesting::ToolServerFixture {
  // Declaration order matters here: the initialiser of client uses relay and self, so both must
  // stay above it.
  TestSupport::RelayDouble relay;
  KeyedDevice self{"self"};
  std::vector<KeyedDevice> peers{KeyedDevice("peer-1"), KeyedDevice("peer-2"), KeyedDevice("peer-3")};
  // Runs parallel to peers: index 0 pairs "peer-1" with digitID('1'). The constructor walks both
  // by one index, so extend them together.
  std::vector<std::string> peerAIs{digitID('1'), digitID('2'), digitID('3')};
  StaticDirectory roster;
  std::shared_ptr<CountingSealer> sealer;
  std::shared_ptr<OutboundRequestStoring> outbound = std::make_shared<MemoryOutboundRequestStore>();
  std::shared_ptr<MemoryDeliveryTrackingStore> tracking = std::make_shared<MemoryDeliveryTrackingStore>();
  std::shared_ptr<MemoryConversationRouteStore> routes = std::make_shared<MemoryConversationRouteStore>();
  // Null until a test assigns a provider. serverFields copies the pointer as it stands, so a later
  // assignment does not reach a server already built.
  std::shared_ptr<RavededStatusProviding> status;
  std::shared_ptr<CorvaneRaveded::RavededClient> client = enrolledClient(relay, self.deviceHex());

  RelayToolServerFixture() {
    // Sends that name no sender are resolved as coming from this AI.
    roster.localAI = digitID('c');
    for (std::size_t i = 0; i < peers.size(); ++i) roster.add(peerAIs[i], peers[i]);
    // Both AIs share one device, so addressing both gives two recipient entries with the same
    // device id and encryption key.
    roster.add(digitID('c'), self);
    roster.add(digitID('b'), self);
    // The resolver points into this fixture's roster, so a server holding the sealer must not be
    // used after the fixture is gone.
    sealer = std::make_shared<CountingSealer>(
        std::make_shared<ADR0006EnvelopeSealer>(roster.resolver(), self.deviceID, self.wire()));
  }

  // Starts from the base fixture's fields and replaces the outbound collaborators. They are shared
  // pointers, so the test sees what the server stores. The result is a separate value in which a
  // test can swap a field before building a server.
  RavededMCPServer::Fields serverFields() {
    auto f = fields();
    f.client = client;
    f.sealer = sealer;
    f.outboundRequests = outbound;
    f.deliveryTracking = tracking;
    f.conversationRoutes = routes;
    f.statusProvider = status;
    return f;
  }
  // Builds a new server at each call over the same stores, client and sealer, so a second server
  // finds what the first one left behind.
  RavededMCPServer server() { return RavededMCPServer(serverFields()); }

  // Used both to find recorded posts and to build answer keys, so the two cannot disagree about
  // the path.
  static std::string envelopePath(const std::string& dizevuID) { return "/dizevus/" + dizevuID + "/envelopes"; }
  std::vector<TestSupport::RecordedRelayRequest> posts(const std::string& dizevuID) const {
    return relay.requestsTo("POST", envelopePath(dizevuID));
  }

  // What the relay answers the next post of an envelope with this key: the first answer to a key is
  // what the double replays for it.
  void answerNextPost(const std::string& dizevuID, const std::string& idempotencyKey, const std::string& body) {
    relay.withState([&](TestSupport::RelayDoubleState& state) {
      // The entry for key "k1" reads "k1 POST /dizevus/<id>/envelopes". Since the path is part of
      // it, the same key in another dizevu is unaffected. Assigning replaces an earlier answer.
      state.idempotentAnswers[idempotencyKey + " POST " + envelopePath(dizevuID)] = body;
    });
  }
  // Builds the same text as answerNextPost; the two must change together, or the erase would miss
  // its entry.
  void forgetAnswer(const std::string& dizevuID, const std::string& idempotencyKey) {
    relay.withState([&](TestSupport::RelayDoubleState& state) {
      state.idempotentAnswers.erase(idempotencyKey + " POST " + envelopePath(dizevuID));
    });
  }
};

// The fields of one recorded envelope post.
struct PostedEnvelope {
  std::string toDevice;
  std::string payload;  // Base64, as posted
  std::string idempotencyKey;
  // Compares field by field, so comparing two vectors also checks the number and order of the
  // posts.
  bool operator==(const PostedEnvelope&) const = default;
};

inline std::vector<PostedEnvelope> postedEnvelopes(const std::vector<TestSupport::RecordedRelayRequest>& posts) {
  std::vector<PostedEnvelope> envelopes;
  for (const auto& post : posts) {
    const auto body = nlohmann::json::parse(post.request.body);
    // A missing to_device or payload throws from at(), while a missing header becomes an empty
    // string and shows up as a difference in the comparison.
    envelopes.push_back({body.at("to_device"), body.at("payload"), post.request.header("Idempotency-Key").value_or("")});
  }
  return envelopes;
}

// Encodes the stored payload bytes as Base64, since posts carry text, and keeps the stored order
// so that the result lines up with postedEnvelopes.
inline std::vector<PostedEnvelope> expectedPosts(const std::vector<SealedRavededEnvelope>& stored) {
  std::vector<PostedEnvelope> envelopes;
  for (const auto& envelope : stored) {
    envelopes.push_back(
        {envelope.toDevice, CorvaneRaveded::CanonicalBase64::encode(envelope.payload), envelope.idempotencyKey});
  }
  return envelopes;
}

}  // namespace ZozoridOziza::OutboundTesting
