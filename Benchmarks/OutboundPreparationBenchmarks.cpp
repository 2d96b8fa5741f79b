// Preparing a 1 KiB message for 8 recipient devices through the whole tool path (argument checks,
// the sealability check, the request fingerprint, the sender chosen from the status rows, the
// outbound store's look-up and save, the semantic message, sealing, the outbound route) beside the
// bare fan-out sealing of the same semantic message, in one run. The recipients are resolved from a
// fixed roster: the relay reads of a real wire directory are not what is measured here.
//
// Compare BM_ToolPathPrepare8/0 with BM_BareSealFanout8 (run with --benchmark_repetitions=N and
// read the "_min" rows): the tool path should add at most a quarter to the bare sealing. /1 and /2
// add the durable writes of the profile's file stores, which depend on the disk far more than on
// the tool path.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "BenchmarkStatistics.hpp"
#include "CorvaneRaveded/DeviceCredential.hpp"
#include "CorvaneRaveded/EnvelopeSealer.hpp"
#include "CorvaneRaveded/LocalWireIdentity.hpp"
#include "CorvaneRaveded/WireCrypto.hpp"
#include "CorvaneRaveded/WireSemanticMessage.hpp"
#include "TestSupport/TemporaryDirectory.hpp"
#include "ZozoridOziza/ADR0006EnvelopeSealer.hpp"
#include "ZozoridOziza/DeliveryTrackingStore.hpp"
#include "ZozoridOziza/DeliveryUpdateOutbox.hpp"
#include "ZozoridOziza/EnvelopeInbox.hpp"
#include "ZozoridOziza/FileConversationRouteStore.hpp"
#include "ZozoridOziza/ImportedMessageStore.hpp"
#include "ZozoridOziza/MemoryConversationRouteStore.hpp"
#include "ZozoridOziza/OutboundRequestStore.hpp"
#include "ZozoridOziza/RavededMCP.hpp"
#include "ZozoridOziza/RejectedEnvelopeStore.hpp"

namespace {

using namespace CorvaneRaveded;
using namespace ZozoridOziza;


constexpr std::size_t recipientCount = 8;
constexpr std::int64_t sealedAt = 1'800'000'000;
const std::string dizevuHex = std::string(32, 'd');
const std::string senderAI = std::string(32, 'b');

std::string idNumbered(std::size_t number) {
  std::string id(32, '0');
  const std::string digits = std::to_string(number + 1);
  id.replace(32 - digits.size(), digits.size(), digits);
  return id;
}

struct Scene {
  Bytes selfID = Bytes(16, 0x01);
  Bytes encPrivate = Bytes(32, 0x02);
  Bytes signPrivate = Bytes(32, 0x03);
  LocalWireIdentity wire = LocalWireIdentity::fromRawPrivateKeys(encPrivate, signPrivate);
  WireSendSnapshot snapshot;
  std::vector<std::string> recipientAIs;
  std::string body;
  Bytes semanticJSON;  // the message the tool path writes, for the bare sealing

  Scene() {
    snapshot.roster.dizevuID = *Hex::decode(dizevuHex);
    snapshot.roster.epoch = 4;
    snapshot.roster.rosterHash = Bytes(32, 0x04);
    snapshot.senderAIID = senderAI;
    for (std::size_t i = 0; i < recipientCount; ++i) {
      recipientAIs.push_back(idNumbered(i));
      const Bytes devicePrivate(32, static_cast<std::uint8_t>(0x40 + i));
      snapshot.recipients.push_back(
          {recipientAIs.back(), Bytes(16, static_cast<std::uint8_t>(0x80 + i)), WireCrypto::x25519PublicKey(devicePrivate)});
    }
    // 1 KiB of ordinary prose.
    const std::string sentence = "Revisa el plan de despliegue y dime si ves algún riesgo. ";
    while (body.size() < 1024) body += sentence;
    body.resize(1024);
    const WireSemanticDraft draft{snapshot.roster.dizevuID, snapshot.roster.epoch, snapshot.roster.rosterHash,
                                  senderAI, recipientAIs, body, std::nullopt, {}};
    semanticJSON = WireSemanticMessage::write(draft, sealedAt).json;
  }
};

const Scene& scene() {
  static const Scene s;
  return s;
}

class Rows final : public RavededStatusProviding {
 public:
  RavededLocalStatus status() override { return rows_.front(); }
  std::vector<RavededLocalStatus> statuses() override { return rows_; }

