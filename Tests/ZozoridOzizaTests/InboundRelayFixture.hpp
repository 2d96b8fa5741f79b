#pragma once

// A receiving tool server against the loopback relay double: this device is the standard fixture
// dizevu's "bruno-desk" (AIs bruno-codex and bruno-claude), and "ana-laptop" (AI ana-claude) seals
// and publishes packages to it with its own relay session. The roster chain and identity histories
// are listed by the double, so every open verifies the real chain.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "CorvaneRaveded/DeviceAuthority.hpp"
#include "CorvaneRaveded/DeviceCredential.hpp"
#include "CorvaneRaveded/EnvelopeSealer.hpp"
#include "CorvaneRaveded/LocalWireIdentity.hpp"
#include "CorvaneRaveded/RavededClient.hpp"
#include "CorvaneRaveded/RavededWireDirectory.hpp"
#include "CorvaneRaveded/RosterFloorStore.hpp"
#include "CorvaneRaveded/StrictJSON.hpp"
#include "CorvaneRaveded/WireCrypto.hpp"
#include "CorvaneRaveded/WireSemanticMessage.hpp"
#include "TestSupport/RelayDouble.hpp"
#include "TestSupport/WireFixtures.hpp"
#include "ToolServerFixture.hpp"
#include "ZozoridOziza/EnvelopeOpener.hpp"
#include "ZozoridOziza/RavededMCP.hpp"

namespace ZozoridOziza::InboundTesting {

using CorvaneRaveded::Bytes;
namespace Hex = CorvaneRaveded::Hex;
using CorvaneRaveded::JSONValue;
using CorvaneTestSupport::anaClaude;
using CorvaneTestSupport::anaCodex;
using CorvaneTestSupport::brunoClaude;
using CorvaneTestSupport::brunoCodex;

inline constexpr std::uint64_t sentAt = 1'800'000'000;

// Status rows of this device's registrations, as the runtime's status provider gives them.
class FixedStatuses final : public RavededStatusProviding {
 public:
  explicit FixedStatuses(std::vector<RavededLocalStatus> rows) : rows_(std::move(rows)) {}
  RavededLocalStatus status() override { return rows_.front(); }
  std::vector<RavededLocalStatus> statuses() override { return rows_; }

 private:
  std::vector<RavededLocalStatus> rows_;
};

inline RavededLocalStatus inboundStatusRow(std::string aiID, CorvaneRaveded::AIProvider provider, std::string dizevuID) {
  RavededLocalStatus row;
  row.aiID = std::move(aiID);
  row.provider = provider;
  row.dizevuID = std::move(dizevuID);
  return row;
}

// Arguments as a tool call carries them.
inline ToolArgumentObject listArguments(const std::string& dizevuID, std::int64_t limit = 100) {
  return {{"contract_version", JSONValue::integer(1)},
          {"dizevu_id", JSONValue::string(dizevuID)},
          {"limit", JSONValue::integer(limit)}};
}

inline std::vector<std::string> messageIDs(const std::string& resultText) {
  const auto object = CorvaneRaveded::StrictJSON::parseObject(resultText);
  std::vector<std::string> ids;
  for (const auto& id : *object.at("message_ids").arrayValue()) ids.push_back(*id.stringValue());
  return ids;
}

// What a sender puts in one message.
struct Outgoing {
  std::string senderAIID = anaClaude;
  std::vector<std::string> recipients = {brunoCodex};
  std::string body = "¿Revisas el informe?";
  std::uint64_t epoch = 3;
  std::optional<std::string> replyTo;
  std::vector<std::string> fileTransfers;
  std::string recipientDevice = "bruno-desk";
  // Sealed instead of the written message, valid for an hour from the send time.
  std::optional<std::string> rawSemanticJSON;
};

struct InboundRelayFixture {
  TestSupport::RelayDouble relay;
  CorvaneTestSupport::WireFixtures fixtures = CorvaneTestSupport::WireFixtures::standard();
  ToolServerTesting::ToolServerFixture stores;
  std::map<Bytes, std::shared_ptr<CorvaneRaveded::RavededClient>> clients;
  std::shared_ptr<CorvaneRaveded::InMemoryWireRosterFloorStore> floors =
      std::make_shared<CorvaneRaveded::InMemoryWireRosterFloorStore>();
  std::chrono::system_clock::time_point openedAt =
      std::chrono::system_clock::time_point(std::chrono::seconds(sentAt + 60));

