// A busy machine: the assistant's tool starts more slowly than the first limit of its probes allows.
// The worker road must still take the message to its worker, instead of sending it to a later pass
// that the same slowness stops again.
#include <gtest/gtest.h>

#include "EndToEndFixture.hpp"

namespace {

using namespace EndToEnd;

TEST_F(EndToEndTest, ACodexWorkerWhoseToolAnswersItsProbesSlowlyStillAnswersTheMessage) {
  Meeting meeting = meetInOneDizevu();
  Device& ana = *meeting.ana;
  Device& bruno = *meeting.bruno;
  // Every "--version" and "login status" of Bruno's Codex takes 6.5 s from now on: past the 5 s of
  // the node's first version probe, well within the 10 s the worker's own probes get.
  writeFile(bruno.assistants() / "probe-delay", "6.5", std::filesystem::perms(0600));
  const std::size_t turnsBefore = bruno.invocations().size();

  const json sent = send(ana, meeting.dizevuID, meeting.brunoAI, "¿Revisas el informe?");
  ASSERT_FALSE(sent.value("isError", true)) << sent.dump();
  const std::string event = sent.at("structured").value("resource_id", "");
  ASSERT_TRUE(eventually([&] { return deliveryState(ana, event) == "COMPLETED"; }, std::chrono::seconds(180)))
      << bruno.log("application") << relay_.state().dump();
  const auto turns = bruno.invocations();
  ASSERT_EQ(turns.size(), turnsBefore + 1) << bruno.log("application");
  EXPECT_NE(turns.back().at("prompt").get<std::string>().find("¿Revisas el informe?"), std::string::npos);
}

}  // namespace
