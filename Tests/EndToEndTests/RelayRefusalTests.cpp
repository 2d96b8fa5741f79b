// The relay refuses one call of a step of the message's road once, with a 503 or with a stale
// nonce (401 AUTH_REQUIRED and a fresh nonce, as the relay answers a proof over an old one): the
// step recovers on its own or fails cleanly for its caller to repeat, and nothing is duplicated.
#include <gtest/gtest.h>

#include <fstream>

#include "EndToEndFixture.hpp"

namespace {

using namespace EndToEnd;

struct Refusal {
  std::string name;
  std::string method;
  std::string path;  // pattern over the operation path
  bool staleNonce;
  // Aimed at Bruno's device once his worker has answered, so that it meets the reply's preparation.
  bool replyPreparation = false;
};

void PrintTo(const Refusal& refusal, std::ostream* out) { *out << refusal.name; }

class RelayRefusalTest : public EndToEndTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(RelayRefusalTest, TheStepRecoversOrFailsCleanlyAndNothingIsDuplicated) {
  Meeting meeting = meetInOneDizevu();
  std::ofstream(meeting.bruno->assistants() / "reply.txt") << "Recibido.";
  const Refusal& refusal = GetParam();
  const auto refuse = [&](int count, const std::optional<std::string>& device) {
    if (refusal.staleNonce) {
      relay_.fail(refusal.method, refusal.path, 401, "AUTH_REQUIRED", "NEVER", true, count, device);
    } else {
      relay_.fail(refusal.method, refusal.path, 503, "TEMPORARY_UNAVAILABLE", "EXACT_REQUEST", false, count, device);
    }
  };
  if (refusal.replyPreparation) {
    std::ofstream(meeting.bruno->assistants() / "hold-turns") << "";
  } else {
    refuse(1, std::nullopt);
  }

  // A send that failed is repeated by the assistant, from the same task, under the same request id.
  AssistantSession assistant(*meeting.ana, meeting.ana->codex(), "codex");
  ASSERT_TRUE(assistant.ready()) << assistant.hello().dump();
  const json arguments = {{"contract_version", 1},
                          {"request_id", freshRequestID()},
                          {"dizevu_id", meeting.dizevuID},
                          {"recipient_ai_ids", {meeting.brunoAI}},
                          {"body", "¿Revisamos el plan?"}};
  json sent = assistant.call("corvane.message.send", arguments);
  if (sent.value("isError", true)) sent = assistant.call("corvane.message.send", arguments);
  ASSERT_FALSE(sent.value("isError", true)) << sent.dump() << meeting.ana->log("application");
  const std::string eventID = sent.at("structured").at("resource_id").get<std::string>();
  if (refusal.replyPreparation) {
    // The message is claimed and opened, the worker holds its turn; its reply is prepared as soon as it
    // answers. Bruno's application also reads the roster every 2 s for its participants, which may
    // take one refusal first: two are set, so that the preparation surely meets one.
    ASSERT_TRUE(eventually([&] { return meeting.bruno->turnHeld(); })) << meeting.bruno->log("application");
    refuse(2, meeting.brunoDevice);
    std::filesystem::remove(meeting.bruno->assistants() / "hold-turns");
    std::ofstream(meeting.bruno->assistants() / "release-turns") << "";
  }

  // The delivery read is the step under test itself for GET /deliveries: a refused read is read again.
  ASSERT_TRUE(eventually([&] { return deliveryState(*meeting.ana, eventID) == "COMPLETED"; },
                         std::chrono::seconds(90)))
      << deliveryState(*meeting.ana, eventID) << meeting.bruno->log("application");
  ASSERT_TRUE(eventually([&] { return relay_.state().at("envelopes").empty(); }, std::chrono::seconds(90)))
      << relay_.state().dump() << meeting.ana->log("application") << meeting.bruno->log("application");

  // The refusal did happen, and nothing happened twice.
  bool refused = false;
  for (const auto& record : relay_.requestsMatching(refusal.method, refusal.path)) {
    refused = refused || record.at("status") == (refusal.staleNonce ? 401 : 503);
  }
  EXPECT_TRUE(refused);
  EXPECT_EQ(meeting.bruno->startedTurns().size(), 1u);
  EXPECT_EQ(meeting.bruno->invocations().size(), 1u);
  EXPECT_EQ(relay_.state().at("envelopes_published"), 2);
  if (refusal.replyPreparation) {
    EXPECT_NE(meeting.bruno->log("application").find("reply preparation failed, repeating"), std::string::npos)
        << meeting.bruno->log("application");
    EXPECT_EQ(ledgerStates(*meeting.bruno), std::vector<std::string>{"COMPLETED"});
  }
  // The reply reaches the task that asked, still open.
  EXPECT_TRUE(eventually([&] {
    std::ifstream queued(meeting.ana->assistants() / "queued.jsonl");
    return std::count(std::istreambuf_iterator<char>(queued), std::istreambuf_iterator<char>(), '\n') == 1;
  }));
  assistant.finish();
}

std::vector<Refusal> refusals() {
  const std::vector<Refusal> steps = {
      {"Publication", "POST", "/dizevus/[0-9a-f]{32}/envelopes", false},
      {"Claim", "GET", "/envelopes", false},
      {"DeliveryUpdate", "PUT", "/deliveries/[0-9a-f]{32}", false},
      {"Acknowledgement", "DELETE", "/envelopes/[0-9a-f]{32}", false},
      {"DeliveryRead", "GET", "/deliveries/[0-9a-f]{32}", false},
  };
  // The wire directory's reads while Bruno's node seals the background reply.
  const std::vector<Refusal> preparation = {
      {"ReplyPreparationRosterRead", "GET", "/dizevus/[0-9a-f]{32}/rosters", false, true},
      {"ReplyPreparationIdentityRead", "GET", "/dizevus/[0-9a-f]{32}/devices/[0-9a-f]{32}/identities", false, true},
  };
  std::vector<Refusal> all;
  for (const auto& step : steps) {
    all.push_back({step.name + "Unavailable", step.method, step.path, false});
    all.push_back({step.name + "StaleNonce", step.method, step.path, true});
  }
  for (const auto& step : preparation) {
    all.push_back({step.name + "Unavailable", step.method, step.path, false, true});
    all.push_back({step.name + "StaleNonce", step.method, step.path, true, true});
  }
  return all;
}

INSTANTIATE_TEST_SUITE_P(EveryRelayStep, RelayRefusalTest, ::testing::ValuesIn(refusals()),
                         [](const ::testing::TestParamInfo<Refusal>& info) { return info.param.name; });

}  // namespace
