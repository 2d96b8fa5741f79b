/*
 * Breaks down the cost of receiving 64 sealed messages by timing the whole tool call and its parts
 * against the same data. One `Settlement`, built on first use and kept for the process, enrols a
 * sender and a receiver, seals the messages, queues them at the relay double and keeps its own
 * copies. The claim and the full call go through the relay's queue, while the bare opens, the
 * opener and the store inserts start from the copies. Benchmarks that write files get an empty
 * folder per iteration, made and removed with the timer paused.
 */
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "CorvaneRaveded/DeviceAuthority.hpp"
#include "CorvaneRaveded/DeviceCredential.hpp"
#include "CorvaneRaveded/EnvelopeSealer.hpp"
#include "CorvaneRaveded/LocalWireIdentity.hpp"
#include "CorvaneRaveded/PackageOpening.hpp"
#include "CorvaneRaveded/RavededClient.hpp"
#include "CorvaneRaveded/RavededWireDirectory.hpp"
#include "CorvaneRaveded/RosterFloorStore.hpp"
#include "CorvaneRaveded/StrictJSON.hpp"
#include "CorvaneRaveded/WireCrypto.hpp"
#include "CorvaneRaveded/WireSemanticMessage.hpp"
#include "TestSupport/RelayDouble.hpp"
#include "TestSupport/TemporaryDirectory.hpp"
#include "TestSupport/WireFixtures.hpp"
#include "ZozoridOziza/DeliveryTrackingStore.hpp"
#include "ZozoridOziza/DeliveryUpdateOutbox.hpp"
#include "ZozoridOziza/EnvelopeOpener.hpp"
#include "ZozoridOziza/ImportedMessageStore.hpp"
#include "ZozoridOziza/OutboundRequestStore.hpp"
#include "ZozoridOziza/RavededMCP.hpp"
#include "ZozoridOziza/RejectedEnvelopeStore.hpp"

// One "corvane.messages.list" call that claims and settles 64 envelopes of one 1 KiB body bucket
// each, sent by another device of a dizevu at roster epoch 2, with the relay double answering the
// claim and every roster and identity listing over loopback HTTPS, set against the 64 bare package
// opens (signature, key agreement, unwrapping, decryption) that the settlement cannot avoid. The
// parts between them are measured alongside: the claim alone, the 64 verified opens of the wire
// directory (chain and identities listed and verified again for each envelope), and the 64 durable
// inserts of the imported-message store.

namespace {

using namespace CorvaneRaveded;
using CorvaneTestSupport::fixtureAIID;
using CorvaneTestSupport::WireFixtures;

// Seconds since the Unix epoch. Messages are written and envelopes dated at this moment, and the
// opener's clock is derived from it, so the machine's date plays no part in opening them.
constexpr std::uint64_t kSentAt = 1'800'000'000;
constexpr std::size_t kEnvelopes = 64;

// The relay is declared first and so destroyed last, after the fixture has let go of the client
// and directory that talk to it.
struct Settlement {
  TestSupport::RelayDouble relay;
  WireFixtures fixtures{"settlement-benchmark"};
  std::shared_ptr<RavededClient> client;
  std::shared_ptr<RavededWireDirectory> directory;
  // Filled in step with `claimed`: the same index is the same message, here as raw sealed bytes
  // and there as an envelope with a Base64 payload.
  std::vector<Bytes> packages;
  std::vector<RavededEnvelope> claimed;  // as the relay lists them

