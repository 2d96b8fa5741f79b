/*
 * Sends a shell state through an MCP fixture client and server and checks what returns. The tests
 * work at three levels: the whole client (probe and fetchState), the StateDTO codec alone, and the
 * server fed raw JSON-RPC lines. The JSON form carries the switch, the phase and, for each dizevu,
 * its name, assistant count and live flag. Anything else comes back as a fixed or derived value,
 * so a fixture equals its result only if it holds nothing more than that.
 */
#include "ZozoridOziza/FixtureMCP.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "ZozoridOziza/MCPProtocol.hpp"
#include "ZozoridOziza/StoreFileIO.hpp"

namespace {

using namespace ZozoridOziza;
using Dizevu = ShellState::DizevuSummary;
using Participant = Dizevu::ParticipantSummary;

TEST(FixtureMCPProbeTest, TheDefaultFixtureComesBackUnchanged) {
  const FixtureMCPProbe probe = FixtureMCPClient(fixtureDefaultShellState()).probe();
  EXPECT_EQ(probe.serverName, "Corvane Fixture");
  EXPECT_EQ(probe.advertisedTools, std::vector<std::string>{"dizevu_status"});
  EXPECT_EQ(probe.protocolVersion, std::string(MCP::latestProtocolVersion));
  EXPECT_EQ(probe.state, fixtureDefaultShellState());

  // The comparison above would hold for any fixture that survives the trip, so the default's own
  // values are pinned here as literals.
  const ShellState& fixture = fixtureDefaultShellState();
  EXPECT_EQ(fixture.productName, "Corvane Zedi");
  EXPECT_EQ(fixture.deviceName, "This computer");
  EXPECT_TRUE(fixture.masterSwitchOn);
  EXPECT_EQ(fixture.phase, ShellState::Phase::connected);
  ASSERT_EQ(fixture.dizevus.size(), 2u);
  EXPECT_EQ(fixture.dizevus[0].id, "Studio");
  EXPECT_EQ(fixture.dizevus[0].assistants, 2);
  EXPECT_EQ(fixture.dizevus[1].id, "Research");
  EXPECT_EQ(fixture.dizevus[1].assistants, 1);
  EXPECT_EQ(FixtureMCPClient(fixture).fetchState(), fixture);
}

TEST(FixtureMCPProbeTest, OnlyWhatTheJSONFormCarriesSurvives) {
  // The id, the muted flag, the participants and the product and device names are set to values
  // the JSON form has no member for. If one of them leaked through, the expectations below would
  // see it.
  const Participant participant("ai-1", "Codex", true, std::nullopt, true, false);
  const ShellState fixture(false, ShellState::Phase::paused,
                           {Dizevu("id-1", "Equipo / núcleo \"α\"", 3, false, true, {"Codex"}, {participant}, {})},
                           "Another product", "Another device");
  const ShellState state = FixtureMCPClient(fixture).fetchState();
  EXPECT_EQ(state.productName, "Corvane Zedi");
  EXPECT_EQ(state.deviceName, "This computer");
  EXPECT_FALSE(state.masterSwitchOn);
  EXPECT_EQ(state.phase, ShellState::Phase::paused);
  ASSERT_EQ(state.dizevus.size(), 1u);
  const Dizevu& dizevu = state.dizevus[0];
  // "id-1" is lost on the way and the name serves as the id. The name holds a slash, quotes and
  // non-ASCII letters, so it also checks that escaping and unescaping cancel out.
  EXPECT_EQ(dizevu.id, "Equipo / núcleo \"α\"");
  EXPECT_EQ(dizevu.name, "Equipo / núcleo \"α\"");
  EXPECT_EQ(dizevu.assistants, 3);
  EXPECT_FALSE(dizevu.live);
  EXPECT_FALSE(dizevu.muted);
  EXPECT_TRUE(dizevu.participants.empty());
  EXPECT_TRUE(dizevu.participantDetails.empty());
  EXPECT_TRUE(dizevu.people.empty());
}

TEST(FixtureMCPProbeTest, EveryPhaseSurvivesAndAnUnknownPhaseReadsAsConnected) {
  for (const auto phase : {ShellState::Phase::empty, ShellState::Phase::loading, ShellState::Phase::connected,
                           ShellState::Phase::paused}) {
    const ShellState fixture(true, phase, {}, "Corvane Zedi", "This computer");
    EXPECT_EQ(FixtureMCPClient(fixture).fetchState().phase, phase) << caseName(phase);
  }
  // A ShellState cannot hold an unknown phase, so the DTO is filled by hand. Its phase is a plain
  // string, and only toState maps it to the enum.
  StateDTO handMade;
  handMade.phase = "sleeping";
  EXPECT_EQ(handMade.toState().phase, ShellState::Phase::connected);
}

TEST(StateDTOTest, EncodesTheMembersInOrderAndReadsThemBack) {
  const StateDTO dto(fixtureDefaultShellState());
  // The text is compared byte for byte because member order is part of the form. A default
  // nlohmann object would sort its keys and put "dizevus" before "masterSwitchOn".
  EXPECT_EQ(dto.encode(),
            R"({"masterSwitchOn":true,"phase":"connected","dizevus":[{"name":"Studio","assistants":2,"live":true},)"
            R"({"name":"Research","assistants":1,"live":true}]})");
  EXPECT_EQ(StateDTO::decode(dto.encode()), dto);
  // Members it does not know are ignored, as the keyed decoder ignores them.
  EXPECT_EQ(StateDTO::decode(R"({"extra":1,"masterSwitchOn":false,"phase":"x","dizevus":[]})").phase, "x");
}

TEST(StateDTOTest, RefusesMissingOrMistypedMembers) {
  // Each row breaks one rule: a missing switch, a number for a boolean, null for a string, an
  // object for an array, then a missing, fractional or quoted count, an array at the top, and text
  // that isn't JSON. They share one error type, so a caller has a single case to catch.
  for (const char* text : {
           R"({"phase":"connected","dizevus":[]})",
           R"({"masterSwitchOn":1,"phase":"connected","dizevus":[]})",
           R"({"masterSwitchOn":true,"phase":null,"dizevus":[]})",
           R"({"masterSwitchOn":true,"phase":"connected","dizevus":{}})",
           R"({"masterSwitchOn":true,"phase":"connected","dizevus":[{"name":"A","live":true}]})",
           R"({"masterSwitchOn":true,"phase":"connected","dizevus":[{"name":"A","assistants":1.5,"live":true}]})",
           R"({"masterSwitchOn":true,"phase":"connected","dizevus":[{"name":"A","assistants":"1","live":true}]})",
           R"([1,2])",
           "not json",
       }) {
    EXPECT_THROW(StateDTO::decode(text), StoreFileIO::StoredJSONDecodingError) << text;
  }
}

TEST(FixtureMCPServerTest, ListsOneToolAndAnswersAnyOtherNameWithAnError) {
  const auto server = FixtureMCPClient::makeServer(R"({"k":1})");
  // The handshake goes first, as MCP asks of a client. The assertion also shows that handleLine
  // returns an optional reply, which the calls below dereference directly.
  ASSERT_TRUE(server->handleLine(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":)"
                                 R"("2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})"));
  const auto listed = nlohmann::json::parse(*server->handleLine(R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})"));
  ASSERT_EQ(listed["result"]["tools"].size(), 1u);
  const auto& tool = listed["result"]["tools"][0];
  EXPECT_EQ(tool["name"], "dizevu_status");
  EXPECT_EQ(tool["description"], "Return the deterministic fixture shell state.");
  EXPECT_EQ(tool["inputSchema"],
            nlohmann::json::parse(R"({"type":"object","properties":{},"additionalProperties":false})"));

  // The extra argument changes nothing: the answer is the very text that was given to makeServer.
  const auto known = nlohmann::json::parse(*server->handleLine(
      R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"dizevu_status","arguments":{"x":1}}})"));
  EXPECT_EQ(known["result"]["content"][0]["text"], R"({"k":1})");
  // The isError member may be absent on success, so the lookup falls back to false instead of
  // requiring it.
  EXPECT_FALSE(known["result"].value("isError", false));

