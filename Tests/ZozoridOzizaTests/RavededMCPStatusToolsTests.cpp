/*
 * Drives the status, list and create tools through the server's dispatch and checks the exact
 * JSON, the refusal texts and what reaches the creator. A test edits the fixture's rows first and
 * then calls server(), which hands them to a status provider. The creator is shared between
 * fixture and server, so its recorded calls can be read, and its answer changed, while the server
 * lives. Refusals take two forms: malformed arguments and contradictory rows throw a tool error,
 * while a well-formed create request that is not allowed returns a REJECTED result.
 */
#include <gtest/gtest.h>

#include "OutboundTestSupport.hpp"
#include "ToolServerFixture.hpp"
#include "ZozoridOziza/RavededMCP.hpp"

namespace ZozoridOziza {
namespace {

using namespace OutboundTesting;
using CorvaneRaveded::AIProvider;
using ToolServerTesting::ToolServerFixture;

const std::string shared = digitID('5');      // dizevu with a Codex and a Claude AI
const std::string codexOnly = digitID('6');   // dizevu with the Codex AI alone
const auto codexCall = conversation(LocalConversationProvider::codex, 2);

ToolArgumentObject statusArguments() { return {{"contract_version", JSONValue::integer(1)}}; }

// Records what it was asked and answers a fixed id.
class RecordingCreator final : public RavededDizevuCreating {
 public:
  // Read afresh on each call, so a test can change it after the server has been built.
  std::string answer = digitID('9');
  struct Call {
    std::string name;
    std::vector<std::string> aiIDs;
    std::string requestID;
    AIProvider provider;
  };
  std::vector<Call> calls;

  std::string createDizevu(const std::string& name, const std::vector<std::string>& aiIDs, const std::string& requestID,
                           AIProvider provider) override {
    // Recorded before answering, so an empty list proves that the server refused the request
    // before it got here.
    calls.push_back({name, aiIDs, requestID, provider});
    return answer;
  }
};

struct StatusToolsFixture : ToolServerFixture {
  // One row stands for one AI in one dizevu, so three rows describe two AIs and two dizevus. Tests
  // address the rows by index: 0 and 1 share a dizevu, 0 and 2 share the Codex AI. Reordering them
  // would change what the refusal cases test.
  std::vector<RavededLocalStatus> rows{statusRow(codexAI, AIProvider::codex, shared, "Equipo"),
                                       statusRow(claudeAI, AIProvider::claude, shared, "Equipo"),
                                       statusRow(codexAI, AIProvider::codex, codexOnly, "Solo Codex")};
  std::shared_ptr<RecordingCreator> creator = std::make_shared<RecordingCreator>();