  Settlement() {
    fixtures.addDevice("sender", "sara");
    fixtures.addDevice("receiver", "rui");
    const auto senderRow = fixtures.device("sender").member(fixtureAIID("sara-codex"), WireRoster::Role::owner);
    // The chain starts with the sender alone, and the second roster adds the receiver. The drafts
    // below name epoch 2 and that roster's hash, so both must be appended before any message is
    // written.
    fixtures.appendRoster({senderRow}, "sender");
    fixtures.appendRoster({senderRow, fixtures.device("receiver").member(fixtureAIID("rui-claude"), WireRoster::Role::member)},
                          "sender");
    // Publishes the roster chain and both devices' identity entries under hex ids, where the wire
    // directory's lookups through the client can find them.
    relay.withState([&](TestSupport::RelayDoubleState& state) {
      state.rosters[fixtures.dizevuIDHex()] = fixtures.rosters();
      for (const char* name : {"sender", "receiver"}) {
        state.identities[Hex::encode(fixtures.device(name).deviceID)] = fixtures.device(name).identityEntries();
      }
    });

    const auto& receiver = fixtures.device("receiver");
    // Authenticates the client to the relay and is separate from the receiver's encryption and
    // signing keys. The relay is given the public half and its key id; the client adopts the same
    // pair with the session, so the two sides match.
    const DeviceAuthKeyPair key;
    const auto device = relay.provisionDevice(std::string(32, 'a'), Hex::encode(receiver.deviceID), key.publicKey().raw,
                                              key.publicKey().keyIDHex(KeyPurpose::deviceAuth));
    client = std::make_shared<RavededClient>(RavededEndpoint::fromHost(relay.host()), relay.makeTransport());
    client->adopt(DeviceAuthority(DeviceSession::decode(StrictJSON::parseObject(
                                      TestSupport::RelayDouble::deviceSessionJSON(device))),
                                  key),
                  std::nullopt, nullptr);
    // Acts as the receiver, with its device id and private keys. All openers share this one
    // directory and its in-memory floor store, so whatever these retain carries over between
    // iterations and benchmarks.
    directory = std::make_shared<RavededWireDirectory>(
        client, receiver.deviceID,
        LocalWireIdentity::fromRawPrivateKeys(receiver.keys().encPrivate, receiver.keys().signPrivate),
        std::make_shared<InMemoryWireRosterFloorStore>());

    const auto& sender = fixtures.device("sender");
    const auto& roster = fixtures.roster(2);
    // The text letter runs from a to z and starts again, so messages 0, 26 and 52 have the same
    // text of 600 times "a".
    for (std::size_t index = 0; index < kEnvelopes; ++index) {
      // About 600 bytes of text: with the message's other members the plaintext fills the 1 KiB bucket.
      const WireSemanticDraft draft{fixtures.dizevuID(), 2, roster.rosterHash, fixtureAIID("sara-codex"),
                                    {fixtureAIID("rui-claude")}, std::string(600, 'a' + index % 26), std::nullopt, {}};
      // The validity window and event id passed to the sealing are taken from the written message,
      // so that package and message agree on them.
      const auto written = WireSemanticMessage::write(draft, kSentAt);
      packages.push_back(WireCrypto::sealFreshFanout(written.json, fixtures.dizevuID(), sender.deviceID,
                                                     sender.keys().signPublic, sender.keys().signPrivate,
                                                     {{receiver.deviceID, receiver.keys().encPublic}}, 2,
                                                     roster.rosterHash, written.notBefore, written.notAfter,
                                                     written.eventID)
                             .packages.front()
                             .result.package);
      TestSupport::RelayDoubleEnvelope envelope;
      envelope.id = TestSupport::relayDoubleRandomHex(16);
      envelope.dizevuID = fixtures.dizevuIDHex();
      envelope.fromDevice = Hex::encode(sender.deviceID);
      envelope.toDevice = Hex::encode(receiver.deviceID);
      envelope.payload = CanonicalBase64::encode(packages.back());
      // The hash covers the raw package bytes, not the Base64 text in `payload`.
      envelope.payloadHash = Hex::encode(WireCrypto::sha256(packages.back()));
      envelope.createdAt = static_cast<std::int64_t>(kSentAt);
      relay.withState([&](TestSupport::RelayDoubleState& state) { state.envelopes.push_back(envelope); });
      // Repeats the queued envelope's fields, so that the opener and store benchmarks can run
      // without claiming from the relay.
      claimed.push_back(RavededEnvelope{envelope.id, envelope.dizevuID, envelope.fromDevice, envelope.toDevice,
                                        envelope.payload, envelope.payloadHash, envelope.createdAt});
    }
  }

  // The clock stands still 60 seconds after sending, at 1800000060, so a message's validity does
  // not depend on when the benchmark runs.
  std::shared_ptr<ZozoridOziza::ADR0006EnvelopeOpener> opener() const {
    return std::make_shared<ZozoridOziza::ADR0006EnvelopeOpener>(directory, fixtures.device("receiver").deviceID, [] {
      return std::chrono::system_clock::time_point(std::chrono::seconds(kSentAt + 60));
    });
  }

  // A tool server over fresh stores in `root`.
  ZozoridOziza::RavededMCPServer server(const std::filesystem::path& root) const {
    ZozoridOziza::RavededMCPServer::Fields fields;
    fields.client = client;
    fields.opener = opener();
    fields.inbox = std::make_shared<ZozoridOziza::EnvelopeInbox>();
    // Imported messages and rejected envelopes go to files under `root`, so their disk work is
    // part of the call; the other stores here are in memory.
    fields.messages = std::make_shared<ZozoridOziza::FileImportedMessageStore>(root / "messages");
    fields.outboundRequests = std::make_shared<ZozoridOziza::MemoryOutboundRequestStore>();
    fields.deliveryTracking = std::make_shared<ZozoridOziza::MemoryDeliveryTrackingStore>();
    fields.deliveryUpdates = std::make_shared<ZozoridOziza::MemoryDeliveryUpdateOutbox>();
    fields.rejectedEnvelopes = std::make_shared<ZozoridOziza::FileRejectedEnvelopeStore>(root / "rejected");
    // No diagnostic is expected from a normal settlement, so a line that does arrive is raised as
    // an error.
    fields.diagnosticSink = [](const std::string& line) { throw std::runtime_error("unexpected: " + line); };
    return ZozoridOziza::RavededMCPServer(std::move(fields));
  }

