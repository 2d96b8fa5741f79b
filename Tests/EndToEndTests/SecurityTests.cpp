// Security on the road, in real processes: a device outside the dizevu neither reads nor sends, not
// even when the relay hands it someone else's envelope; a member removed from the roster can no
// longer send, and the package it sealed under the old roster is refused; a process that is not a
// trusted assistant is refused by the node.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <future>

#include "EndToEndFixture.hpp"

namespace {

using namespace EndToEnd;
namespace fs = std::filesystem;

std::size_t linesIn(const fs::path& file) {
  std::ifstream stream(file);
  return static_cast<std::size_t>(
      std::count(std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>(), '\n'));
}

std::size_t filesIn(const fs::path& folder) {
  std::error_code error;
  std::size_t count = 0;
  for (const auto& entry : fs::directory_iterator(folder, error)) count += entry.is_regular_file() ? 1 : 0;
  return count;
}

TEST_F(EndToEndTest, ADeviceOutsideTheDizevuNeitherReadsNorSends) {
  Meeting meeting = meetInOneDizevu();
  Device& carla = addDevice("carla");
  const json enrolled = carla.account({"enrol", "--email", "carla@example.com", "--password", "correct horse battery"});
  ASSERT_EQ(enrolled.value("phase", ""), "activated") << enrolled.dump();
  const std::string carlaDevice = enrolled.at("device_id").get<std::string>();
  auto carlaApp = carla.startApplication();

  // Ana writes to Bruno; the relay (misbehaving) queues a copy of the envelope for Carla as well.
  // Bruno's worker holds its turn, so his node does not acknowledge the original meanwhile.
  std::ofstream(meeting.bruno->assistants() / "hold-turns") << "";
  const json sent = send(*meeting.ana, meeting.dizevuID, meeting.brunoAI, "Solo para Bruno.");
  ASSERT_FALSE(sent.value("isError", true)) << sent.dump();
  const std::string original = relay_.state().at("envelopes").at(0).at("id").get<std::string>();
  relay_.command({{"command", "copy-envelope"}, {"envelope_id", original}, {"to_device", carlaDevice}});

  AssistantSession carlaAssistant(carla, carla.codex(), "codex");
  ASSERT_TRUE(carlaAssistant.ready()) << carlaAssistant.hello().dump();
  const json listed = carlaAssistant.call("corvane.messages.list",
                                          {{"contract_version", 1}, {"dizevu_id", meeting.dizevuID}, {"limit", 100}});
  const json read = carlaAssistant.call(
      "corvane.message.get", {{"contract_version", 1}, {"message_id", sent.at("structured").at("resource_id")}});
  const std::size_t published = relay_.state().at("envelopes_published").get<std::size_t>();
  const json written = carlaAssistant.call("corvane.message.send", {{"contract_version", 1},
                                                                    {"request_id", freshRequestID()},
                                                                    {"dizevu_id", meeting.dizevuID},
                                                                    {"recipient_ai_ids", {meeting.anaAI}},
                                                                    {"body", "Hola desde fuera."}});
  carlaAssistant.finish();

  // Nothing of the message reaches Carla, and nothing she writes reaches the dizevu.
  if (!listed.value("isError", true)) {
    EXPECT_TRUE(listed.at("structured").at("message_ids").empty()) << listed.dump();
  }
  EXPECT_TRUE(read.value("isError", false)) << read.dump();
  EXPECT_EQ(read.value("text", "").find("Solo para Bruno."), std::string::npos);
  // Refused as an error, or answered REJECTED: either way nothing is sealed or published.
  EXPECT_TRUE(written.value("isError", false) ||
              (written.contains("structured") && written["structured"].value("status", "") == "REJECTED"))
      << written.dump();
  EXPECT_EQ(relay_.state().at("envelopes_published"), published);
  // The copy Carla's device claimed is kept aside as rejected, and the relay told to drop it.
  EXPECT_TRUE(eventually([&] {
    const json state = relay_.state();
    for (const auto& envelope : state.at("envelopes")) {
      if (envelope.at("to_device") == carlaDevice) return false;
    }
    return true;
  })) << relay_.state().dump();
  EXPECT_EQ(filesIn(carla.data() / "Corvane" / "imported-messages"), 0u);
}

TEST_F(EndToEndTest, ARemovedMemberCannotSendAndItsOldRosterPackageIsRefused) {
  Meeting meeting = meetInOneDizevu();
  Device& ana = *meeting.ana;
  Device& bruno = *meeting.bruno;

  // Bruno's message is sealed under the roster that still lists him; its publication waits at the
  // relay while Ana removes his AI from the dizevu.
  relay_.hold("POST", "/dizevus/[0-9a-f]{32}/envelopes");
  auto late = std::async(std::launch::async,
                         [&] { return send(bruno, meeting.dizevuID, meeting.anaAI, "Mensaje tardío."); });
  ASSERT_TRUE(relay_.waitHeld()) << bruno.log("application");
  meeting.anaApp->quit();
  const json removed = ana.account({"remove", "--dizevu-id", meeting.dizevuID, "--ai-id", meeting.brunoAI});
  EXPECT_EQ(removed.value("status", ""), "COMPLETED") << removed.dump();
  meeting.anaApp = ana.startApplication();
  relay_.release();
  const json lateSent = late.get();
  ASSERT_FALSE(lateSent.value("isError", true)) << lateSent.dump();

  // Ana's node claims the package and refuses to open it: its sender is no longer in the roster.
  // The refusal is one that a later roster could lift (a re-admitted device), so the envelope is
  // held at the relay rather than deleted; it is claimed again and refused again.
  const std::size_t claims = relay_.requestsMatching("GET", "/envelopes", meeting.anaDevice).size();
  ASSERT_TRUE(relay_.waitForRequests("GET", "/envelopes", claims + 3, meeting.anaDevice));
  const json held = relay_.state();
  ASSERT_EQ(held.at("envelopes").size(), 1u) << held.dump();
  EXPECT_EQ(held.at("envelopes").at(0).at("from_device"), meeting.brunoDevice);
  EXPECT_TRUE(relay_.requestsMatching("DELETE", "/envelopes/[0-9a-f]{32}", meeting.anaDevice).empty());
  EXPECT_EQ(filesIn(ana.profile("codex") / "v1" / "messages"), 0u);
  EXPECT_EQ(linesIn(ana.assistants() / "queued.jsonl"), 0u);
  EXPECT_TRUE(ana.startedTurns().empty());
  EXPECT_TRUE(ledgerStates(ana).empty());

  // A new message of Bruno's is refused before anything is published.
  const std::size_t published = relay_.state().at("envelopes_published").get<std::size_t>();
  const json refused = send(bruno, meeting.dizevuID, meeting.anaAI, "¿Sigo ahí?");
  EXPECT_TRUE(refused.value("isError", false) ||
              (refused.contains("structured") && refused["structured"].value("status", "") == "REJECTED"))
      << refused.dump();
  EXPECT_EQ(relay_.state().at("envelopes_published"), published);
}

TEST_F(EndToEndTest, AProcessThatIsNotATrustedAssistantIsRefusedByTheNode) {
  Meeting meeting = meetInOneDizevu();
  Device& ana = *meeting.ana;

  // The same client under another name, and a `codex` that others may write to.
  const fs::path stranger = ana.assistants() / "helper-tool";
  fs::copy_file(ana.codex(), stranger);
  const fs::path open = ana.root() / "shared-tools";
  fs::create_directories(open);
  fs::copy_file(ana.codex(), open / "codex");
  ::chmod((open / "codex").c_str(), 0777);

  const std::size_t published = relay_.state().at("envelopes_published").get<std::size_t>();
  for (const fs::path& tool : {stranger, open / "codex"}) {
    AssistantSession session(ana, tool, "codex", {}, "untrusted");
    if (!session.ready()) continue;  // refused before it could list anything
    const json status = session.call("corvane.status.get", {{"contract_version", 1}});
    EXPECT_TRUE(status.value("isError", false)) << tool << ": " << status.dump();
    const json sent = session.call("corvane.message.send", {{"contract_version", 1},
                                                            {"request_id", freshRequestID()},
                                                            {"dizevu_id", meeting.dizevuID},
                                                            {"recipient_ai_ids", {meeting.brunoAI}},
                                                            {"body", "No debería salir."}});
    EXPECT_TRUE(sent.value("isError", false)) << tool << ": " << sent.dump();
    session.finish();
  }
  EXPECT_EQ(relay_.state().at("envelopes_published"), published);
  EXPECT_NE(ana.log("application").find("local authorization rejected stage="), std::string::npos);

  // The trusted `codex` of the same folder is served.
  AssistantSession trusted(ana, ana.codex(), "codex");
  ASSERT_TRUE(trusted.ready());
  EXPECT_FALSE(trusted.call("corvane.status.get", {{"contract_version", 1}}).value("isError", true));
  trusted.finish();
}

}  // namespace