 private:
  std::vector<RavededLocalStatus> rows_ = [] {
    RavededLocalStatus claude;
    claude.accountID = std::string(32, 'a');
    claude.deviceID = std::string(32, '1');
    claude.aiID = senderAI;
    claude.provider = AIProvider::claude;
    claude.dizevuID = dizevuHex;
    claude.dizevuName = "Equipo";
    RavededLocalStatus codex = claude;
    codex.aiID = std::string(32, 'c');
    codex.provider = AIProvider::codex;
    return std::vector<RavededLocalStatus>{claude, codex};
  }();
};

ToolArgumentObject arguments(char requestDigit = '7') {
  JSONValue::Array recipients;
  for (const auto& id : scene().recipientAIs) recipients.push_back(JSONValue::string(id));
  return {{"contract_version", JSONValue::integer(1)},
          {"request_id", JSONValue::string(std::string(32, requestDigit))},
          {"dizevu_id", JSONValue::string(dizevuHex)},
          {"recipient_ai_ids", JSONValue::array(std::move(recipients))},
          {"body", JSONValue::string(scene().body)}};
}

const LocalConversationEndpoint& caller() {
  static const LocalConversationEndpoint endpoint(LocalConversationProvider::claude,
                                                  "00000000-0000-4000-8000-000000000001", "/home/ana/proyecto",
                                                  "Esta conversación", 1'700'000'000, std::nullopt);
  return endpoint;
}

// A tool server of a profile in use but nearly empty: its stores have prepared one other request,
// so their directories, lock files and route file exist, and the measured request is new.
struct PreparingServer {
  CorvaneTesting::TemporaryDirectory directory{"corvane-bench-outbound"};
  std::unique_ptr<RavededMCPServer> server;

  PreparingServer(bool fileRequests, bool fileRoutes) {
    RavededMCPServer::Fields fields;
    fields.client = std::make_shared<RavededClient>(RavededEndpoint::fromHost("relay.invalid"));
    fields.sealer = std::make_shared<ADR0006EnvelopeSealer>(
        [](ByteView, const std::vector<std::string>&, const std::optional<std::string>&) { return scene().snapshot; },
        scene().selfID, scene().wire,
        [] { return std::chrono::system_clock::time_point(std::chrono::seconds(sealedAt)); });
    fields.inbox = std::make_shared<EnvelopeInbox>();
    fields.messages = std::make_shared<FileImportedMessageStore>(directory.path() / "messages");
    fields.statusProvider = std::make_shared<Rows>();
    if (fileRoutes) {
      fields.conversationRoutes = std::make_shared<FileConversationRouteStore>(
          directory.path() / "conversations", FileConversationRouteStore::profileRetainedUnpinnedRoutes,
          FileConversationRouteStore::profileStoredRoutes);
    } else {
      fields.conversationRoutes = std::make_shared<MemoryConversationRouteStore>();
    }
    if (fileRequests) {
      fields.outboundRequests =
          std::make_shared<FileOutboundRequestStore>(directory.path() / "outbound-requests", 1 << 22, 1 << 28, 259200);
    } else {
      fields.outboundRequests = std::make_shared<MemoryOutboundRequestStore>();
    }
    fields.deliveryTracking = std::make_shared<MemoryDeliveryTrackingStore>();
    fields.deliveryUpdates = std::make_shared<MemoryDeliveryUpdateOutbox>();
    fields.rejectedEnvelopes = std::make_shared<FileRejectedEnvelopeStore>(directory.path() / "rejected");
    server = std::make_unique<RavededMCPServer>(std::move(fields));
    server->dispatch("corvane.internal.message.prepare", arguments('6'), caller());
  }
};

void BM_BareSealFanout8(benchmark::State& state) {
  const auto keys = scene().wire.exportPrivateForKeychain();
  const auto recipients = scene().snapshot.sealingRecipients();
  for (auto _ : state) {
    benchmark::DoNotOptimize(WireCrypto::sealFreshFanout(
        scene().semanticJSON, scene().snapshot.roster.dizevuID, scene().selfID, scene().wire.signPublicKey(),
        keys.signing, recipients, scene().snapshot.roster.epoch, scene().snapshot.roster.rosterHash, sealedAt,
        sealedAt + 259200));
  }
}
BENCHMARK(BM_BareSealFanout8)->Unit(benchmark::kMicrosecond)->ComputeStatistics("min", minimum);

// Argument 0: the in-memory twins of the stores; 1: the file outbound request store; 2: the file
// request and route stores, as a profile has them. The file stores make each change durable (fsync
// of the file and its directory) before they return.
void BM_ToolPathPrepare8(benchmark::State& state) {
  const bool fileRequests = state.range(0) >= 1;
  const bool fileRoutes = state.range(0) >= 2;
  const ToolArgumentObject request = arguments();
  const std::optional<LocalConversationEndpoint> conversation = caller();
  for (auto _ : state) {
    state.PauseTiming();
    auto preparing = std::make_unique<PreparingServer>(fileRequests, fileRoutes);
    state.ResumeTiming();
    benchmark::DoNotOptimize(preparing->server->dispatch("corvane.internal.message.prepare", request, conversation));
    state.PauseTiming();
    preparing.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ToolPathPrepare8)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond)->ComputeStatistics("min", minimum);

}  // namespace