  // Built by the first benchmark that asks, before its timed loop begins. The object is mutable
  // and shared, so a benchmark that alters relay state alters it for those that follow.
  static Settlement& shared() {
    static Settlement settlement;
    return settlement;
  }
};

// Built once and then returned by reference. The limit of 100 lies above the 64 envelopes, so a
// single call can list them all.
const ZozoridOziza::ToolArgumentObject& listArguments() {
  static const ZozoridOziza::ToolArgumentObject arguments{
      {"contract_version", JSONValue::integer(1)},
      {"dizevu_id", JSONValue::string(Settlement::shared().fixtures.dizevuIDHex())},
      {"limit", JSONValue::integer(100)}};
  return arguments;
}

// The whole call, every envelope new to the store.
void BM_ListSettling64Envelopes(benchmark::State& state) {
  Settlement& settlement = Settlement::shared();
  std::size_t relayRequests = 0;
  for (auto _ : state) {
    // Folder, stores and server are new in each iteration, since a store kept from the last one
    // would already hold these messages. The envelopes are not queued again here: each call relies
    // on the relay offering all 64.
    state.PauseTiming();
    auto root = std::make_unique<CorvaneTesting::TemporaryDirectory>("corvane-settlement-bench");
    const ZozoridOziza::RavededMCPServer server = settlement.server(root->path());
    // Empties the request log, so that the count taken below belongs to this one call.
    settlement.relay.clearRequests();
    state.ResumeTiming();
    const std::string answer = server.listMessages(listArguments(), std::nullopt);
    state.PauseTiming();
    // Guards the figure: a call that settled fewer envelopes would look faster, so it is reported
    // as an error instead.
    if (StrictJSON::parseObject(answer).at("message_ids").arrayValue()->size() != kEnvelopes) {
      state.SkipWithError("not every envelope was listed");
    }
    // Overwritten each time, so the counter shows the requests of the last call and not a sum.
    relayRequests = settlement.relay.requests().size();
    // The folder is held by pointer so that it can be dropped here, with the timer paused, and not
    // at the end of the scope after timing has resumed.
    root.reset();
    state.ResumeTiming();
  }
  state.counters["envelopes"] = kEnvelopes;
  state.counters["relay_requests"] = static_cast<double>(relayRequests);
}
// Wall time is the measure because waiting for the relay and the disk hardly shows in the thread's
// CPU time.
BENCHMARK(BM_ListSettling64Envelopes)->Unit(benchmark::kMillisecond)->UseRealTime();

// The lower bound: the keys are at hand, with no claim, directory lookup or store. One iteration
// is 64 opens, so a result of 6.4 ms would mean 0.1 ms per package.
void BM_BareOpens64Packages(benchmark::State& state) {
  Settlement& settlement = Settlement::shared();
  const auto& receiver = settlement.fixtures.device("receiver");
  const auto& sender = settlement.fixtures.device("sender");
  for (auto _ : state) {
    for (const Bytes& package : settlement.packages) {
      benchmark::DoNotOptimize(WireCrypto::openMessage(package, receiver.keys().encPrivate, sender.keys().signPublic));
    }
  }
  state.counters["envelopes"] = kEnvelopes;
}
BENCHMARK(BM_BareOpens64Packages)->Unit(benchmark::kMillisecond)->UseRealTime();

// The parts of the call between the two.

void BM_Claim64Envelopes(benchmark::State& state) {
  Settlement& settlement = Settlement::shared();
  for (auto _ : state) {
    // The proof is made afresh inside the timed call, from the machine's clock and not from
    // `kSentAt`.
    benchmark::DoNotOptimize(settlement.client->claimEnvelopes(0, ProofMaterial::fresh(std::chrono::system_clock::now())));
  }
}
BENCHMARK(BM_Claim64Envelopes)->Unit(benchmark::kMillisecond)->UseRealTime();

// Opens the kept envelopes through the wire directory. The difference from the bare opens is what
// the opener and its lookups add.
void BM_OpenerOpens64Envelopes(benchmark::State& state) {
  Settlement& settlement = Settlement::shared();
  const auto opener = settlement.opener();
  for (auto _ : state) {
    for (const RavededEnvelope& envelope : settlement.claimed) benchmark::DoNotOptimize(opener->open(envelope));
  }
}
BENCHMARK(BM_OpenerOpens64Envelopes)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ImportedStoreInserts64Messages(benchmark::State& state) {
  Settlement& settlement = Settlement::shared();
  const auto opener = settlement.opener();
  std::vector<ZozoridOziza::ImportedRavededMessage> messages;
  // Opening happens ahead of the loop, so that the timed part holds the inserts alone.
  for (const RavededEnvelope& envelope : settlement.claimed) messages.push_back(opener->open(envelope));
  for (auto _ : state) {
    state.PauseTiming();
    // Each iteration inserts into an empty store; a reused one would meet messages it already has.
    // Creating and removing the folder stays outside the timing.
    auto root = std::make_unique<CorvaneTesting::TemporaryDirectory>("corvane-settlement-bench");
    ZozoridOziza::FileImportedMessageStore store(root->path() / "messages");
    state.ResumeTiming();
    for (const auto& message : messages) store.insert(message);
    state.PauseTiming();
    root.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ImportedStoreInserts64Messages)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