  InboundRelayFixture() {
    relay.withState([&](TestSupport::RelayDoubleState& state) {
      state.rosters[fixtures.dizevuIDHex()] = fixtures.rosters();
      for (const char* name : {"ana-desk", "ana-laptop", "bruno-desk"}) {
        state.identities[Hex::encode(fixtures.device(name).deviceID)] = fixtures.device(name).identityEntries();
      }
    });
  }

  std::string dizevuID() const { return fixtures.dizevuIDHex(); }
  const Bytes& localDeviceID() const { return fixtures.device("bruno-desk").deviceID; }
  std::string localDeviceHex() const { return Hex::encode(localDeviceID()); }
  std::string deviceHex(const std::string& name) const { return Hex::encode(fixtures.device(name).deviceID); }

  // One relay session per device: enrolling a device again would end its earlier session.
  std::shared_ptr<CorvaneRaveded::RavededClient> clientOf(const std::string& name) {
    const Bytes& deviceID = fixtures.device(name).deviceID;
    if (auto found = clients.find(deviceID); found != clients.end()) return found->second;
    const CorvaneRaveded::DeviceAuthKeyPair key;
    const auto device = relay.provisionDevice(std::string(32, 'a'), Hex::encode(deviceID), key.publicKey().raw,
                                              key.publicKey().keyIDHex(CorvaneRaveded::KeyPurpose::deviceAuth));
    const auto session = CorvaneRaveded::DeviceSession::decode(
        CorvaneRaveded::StrictJSON::parseObject(TestSupport::RelayDouble::deviceSessionJSON(device)));
    auto client = std::make_shared<CorvaneRaveded::RavededClient>(
        CorvaneRaveded::RavededEndpoint::fromHost(relay.host()), relay.makeTransport());
    client->adopt(CorvaneRaveded::DeviceAuthority(session, key), std::nullopt, nullptr);
    clients.emplace(deviceID, client);
    return client;
  }

  std::shared_ptr<CorvaneRaveded::RavededWireDirectory> localDirectory() {
    const auto& keys = fixtures.device("bruno-desk").keys();
    return std::make_shared<CorvaneRaveded::RavededWireDirectory>(
        clientOf("bruno-desk"), localDeviceID(),
        CorvaneRaveded::LocalWireIdentity::fromRawPrivateKeys(keys.encPrivate, keys.signPrivate), floors);
  }

  std::shared_ptr<ADR0006EnvelopeOpener> opener() {
    return std::make_shared<ADR0006EnvelopeOpener>(localDirectory(), localDeviceID(), [this] { return openedAt; });
  }

  // The receiving tool server, its opener over the real directory; the status rows show both local
  // AIs in the fixture dizevu.
  RavededMCPServer::Fields fields() {
    RavededMCPServer::Fields fields = stores.fields();
    fields.client = clientOf("bruno-desk");
    fields.opener = opener();
    fields.statusProvider = std::make_shared<FixedStatuses>(std::vector<RavededLocalStatus>{
        inboundStatusRow(brunoCodex, CorvaneRaveded::AIProvider::codex, dizevuID()),
        inboundStatusRow(brunoClaude, CorvaneRaveded::AIProvider::claude, dizevuID())});
    return fields;
  }

  // The package that `sender` seals for this device, naming `message.epoch`; with `eventID` the
  // package carries that event.
  Bytes seal(const Outgoing& message, const std::string& sender = "ana-laptop",
             std::optional<Bytes> eventID = std::nullopt) const {
    const auto& from = fixtures.device(sender);
    const auto& roster = fixtures.roster(message.epoch);
    const CorvaneRaveded::WireSemanticDraft draft{fixtures.dizevuID(), message.epoch, roster.rosterHash,
                                                  message.senderAIID, message.recipients, message.body,
                                                  message.replyTo, message.fileTransfers};
    auto written = CorvaneRaveded::WireSemanticMessage::write(draft, sentAt, std::move(eventID));
    if (message.rawSemanticJSON) {
      written.json = CorvaneRaveded::bytesOf(*message.rawSemanticJSON);
      written.notAfter = written.notBefore + 3'600;
    }
    const auto& to = fixtures.device(message.recipientDevice);
    return CorvaneRaveded::WireCrypto::sealFreshFanout(
               written.json, fixtures.dizevuID(), from.deviceID, from.keys().signPublic, from.keys().signPrivate,
               {{to.deviceID, to.keys().encPublic}}, message.epoch, roster.rosterHash, written.notBefore,
               written.notAfter, written.eventID)
        .packages.front()
        .result.package;
  }

