/*
 * Checks, with no app server running, both halves of learning whether Codex refused a reply: the
 * request text that asks for a thread's turns, and the reading of the answer. Small helpers build
 * that answer from raw JSON items, then turns, then response lines, and a table pairs each output
 * with the reading expected of it. The last test also pins what the notice to the person must
 * contain.
 */
#include "RadedazAvu/CodexReplyRefusal.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace RadedazAvu {
namespace {

using json = nlohmann::json;

// The same id goes into the user message below and into the parser call, which is how the
// message's own turn is found among the others.
constexpr const char* clientID = "5b0c3f8e-2d7a-4a55-9c1e-0f6b2a7d9e41";

// Items as Codex 0.171.0 listed them in the full view of a thread resumed with `-a never` (cut short).
const std::string asked = R"({"type":"userMessage","id":"01a27c98-1f4b-7c11-9885-94f3c295f422","clientId":")" +
                          std::string(clientID) + R"(","content":[{"type":"text","text":"Bruno pregunta"}]})";
// The rows below make their variants by replacing exact pieces of this text, so a change of
// spacing or wording here must be made in their search strings too.
const std::string refused =
    R"({"type":"mcpToolCall","id":"call_r1","server":"corvane","environmentId":null,"tool":"corvane.message.reply",)"
    R"("status":"failed","arguments":{"contract_version":1,"body":"hola"},"result":null,)"
    R"("error":{"message":"MCP tool call requires approval, but approval policy is never"},"durationMs":0})";
const std::string said = R"({"type":"agentMessage","id":"msg_1","text":"No he podido responder."})";

std::string fullTurnWith(const std::vector<std::string>& items, const std::string& id = "01a27c98-1db2") {
  std::string text = R"({"id":")" + id + R"(","items":[)";
  for (std::size_t index = 0; index < items.size(); ++index) text += (index ? "," : "") + items[index];
  return text + R"(],"itemsView":"full","status":"completed","error":null})";
}

// Two lines, as the app server writes them: id 1 answers the handshake and id 2 carries the turns,
// so the parser has to pick its response by id.
std::string answer(const std::vector<std::string>& turns) {
  std::string data;
  for (std::size_t index = 0; index < turns.size(); ++index) data += (index ? "," : "") + turns[index];
  return R"({"id":1,"result":{"userAgent":"corvane-next/0.171.0"}})"
         "\n"
         R"({"id":2,"result":{"data":[)" +
         data + R"(],"nextCursor":null}})"
                "\n";
}

// Changes the first match only. If the piece is missing, find gives npos and replace throws
// std::out_of_range, so a stale search string fails the test instead of leaving the text
// unchanged.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  text.replace(text.find(from), from.size(), to);
  return text;
}

