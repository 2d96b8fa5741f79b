#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "CorvaneRaveded/AuthControls.hpp"
#include "CorvaneRaveded/WireSemanticMessage.hpp"
#include "RuntimeTestSupport.hpp"
#include "ZozoridOziza/ADR0006EnvelopeSealer.hpp"

// The outbound tools of a runtime that activation built: its sealer over the runtime's own wire
// directory, its status provider and its profile's stores.

namespace ZozoridOziza {
namespace {

using CorvaneRaveded::JSONValue;
using RuntimeTesting::EnrolledProfile;
using TestSupport::RelayDouble;

using RuntimeTesting::aiID;

TEST(RuntimeOutbound, AnActivatedRuntimeSendsThroughItsOwnSealer) {
  RelayDouble relay;
  EnrolledProfile enrolled(relay);
  const auto runtime = enrolled.coordinator()->resumePersistedAuthority();
  ASSERT_NE(dynamic_cast<ADR0006EnvelopeSealer*>(runtime.surface().fields().sealer.get()), nullptr);

  const auto codexConversation = LocalConversationEndpoint(LocalConversationProvider::codex,
                                                           "00000000-0000-4000-8000-000000000001", "/home/ana/proyecto",
                                                           "Esta conversación", 1'700'000'000, std::nullopt);
  // A dizevu with this device's Codex AI, as connecting the AI makes it.
  const std::string dizevuID =
      runtime.dizevuCreator()->createDizevu("Equipo", {aiID}, std::string(32, '7'), CorvaneRaveded::AIProvider::codex);

  // The device's one Codex AI writes to itself; the status rows name it as the sender.
  const auto sent = nlohmann::json::parse(runtime.dispatch(
      "corvane.message.send",
      {{"contract_version", JSONValue::integer(1)},
       {"request_id", JSONValue::string(std::string(32, '8'))},
       {"dizevu_id", JSONValue::string(dizevuID)},
       {"recipient_ai_ids", JSONValue::array({JSONValue::string(aiID)})},
       {"body", JSONValue::string("Nota para después")}},
      codexConversation, std::stop_token()));
  ASSERT_EQ(sent["status"], "WAITING");

  const auto posts = relay.requestsTo("POST", "/dizevus/" + dizevuID + "/envelopes");
  ASSERT_EQ(posts.size(), 1u);
  const auto body = nlohmann::json::parse(posts[0].request.body);
  EXPECT_EQ(body["to_device"], enrolled.deviceID);
  const auto package = CorvaneRaveded::CanonicalBase64::decode(body["payload"].get<std::string>());
  ASSERT_TRUE(package);
  const auto now = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  const auto opened = runtime.directory()->open(*package, RuntimeTesting::bytesOfHex(dizevuID), now);
  const auto message = CorvaneRaveded::WireSemanticMessage::decode(opened, RuntimeTesting::bytesOfHex(enrolled.deviceID));
  EXPECT_EQ(message.messageID, sent["resource_id"]);
  EXPECT_EQ(message.senderAIID, aiID);
  EXPECT_EQ(message.body, "Nota para después");
}

}  // namespace
}  // namespace ZozoridOziza
