/*
 * Checks reading one imported message through RavededMCPServer::getMessage: the exact JSON view,
 * which callers may see it, the reason given for a refusal, and that an acknowledgement leaves the
 * view alone. ReadTest puts a CountingStore behind the server, so tests insert messages directly
 * and read them through a server built anew for each call; what lasts between calls lives in that
 * shared store. The last test instead publishes sealed messages through the relay fixture, lists
 * them to get their ids, and has an external Python validator compare each view with the
 * advertised schema.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "InboundRelayFixture.hpp"
#include "TestSupport/TemporaryDirectory.hpp"
#include "ZozoridOziza/RavededMCP.hpp"
#include "ZozoridOziza/RavededToolSurface.hpp"

// "corvane.message.get": the local message view of one imported message.

namespace ZozoridOziza {
namespace {

using CorvaneRaveded::AIProvider;
using namespace InboundTesting;
using ToolServerTesting::ToolServerFixture;

// ReadTest's status rows put brunoCodex and brunoClaude in this dizevu and anaCodex in the other
// one, so the codex provider stands for a different AI depending on the message's dizevu.
const std::string readDizevu = std::string(32, 'd');
const std::string otherReadDizevu = std::string(32, '5');

// The body mixes quotes, non-ASCII characters and a newline, so the expected view shows which of
// them JSON escapes: quotes and newline are, the dash and the accented text stay as raw UTF-8.
ImportedRavededMessage storedMessage(std::string id, std::vector<std::string> recipients,
                                     std::string inDizevu = readDizevu) {
  CorvaneRaveded::WireSemanticMessage message{std::move(id),       std::move(inDizevu), anaClaude,
                                              std::move(recipients), "Hola \"equipo\" — ¿listos?\n",
                                              std::nullopt,        {},                  1'800'000'123};
  return ImportedRavededMessage{message, std::string(32, '1'), std::string(64, 'c'), std::string(64, 'c'), false};
}

// These two keys are the complete argument set for a read; RefusalsNameTheirReason adds a third to
// show that extra ones are refused.
ToolArgumentObject getArguments(const std::string& id) {
  return {{"contract_version", JSONValue::integer(1)}, {"message_id", JSONValue::string(id)}};
}

// A store that counts reads and hands back whatever it holds, well-formed or not.
class CountingStore final : public ImportedMessageStoring {
 public:
  // The transparent std::less<> lets find take a std::string_view without first building a
  // std::string.
  std::map<std::string, ImportedRavededMessage, std::less<>> held;
  // Counts hits and misses alike, so a test can tell a refusal made before the lookup from one
  // made after it.
  int reads = 0;
  ImportedRavededMessage insert(const ImportedRavededMessage& message) override {
    // emplace keeps an entry already held under the same ID, so each test gives its messages
    // distinct ids.
    held.emplace(message.message.messageID, message);
    return message;
  }
  std::optional<ImportedRavededMessage> message(std::string_view id) override {
    ++reads;
    auto found = held.find(id);
    if (found == held.end()) return std::nullopt;
    // The caller gets a copy; changing it does not alter what the store holds.
    return found->second;
  }
  std::vector<ImportedRavededMessage> list(std::string_view, int) override { return {}; }
  // The id must already be held, because the result of find is dereferenced directly.
  void markAcknowledged(std::string_view id) override { held.find(id)->second.acknowledged = true; }
};

struct ReadTest : ::testing::Test {
  ToolServerFixture fixture;
  std::shared_ptr<CountingStore> store = std::make_shared<CountingStore>();

  // Each call returns a new server over the same store, so inserted messages and the read count
  // carry over between calls. Passing false leaves the status provider as the fixture set it.
  RavededMCPServer server(bool withStatuses = true) {
    RavededMCPServer::Fields fields = fixture.fields();
    fields.messages = store;
    if (withStatuses) {
      fields.statusProvider = std::make_shared<FixedStatuses>(std::vector<RavededLocalStatus>{
          inboundStatusRow(brunoCodex, AIProvider::codex, readDizevu), inboundStatusRow(brunoClaude, AIProvider::claude, readDizevu),
          inboundStatusRow(anaCodex, AIProvider::codex, otherReadDizevu)});
    }
    return RavededMCPServer(fields);
  }

  // The refusal's reason, or "read" when the call answered.
  std::string reasonOf(const std::string& id, std::optional<AIProvider> provider, bool withStatuses = true) {
    // Just RavededToolError becomes text. Another exception type, such as one from the JSON
    // library, escapes and fails the test, so the encoding case also proves that the error was
    // translated.
    try {
      server(withStatuses).getMessage(getArguments(id), provider);
      return "read";
    } catch (const RavededToolError& error) {
      return error.text();
    }
  }
};

// Comparing the whole string fixes key order and spacing as well as values. The lists keep the
// order they were given: file transfer '8' stays ahead of '7'.
TEST_F(ReadTest, TheViewHasItsMembersInCodePointOrderAndOnlyThePresentOptionalOnes) {
  ImportedRavededMessage full = storedMessage(std::string(32, 'e'), {brunoCodex, brunoClaude});
  full.message.replyToEventID = std::string(32, '3');
  full.message.fileTransferIDs = {std::string(32, '8'), std::string(32, '7')};
  store->insert(full);
  store->insert(storedMessage(std::string(32, 'f'), {brunoCodex}));

  const std::string recipients = "[\"" + brunoCodex + "\",\"" + brunoClaude + "\"]";
  EXPECT_EQ(server().getMessage(getArguments(std::string(32, 'e')), std::nullopt),
            "{\"contract_version\":1,\"message\":{\"body\":\"Hola \\\"equipo\\\" — ¿listos?\\n\","
            "\"contract_version\":1,\"created_at\":1800000123,\"dizevu_id\":\"" + readDizevu +
                "\",\"file_transfer_ids\":[\"" + std::string(32, '8') + "\",\"" + std::string(32, '7') +
                "\"],\"message_id\":\"" + std::string(32, 'e') + "\",\"payload_hash\":\"" + std::string(64, 'c') +
                "\",\"recipient_ai_ids\":" + recipients + ",\"reply_to_event_id\":\"" + std::string(32, '3') +
                "\",\"sender_ai_id\":\"" + anaClaude + "\"}}");

  // ordered_json keeps the keys as they appear in the text. Plain nlohmann::json sorts object
  // keys, so the order check below would pass whatever order the server wrote.
  const auto minimal = nlohmann::ordered_json::parse(server().getMessage(getArguments(std::string(32, 'f')), std::nullopt));
  std::vector<std::string> keys;
  for (const auto& [key, value] : minimal["message"].items()) keys.push_back(key);
  // With no reply and no file transfers, reply_to_event_id and file_transfer_ids are left out
  // altogether, not written as null or an empty list.
  EXPECT_EQ(keys, (std::vector<std::string>{"body", "contract_version", "created_at", "dizevu_id", "message_id",
                                            "payload_hash", "recipient_ai_ids", "sender_ai_id"}));
}

// A caller with a provider sees a message when that provider's AI in the message's dizevu is among
// the recipients; a caller without one is not filtered. Message 'c' with codex resolves to
// anaCodex, but the recipient is brunoCodex, so it is refused; with claude there is no row for
// that dizevu at all. Without the status rows even 'a' is refused to codex.
TEST_F(ReadTest, VisibilityFollowsTheCallersProvider) {
  store->insert(storedMessage(std::string(32, 'a'), {brunoCodex}));
  store->insert(storedMessage(std::string(32, 'b'), {brunoCodex, brunoClaude}));
  store->insert(storedMessage(std::string(32, 'c'), {brunoCodex}, otherReadDizevu));
  struct Case {
    char id;
    std::optional<AIProvider> provider;
    bool withStatuses;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {'a', std::nullopt, true, "read"},
      {'a', AIProvider::codex, true, "read"},
      // The Claude AI is registered in this dizevu, but the message is not addressed to it.
      {'a', AIProvider::claude, true, "message visibility"},
      {'b', AIProvider::claude, true, "read"},
      // Addressed to an AI of that id, but this device's Codex AI there is another one.
      {'c', AIProvider::codex, true, "message visibility"},
      {'c', AIProvider::claude, true, "message visibility"},
      {'c', std::nullopt, true, "read"},
      {'a', AIProvider::codex, false, "message visibility"},
      {'a', std::nullopt, false, "read"},
  };
  for (const Case& test : cases) {
    // In the failure output -1 means that no provider was given.
    EXPECT_EQ(reasonOf(std::string(32, test.id), test.provider, test.withStatuses), test.expected)
        << test.id << " " << (test.provider ? static_cast<int>(*test.provider) : -1) << " " << test.withStatuses;
  }
}

TEST_F(ReadTest, RefusalsNameTheirReason) {
  store->insert(storedMessage(std::string(32, 'a'), {brunoCodex}));
  // The id must be 32 lowercase hex characters: the first try has the wrong case, the second is
  // one character short.
  EXPECT_EQ(reasonOf(std::string(32, 'A'), std::nullopt), "message_id");
  EXPECT_EQ(reasonOf(std::string(31, 'a'), std::nullopt), "message_id");
  // Zero reads shows that malformed ids are refused before the store is asked. This has to stay
  // ahead of the next call, whose well-formed id does reach the store.
  EXPECT_EQ(store->reads, 0);
  EXPECT_EQ(reasonOf(std::string(32, '9'), std::nullopt), "message_id not imported");

  ImportedRavededMessage broken = storedMessage(std::string(32, '6'), {brunoCodex});
  // 0xC3 opens a two-byte UTF-8 sequence, but 0x28 is not a continuation byte (0x80 to 0xBF), so
  // the body cannot be encoded as JSON text.
  broken.message.body = std::string("\xC3\x28", 2);
  store->insert(broken);
  EXPECT_EQ(reasonOf(std::string(32, '6'), std::nullopt), "local message encoding");

  // The message 'a' is readable on its own, so the additional key is what causes the refusal.
  ToolArgumentObject extra = getArguments(std::string(32, 'a'));
  extra.emplace("limit", JSONValue::integer(1));
  EXPECT_THROW(server().getMessage(extra, std::nullopt), RavededToolError);
}

TEST_F(ReadTest, AnAcknowledgedMessageReadsAsBefore) {
  store->insert(storedMessage(std::string(32, 'a'), {brunoCodex}));
  const std::string before = server().getMessage(getArguments(std::string(32, 'a')), AIProvider::codex);
  store->markAcknowledged(std::string(32, 'a'));
  EXPECT_EQ(server().getMessage(getArguments(std::string(32, 'a')), AIProvider::codex), before);
}

// The violations an independent Draft 2020-12 validator finds, "" when there are none; nothing
// when the validator is not installed.
std::optional<std::string> schemaViolations(std::string_view schema, const std::string& instance) {
  // A nonzero result covers both a missing python3 and a missing module. The empty optional must
  // stay distinct from "", which means the instance is valid.
  if (std::system("python3 -c 'import jsonschema' >/dev/null 2>&1") != 0) return std::nullopt;
  CorvaneTesting::TemporaryDirectory directory("corvane-view-schema");
  // Each temporary stream is destroyed at the end of its statement, which flushes and closes the
  // file before Python opens it.
  std::ofstream(directory / "schema.json") << schema;
  std::ofstream(directory / "instance.json") << instance;
  const std::string command = "python3 '" + std::string(CORVANE_TEST_DATA_DIR) + "/check_json_instance.py' '" +
                              (directory / "schema.json").string() + "' '" + (directory / "instance.json").string() +
                              "' 2>&1";
  std::string output;
  FILE* pipe = ::popen(command.c_str(), "r");
  // A non-empty text makes the caller's comparison fail, where an empty optional would skip the
  // test.
  if (!pipe) return "popen failed";
  char buffer[4096];
  while (std::size_t count = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, count);
  // pclose returns a wait status, not the bare exit code; on Linux an exit code of 1 appears here
  // as 256.
  const int status = ::pclose(pipe);
  return status == 0 ? "" : "status " + std::to_string(status) + ": " + output;
}

TEST(MessageReadSchema, ViewsOfClaimedMessagesAreValidForTheAdvertisedSchema) {
  InboundRelayFixture inbound;
  inbound.publish(inbound.seal(Outgoing{}));
  inbound.publish(inbound.seal(Outgoing{.recipients = {brunoClaude, brunoCodex},
                                        .body = "respuesta con adjuntos",
                                        .replyTo = std::string(32, '3'),
                                        .fileTransfers = {std::string(32, '7')}}));
  RavededMCPServer server(inbound.fields());
  const auto ids = messageIDs(server.listMessages(listArguments(inbound.dizevuID()), std::nullopt));
  // Without this the loop could run over an empty list and check nothing.
  ASSERT_EQ(ids.size(), 2u);
  for (const auto& id : ids) {
    const std::string view = server.getMessage(getArguments(id), AIProvider::codex);
    const auto violations = schemaViolations(RavededToolSurface::messageGetOutputSchema, view);
    // The skip returns from the whole test, so it protects the dereference on the next line and
    // also leaves out the final check.
    if (!violations) GTEST_SKIP() << "python3 with jsonschema is not installed";
    EXPECT_EQ(*violations, "") << view;
  }
  // The check itself catches a view that breaks the schema.
  const auto refused = schemaViolations(RavededToolSurface::messageGetOutputSchema,
                                        "{\"contract_version\":1,\"message\":{\"body\":\"x\"}}");
  // An empty optional would also differ from "", but the loop above has already skipped the test
  // when the validator is absent.
  EXPECT_NE(refused, std::optional<std::string>(""));
}

}  // namespace
}  // namespace ZozoridOziza