// The turn that took the message ended after Codex refused its reply: only the reply tool's call of
// the "corvane" server, failed for want of an approval, counts; a reply that ran, another tool, or a
// failure of another kind is no refusal. A read that failed (an error, no answer) tells nothing: not
// even that the reply was not refused.
TEST(CodexReplyRefusalTest, ATurnWhoseReplyCallWasRefusedForWantOfAnApprovalIsTold) {
  struct Row {
    const char* name;
    std::string output;
    // Empty means the read itself failed, which differs from notListed: a good answer in which no
    // turn carries the message's id.
    std::optional<CodexReplyRefusal::Reading> reading;
  };
  const std::string ran = replaced(replaced(refused, R"("status":"failed")", R"("status":"completed")"),
                                   R"("error":{"message":"MCP tool call requires approval, but approval policy is never"})",
                                   R"("error":null)");
  using CodexReplyRefusal::Reading;
  // Message and refusal must share a turn. In the row where they do not, the turn "later" holds
  // the refused call under a null clientId, while the message's turn holds only asked and said, so
  // the reading is notRefused.
  const std::vector<Row> rows = {
      {"its reply refused", answer({fullTurnWith({asked, refused, said})}), Reading::refused},
      {"its reply ran", answer({fullTurnWith({asked, ran, said})}), Reading::notRefused},
      {"no reply called", answer({fullTurnWith({asked, said})}), Reading::notRefused},
      {"another tool refused", answer({fullTurnWith({asked, replaced(refused, "corvane.message.reply", "corvane.message.send")})}),
       Reading::notRefused},
      {"another server's tool of the same name",
       answer({fullTurnWith({asked, replaced(refused, R"("server":"corvane")", R"("server":"other")")})}), Reading::notRefused},
      {"the reply failed otherwise",
       answer({fullTurnWith({asked, replaced(refused, "MCP tool call requires approval, but approval policy is never",
                                         "tool call timed out")})}),
       Reading::notRefused},
      {"a later turn of the person's came first; the message's turn was refused",
       answer({fullTurnWith({R"({"type":"userMessage","clientId":null})", said}, "later"), fullTurnWith({asked, refused})}),
       Reading::refused},
      {"the refused call is in another turn than the message's",
       answer({fullTurnWith({R"({"type":"userMessage","clientId":null})", refused}, "later"), fullTurnWith({asked, said})}),
       Reading::notRefused},
      {"no listed turn took it (an older page may hold it)", answer({fullTurnWith({said})}), Reading::notListed},
      {"the thread is not known", R"({"id":2,"error":{"code":-32600,"message":"thread not loaded"}})", std::nullopt},
      {"no answer to the request", R"({"id":1,"result":{}})", std::nullopt},
      {"nothing at all (the app server never answered)", "", std::nullopt},
      {"an error with the turns' shape beside it", R"({"id":2,"error":{"code":-32603,"message":"database is locked"},)"
       R"("result":{"data":[]}})", std::nullopt},
      {"an answer of another shape", R"({"id":2,"result":{"data":{}}})", std::nullopt},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(CodexReplyRefusal::parseRefused(row.output, clientID), row.reading) << row.name;
  }
  // An array is no turn object, and nlohmann's value() throws on one, so this must come out false
  // without an exception.
  EXPECT_FALSE(CodexReplyRefusal::refusedIn(json::array()));
}

TEST(CodexReplyRefusalTest, TheTurnsAreAskedWithTheirFullItemsNewestFirst) {
  const auto input = CodexReplyRefusal::turnsInput("01a27c96-dc2c-73b1-8e9e-f2608210adb4");
  ASSERT_TRUE(input.has_value());
  std::vector<json> lines;
  std::size_t start = 0;
  // Only text that ends in a newline counts as a line: a last request without one would be left
  // out here and the count of three would fail.
  for (std::size_t end; (end = input->find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(json::parse(input->substr(start, end - start)));
  }
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].value("method", ""), "initialize");
  EXPECT_EQ(lines[1], json::parse(R"({"method":"initialized"})"));
  // Compared as parsed JSON, so key order is free but an added, missing or changed parameter
  // fails. Its id 2 is the one the parser looks for in the answer.
  EXPECT_EQ(lines[2], json::parse(R"({"id":2,"method":"thread/turns/list","params":{"itemsView":"full","limit":10,)"
                                  R"("sortDirection":"desc","threadId":"01a27c96-dc2c-73b1-8e9e-f2608210adb4"}})"));
  // The person is told which thread, and why.
  const std::string told = CodexReplyRefusal::notice("codex", "01a27c96-dc2c-73b1-8e9e-f2608210adb4");
  EXPECT_NE(told.find("01a27c96-dc2c-73b1-8e9e-f2608210adb4"), std::string::npos);
  EXPECT_NE(told.find("codex"), std::string::npos);
  EXPECT_NE(told.find("never"), std::string::npos);
  // And the step whose reply the node accepts: her next prompt in that thread.
  EXPECT_NE(told.find("pídeselo a Codex en tu próximo mensaje."), std::string::npos) << told;
}

}  // namespace
}  // namespace RadedazAvu