  // An unknown tool name is answered with an ordinary result marked isError, not with a JSON-RPC
  // error, so the reply is still read under "result".
  const auto unknown = nlohmann::json::parse(*server->handleLine(
      R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"dizevu_other"}})"));
  ASSERT_EQ(unknown["result"]["content"].size(), 1u);
  EXPECT_EQ(unknown["result"]["content"][0]["text"], "Unknown fixture tool");
  EXPECT_EQ(unknown["result"]["isError"], true);
}

TEST(FixtureMCPErrorTest, CasesCompareByTheirValues) {
  EXPECT_EQ(FixtureMCPError::unexpectedTools({"a"}), FixtureMCPError::unexpectedTools({"a"}));
  // The payload takes part in equality: the same case with another tool list is a different error.
  EXPECT_NE(FixtureMCPError::unexpectedTools({"a"}), FixtureMCPError::unexpectedTools({"b"}));
  EXPECT_NE(FixtureMCPError::toolFailed(), FixtureMCPError::statusContentMissing());
  EXPECT_STREQ(FixtureMCPError::toolsCapabilityMissing().caseName(), "toolsCapabilityMissing");
}

TEST(FixtureMCPConcurrencyTest, ProbesRunningAtOnceAreIndependent) {
  std::vector<ShellState> fixtures;
  for (int index = 0; index < 6; ++index) {
    // The fixtures differ in switch, name and count, so a reply that reached the wrong probe would
    // show. They hold nothing the JSON form would drop, which lets the results be compared whole.
    fixtures.emplace_back(index % 2 == 0, ShellState::Phase::loading,
                          std::vector<Dizevu>{Dizevu(std::nullopt, "D" + std::to_string(index), index, true, false,
                                                     {}, {}, {})},
                          "Corvane Zedi", "This computer");
  }
  // Sized before the threads start, so each thread writes its own element and needs no lock.
  // Growing the vector from the threads would be a race.
  std::vector<std::optional<ShellState>> results(fixtures.size());
  {
    // The jthreads join when this block ends. The results are read only after it, once every
    // writer is done.
    std::vector<std::jthread> threads;
    for (std::size_t index = 0; index < fixtures.size(); ++index) {
      // The index is captured by value because the loop changes it while the threads run. The
      // vectors are captured by reference and outlive the threads.
      threads.emplace_back([&, index] {
        for (int round = 0; round < 5; ++round) results[index] = FixtureMCPClient(fixtures[index]).fetchState();
      });
    }
  }
  for (std::size_t index = 0; index < fixtures.size(); ++index) {
    ASSERT_TRUE(results[index]);
    EXPECT_EQ(*results[index], fixtures[index]);
  }
}

}  // namespace