  // Publishes through the sender's own relay session, as a second device would.
  void publish(const Bytes& package, const std::string& sender = "ana-laptop") {
    static int count = 0;
    clientOf(sender)->publishEnvelope(dizevuID(), localDeviceHex(), package,
                                      "publication-key-" + std::to_string(++count) + "-0123456789",
                                      CorvaneRaveded::ProofMaterial::fresh(std::chrono::system_clock::now()));
  }

  // Puts an envelope straight into the relay's inbox of this device, with the hash the relay states.
  std::string place(const Bytes& package, std::optional<std::string> statedHash = std::nullopt,
                    const std::string& sender = "ana-laptop") {
    TestSupport::RelayDoubleEnvelope envelope;
    envelope.id = TestSupport::relayDoubleRandomHex(16);
    envelope.dizevuID = dizevuID();
    envelope.fromDevice = deviceHex(sender);
    envelope.toDevice = localDeviceHex();
    envelope.payload = CorvaneRaveded::CanonicalBase64::encode(package);
    envelope.payloadHash = statedHash.value_or(Hex::encode(CorvaneRaveded::WireCrypto::sha256(package)));
    envelope.createdAt = static_cast<std::int64_t>(sentAt);
    envelope.deliveryID = envelope.id;
    relay.withState([&](TestSupport::RelayDoubleState& state) {
      state.envelopes.push_back(envelope);
      state.deliveries[envelope.id] = {envelope.id, envelope.id, "WAITING", std::nullopt};
    });
    return envelope.id;
  }

  // The ids of the envelopes still waiting at the relay for this device.
  std::vector<std::string> waitingAtRelay() {
    return relay.withState([&](TestSupport::RelayDoubleState& state) {
      std::vector<std::string> ids;
      for (const auto& envelope : state.envelopes) {
        if (envelope.toDevice == localDeviceHex()) ids.push_back(envelope.id);
      }
      return ids;
    });
  }
  std::vector<std::string> deletedAtRelay() const {
    std::vector<std::string> ids;
    for (const auto& record : relay.requests()) {
      if (record.request.method == "DELETE" && record.request.operationPath.starts_with("/envelopes/")) {
        ids.push_back(record.request.operationPath.substr(std::string("/envelopes/").size()));
      }
    }
    return ids;
  }
};

// The packages one sender seals for this device in one message: one per entry, naming the entry's
// AI, or drawing the delivery id at random without one; with `eventID` the message carries that event.
inline std::vector<Bytes> packagesForThisDevice(const InboundRelayFixture& fixture, const Outgoing& message,
                                                const std::vector<std::optional<std::string>>& namedAIs,
                                                std::optional<Bytes> eventID = std::nullopt) {
  const auto& from = fixture.fixtures.device("ana-laptop");
  const auto& to = fixture.fixtures.device("bruno-desk");
  const auto& roster = fixture.fixtures.roster(message.epoch);
  const CorvaneRaveded::WireSemanticDraft draft{
      fixture.fixtures.dizevuID(), message.epoch, roster.rosterHash, message.senderAIID,
      message.recipients,          message.body,  std::nullopt,      {}};
  const auto written = CorvaneRaveded::WireSemanticMessage::write(draft, sentAt, std::move(eventID));
  std::vector<CorvaneRaveded::WireCrypto::Recipient> recipients;
  for (const auto& ai : namedAIs) {
    recipients.push_back({to.deviceID, to.keys().encPublic, ai ? *Hex::decode(*ai) : Bytes{}});
  }
  const auto sealed = CorvaneRaveded::WireCrypto::sealFreshFanout(
      written.json, fixture.fixtures.dizevuID(), from.deviceID, from.keys().signPublic,
      from.keys().signPrivate, recipients, message.epoch, roster.rosterHash, written.notBefore,
      written.notAfter, written.eventID);
  std::vector<Bytes> packages;
  for (const auto& package : sealed.packages) packages.push_back(package.result.package);
  return packages;
}

}  // namespace ZozoridOziza::InboundTesting