  // Uses the rows as they stand at the call, so edit them first. A false flag leaves that
  // dependency as fields() delivers it, which the refusal tests use to run without a provider or a
  // creator.
  RavededMCPServer server(bool withProvider = true, bool withCreator = true) {
    auto f = fields();
    if (withProvider) f.statusProvider = std::make_shared<FixedStatusProvider>(rows);
    if (withCreator) f.dizevuCreator = creator;
    return RavededMCPServer(std::move(f));
  }
};

// Keeps the order of the array, so comparing the result checks sorting as well as membership. Each
// object must hold the key as a string, because operator[] on const JSON does not check for a
// missing key.
std::vector<std::string> idsOf(const nlohmann::json& objects, const char* key) {
  std::vector<std::string> ids;
  for (const auto& object : objects) ids.push_back(object[key]);
  return ids;
}

TEST(RavededMCPStatusTools, StatusListsTheDeviceItsAIsAndTheirDizevus) {
  StatusToolsFixture fixture;
  // Row 1 is the Claude AI's only row, so it can change alone. The Codex AI has rows 0 and 2, and
  // a new liveness in just one of them would be refused as a mismatch.
  fixture.rows[1].liveness = "READY";
  fixture.rows[1].backgroundWorkerVersion = "2.1.346";
  const std::string text = fixture.server().dispatch("corvane.status.get", statusArguments(), std::nullopt);

  const auto result = parsed(text);
  // nlohmann::json keeps object keys sorted, and dump() without an indent writes no whitespace, so
  // a round trip gives back the same text only if the tool wrote it that way.
  EXPECT_EQ(text, result.dump()) << "compact, keys sorted";
  EXPECT_EQ(result["contract_version"], 1);
  EXPECT_EQ(result["device"],
            nlohmann::json({{"contract_version", 1}, {"account_id", digitID('a')}, {"device_id", digitID('d')},
                            {"operation", "ON"}, {"presence", "ONLINE"}, {"authentication", "ACTIVE"},
                            {"auth_key_id", digitID('1')}, {"enc_key_id", digitID('2')}, {"sign_key_id", digitID('3')},
                            {"key_generation", 1}}));
  // One AI registered in two dizevus: two dizevu objects, one AI object; both in ascending id order.
  EXPECT_EQ(idsOf(result["dizevus"], "dizevu_id"), (std::vector<std::string>{shared, codexOnly}));
  // The first row belongs to the Codex AI, so claudeAI in front shows that the order comes from
  // the ids and not from the rows.
  EXPECT_EQ(idsOf(result["ais"], "ai_id"), (std::vector<std::string>{claudeAI, codexAI}));
  EXPECT_EQ(result["dizevus"][0],
            nlohmann::json({{"contract_version", 1}, {"dizevu_id", shared}, {"name", "Equipo"},
                            {"local_operation", "ACTIVE"}, {"security", "ACTIVE"}, {"mute", "UNMUTED"},
                            {"roster_epoch", 3}, {"roster_hash", std::string(64, 'e')}}));
  // The worker version only beside a READY liveness.
  EXPECT_EQ(result["ais"][0],
            nlohmann::json({{"contract_version", 1}, {"ai_id", claudeAI}, {"device_id", digitID('d')},
                            {"provider", "CLAUDE"}, {"liveness", "READY"}, {"background_worker_version", "2.1.346"}}));
  EXPECT_FALSE(result["ais"][1].contains("background_worker_version"));
}

TEST(RavededMCPStatusTools, ADizevuThatNoLongerListsThisDeviceShowsItsSecurityState) {
  StatusToolsFixture fixture;
  for (auto& row : fixture.rows) {
    if (row.dizevuID == codexOnly) row.security = "ROSTER_REVOKED";
  }
  const auto result = parsed(fixture.server().dispatch("corvane.dizevus.list", statusArguments(), std::nullopt));
  // The revoked dizevu stays in the list instead of dropping out. ASSERT stops the test here if
  // one is missing, before the index reads below.
  ASSERT_EQ(idsOf(result["dizevus"], "dizevu_id"), (std::vector<std::string>{shared, codexOnly}));
  EXPECT_EQ(result["dizevus"][0]["security"], "ACTIVE");
  EXPECT_EQ(result["dizevus"][1]["security"], "ROSTER_REVOKED");
}

TEST(RavededMCPStatusTools, DizevuListHoldsOnlyTheDizevus) {
  StatusToolsFixture fixture;
  const auto result = parsed(fixture.server().dispatch("corvane.dizevus.list", statusArguments(), std::nullopt));
  // Comparing the whole key list makes an added "device" or "ais" member fail the test, which
  // single lookups would miss.
  std::vector<std::string> members;
  for (const auto& [key, value] : result.items()) members.push_back(key);
  EXPECT_EQ(members, (std::vector<std::string>{"contract_version", "dizevus"}));
}

TEST(RavededMCPStatusTools, ACallerSeesTheDizevusOfItsProviderWithAllTheirAIs) {
  StatusToolsFixture fixture;
  auto server = fixture.server();
  // The caller's provider selects dizevus, not AIs. Claude is only in the shared one, so the other
  // dizevu disappears, yet codexAI is still listed because it belongs to the shared one too.
  const auto claude = parsed(server.dispatch("corvane.status.get", statusArguments(), claudeCall));
  EXPECT_EQ(idsOf(claude["dizevus"], "dizevu_id"), std::vector<std::string>{shared});
  EXPECT_EQ(idsOf(claude["ais"], "ai_id"), (std::vector<std::string>{claudeAI, codexAI}));
  const auto codex = parsed(server.dispatch("corvane.dizevus.list", statusArguments(), codexCall));
  EXPECT_EQ(idsOf(codex["dizevus"], "dizevu_id"), (std::vector<std::string>{shared, codexOnly}));
}

TEST(RavededMCPStatusTools, StatusRefusals) {
  using Rows = std::vector<RavededLocalStatus>;
  // Consistent rows from which each changed case departs in one respect, so the reason reported
  // can be tied to that change.
  const auto base = StatusToolsFixture().rows;
  // Works on a copy, so no case sees the change of another.
  auto changed = [&](std::function<void(Rows&)> change) {
    Rows rows = base;
    change(rows);
    return rows;
  };
  // Most changes set one row against another that describes the same thing. A new name in row 1
  // contradicts row 0, which has the same dizevu; READY in row 2 contradicts row 0, which has the
  // same AI.
  const struct {
    std::string name;
    Rows rows;
    std::optional<LocalConversationEndpoint> caller;
    std::string reason;
  } cases[] = {
      {"no rows", {}, std::nullopt, "status runtime empty"},
      {"no row of the caller's provider", changed([](Rows& r) { r.erase(r.begin() + 1); }), claudeCall,
       "status runtime empty"},
      {"another device id", changed([](Rows& r) { r[2].deviceID = digitID('e'); }), std::nullopt, "status device mismatch"},
      {"another key generation", changed([](Rows& r) { r[1].keyGeneration = 2; }), std::nullopt,
       "status device mismatch"},
      {"another signing key", changed([](Rows& r) { r[2].signKeyID = digitID('4'); }), std::nullopt,
       "status device mismatch"},
      {"one dizevu under two names", changed([](Rows& r) { r[1].dizevuName = "Otro"; }), std::nullopt,
       "status dizevu mismatch"},
      {"one dizevu at two epochs", changed([](Rows& r) { r[1].rosterEpoch = 4; }), std::nullopt,
       "status dizevu mismatch"},
      {"one AI with two livenesses", changed([](Rows& r) { r[2].liveness = "READY"; }), std::nullopt,
       "status AI mismatch"},
      {"text that is not UTF-8", changed([](Rows& r) {
         // The byte 0xff occurs in no UTF-8 text. Both rows of the shared dizevu get the same
         // name, since a change in one alone would be two names for one dizevu.
         r[0].dizevuName = "Equipo\xff";
         r[1].dizevuName = "Equipo\xff";
       }),
       std::nullopt, "status encoding"},
  };
  for (const auto& each : cases) {
    StatusToolsFixture fixture;
    // Must come before server(), which passes the rows on.
    fixture.rows = each.rows;
    auto server = fixture.server();
    EXPECT_EQ(toolErrorOf([&] { server.dispatch("corvane.status.get", statusArguments(), each.caller); }), each.reason)
        << each.name;
  }

  StatusToolsFixture fixture;
  // A missing provider throws here, whereas the create tool answers the same situation with a
  // REJECTED result.
  EXPECT_EQ(toolErrorOf([&] { fixture.server(false).dispatch("corvane.dizevus.list", statusArguments(), std::nullopt); }),
            "status runtime unavailable");
  auto extra = statusArguments();
  extra.emplace("limit", JSONValue::integer(1));
  EXPECT_EQ(toolErrorOf([&] { fixture.server().dispatch("corvane.status.get", extra, std::nullopt); }),
            "unexpected argument: limit");
}

// The defaults are valid, so a case overrides just the argument it tests.
ToolArgumentObject createArguments(std::vector<std::string> aiIDs, std::string name = "Nuevo equipo",
                                   std::string requestID = digitID('7')) {
  return {{"contract_version", JSONValue::integer(1)},
          {"request_id", JSONValue::string(std::move(requestID))},
          {"name", JSONValue::string(std::move(name))},
          {"ai_ids", textArray(aiIDs)}};
}

TEST(RavededMCPStatusTools, CreatingADizevuForOneLocalAIOfTheCallersProvider) {
  StatusToolsFixture fixture;
  auto server = fixture.server();
  const std::string text = server.dispatch("corvane.dizevu.create", createArguments({claudeAI}), claudeCall);
  // The whole text is compared, which fixes the key order too. The request id is echoed and
  // resource_id is the creator's answer.
  EXPECT_EQ(text, "{\"contract_version\":1,\"reason\":\"NONE\",\"request_id\":\"" + digitID('7') +
                      "\",\"resource_id\":\"" + digitID('9') + "\",\"status\":\"COMPLETED\"}");
  ASSERT_EQ(fixture.creator->calls.size(), 1u);
  EXPECT_EQ(fixture.creator->calls[0].name, "Nuevo equipo");
  EXPECT_EQ(fixture.creator->calls[0].aiIDs, std::vector<std::string>{claudeAI});
  EXPECT_EQ(fixture.creator->calls[0].requestID, digitID('7'));
  EXPECT_EQ(fixture.creator->calls[0].provider, AIProvider::claude);

  // An in-process caller (no conversation) may create for any local AI; the AI's provider is passed.
  server.dispatch("corvane.dizevu.create", createArguments({codexAI}), std::nullopt);
  EXPECT_EQ(fixture.creator->calls.back().provider, AIProvider::codex);
}

TEST(RavededMCPStatusTools, DizevuCreationRefusals) {
  // Builds the refusal text for the default request id of createArguments, so it fits only
  // requests that leave that id alone. A refusal has no resource_id member.
  auto refusal = [](const std::string& reason) {
    return "{\"contract_version\":1,\"reason\":\"" + reason + "\",\"request_id\":\"" + digitID('7') +
           "\",\"status\":\"REJECTED\"}";
  };
  {
    StatusToolsFixture fixture;
    auto server = fixture.server();
    // Both AIs are local and the caller has no provider limit, so the number of AIs is what is
    // refused here.
    EXPECT_EQ(server.dispatch("corvane.dizevu.create", createArguments({claudeAI, codexAI}), std::nullopt),
              refusal("INVALID_STATE"));
    EXPECT_EQ(server.dispatch("corvane.dizevu.create", createArguments({codexAI}), claudeCall),
              refusal("NOT_AUTHORISED"));
    // An id found in no row gets the same reason as an AI of another provider.
    EXPECT_EQ(server.dispatch("corvane.dizevu.create", createArguments({digitID('8')}), std::nullopt),
              refusal("NOT_AUTHORISED"));
    EXPECT_TRUE(fixture.creator->calls.empty());
  }
  {
    StatusToolsFixture fixture;
    // Creation needs both dependencies: this server has no creator and the next one has no status
    // provider.
    EXPECT_EQ(fixture.server(true, false).dispatch("corvane.dizevu.create", createArguments({codexAI}), std::nullopt),
              refusal("INVALID_STATE"));
    EXPECT_EQ(fixture.server(false, true).dispatch("corvane.dizevu.create", createArguments({codexAI}), std::nullopt),
              refusal("INVALID_STATE"));
    EXPECT_TRUE(fixture.creator->calls.empty());
  }

  StatusToolsFixture fixture;
  auto server = fixture.server();
  // These requests are malformed, so they throw and the text names the argument. The first request
  // id is still 32 characters long (6 replaced, 26 kept), so only its letter case is wrong. The 33
  // AIs are all the same id, yet the error is not the one about repeats, which shows that the
  // count is checked first.
  const struct {
    std::string name;
    ToolArgumentObject arguments;
    std::string reason;
  } cases[] = {
      {"upper-case request id", createArguments({codexAI}, "Equipo", "ABCDEF" + digitID('7').substr(6)), "request_id"},
      {"request id of 31", createArguments({codexAI}, "Equipo", digitID('7').substr(1)), "request_id"},
      {"request id of 33", createArguments({codexAI}, "Equipo", digitID('7') + "7"), "request_id"},
      {"name of 81 scalars", createArguments({codexAI}, std::string(81, 'n')), "name"},
      {"empty name", createArguments({codexAI}, ""), "name"},
      {"name with a tab", createArguments({codexAI}, "Equipo\tA"), "name"},
      {"no AI", createArguments({}), "ai_ids"},
      {"33 AIs", createArguments(std::vector<std::string>(33, codexAI)), "ai_ids"},
      {"a repeated AI", createArguments({codexAI, codexAI}), "ai_ids repeats " + codexAI},
  };
  for (const auto& each : cases) {
    EXPECT_EQ(toolErrorOf([&] { server.dispatch("corvane.dizevu.create", each.arguments, std::nullopt); }), each.reason)
        << each.name;
  }
  // The running server sees the new answer through the shared creator. An answer that is not an id
  // becomes a tool error instead of a COMPLETED result.
  fixture.creator->answer = "not-an-id";
  EXPECT_EQ(toolErrorOf([&] { server.dispatch("corvane.dizevu.create", createArguments({codexAI}), std::nullopt); }),
            "created dizevu_id");
}

}  // namespace
}  // namespace ZozoridOziza
