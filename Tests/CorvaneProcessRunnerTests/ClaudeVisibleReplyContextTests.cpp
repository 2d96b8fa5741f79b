#include "CorvaneProcessRunner/ClaudeVisibleReplyContext.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "TestSupport/TemporaryDirectory.hpp"

namespace {

namespace fs = std::filesystem;
namespace Context = CorvaneProcessRunner::ClaudeVisibleReplyContext;

constexpr const char* kSession = "a1b2c3d4-e5f6-4a7b-8c9d-0e1f2a3b4c5d";
constexpr const char* kFirstPeer = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";
constexpr const char* kSecondPeer = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

std::string readFixture(const std::string& name) {
  std::ifstream in(fs::path(CORVANE_TEST_DATA_DIR) / "claude-transcripts" / name, std::ios::binary);
  EXPECT_TRUE(in.good()) << name;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void writePrivate(const fs::path& path, const std::string& bytes, mode_t mode = 0600) {
  fs::create_directories(path.parent_path());
  fs::remove(path);
  {
    std::ofstream out(path, std::ios::binary);
    out << bytes;
  }
  ::chmod(path.c_str(), mode);
}

// A home with a private Claude session registry and one project folder for the transcripts.
class ClaudeVisibleReplyContextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(registry());
    ::chmod(registry().c_str(), 0700);
  }

  fs::path registry() const { return home_.path() / ".claude" / "sessions"; }
  fs::path transcript() const {
    return home_.path() / ".claude" / "projects" / "-home-ana-proyecto" / (std::string(kSession) + ".jsonl");
  }

  CorvaneTesting::TemporaryDirectory home_{"claude-transcripts"};
};

TEST_F(ClaudeVisibleReplyContextTest, FixturesGiveTheIdleFlagAndTheMessageBeingAnswered) {
  struct Row {
    const char* fixture;
    bool idle;
    std::optional<std::string> messageID;
  };
  const std::vector<Row> rows = {
      {"idle.jsonl", true, kFirstPeer},
      {"busy-tool-use.jsonl", false, kFirstPeer},
      {"busy-null-stop.jsonl", false, kFirstPeer},
      {"busy-no-stop.jsonl", false, kFirstPeer},
      {"noise.jsonl", true, kFirstPeer},
      {"local-command-unclosed.jsonl", false, std::nullopt},
      {"interleaved.jsonl", true, kFirstPeer},
      {"other-session-only.jsonl", false, std::nullopt},
      {"queued-command.jsonl", false, kSecondPeer},
      {"person-typed.jsonl", false, std::nullopt},
      {"empty-text-peer.jsonl", false, kSecondPeer},
      {"origin-upper.jsonl", false, std::nullopt},
      {"origin-pid1.jsonl", false, std::nullopt},
      {"origin-pid0.jsonl", false, std::nullopt},
      {"origin-tcp.jsonl", false, std::nullopt},
      {"origin-human.jsonl", false, std::nullopt},
      {"origin-float.jsonl", false, kSecondPeer},
      // Content lists that hold anything but objects are no user message, whatever their origin.
      {"non-object-item.jsonl", true, kFirstPeer},
  };
  for (const auto& row : rows) {
    writePrivate(transcript(), readFixture(row.fixture));
    EXPECT_EQ(Context::conversationIsIdle(kSession, registry()), row.idle) << row.fixture;
    EXPECT_EQ(Context::currentMessageID(kSession, registry()), row.messageID) << row.fixture;
  }
}

// Claude Code's own slash commands leave records that are not the person's prompts. Each fixture holds
// the records the real Claude Code 2.1.346 wrote (its large prompt snapshots and request copies left
// out): a finished exchange, then the command. The session is idle after each, except while a prompt
// command's own turn runs.
TEST_F(ClaudeVisibleReplyContextTest, AfterClaudeCodesOwnCommandsAFinishedConversationIsIdle) {
  struct Row {
    const char* fixture;
    bool idle;
  };
  const std::vector<Row> rows = {
      {"cli-mcp-reconnect.jsonl", true},   // "/mcp", then Reconnect: caveat, command, output
      {"cli-context.jsonl", true},         // "/context": its output handed to the model as a meta record
      {"cli-model.jsonl", true},           // "/model", its records of type "system"
      {"cli-compact.jsonl", true},         // "/compact": the summary, then the command's records
      {"cli-clear.jsonl", true},           // "/clear": a new transcript of the command's records only
      {"cli-init-running.jsonl", false},   // "/init": the prompt it hands the model, not answered yet
      {"cli-init-answered.jsonl", true},
  };
  for (const auto& row : rows) {
    const std::string tail = readFixture(row.fixture);
    EXPECT_EQ(Context::conversationIsIdleInTail(tail, kSession), row.idle) << row.fixture;
    EXPECT_EQ(Context::currentMessageIDInTail(tail, kSession), std::nullopt) << row.fixture;
    writePrivate(transcript(), tail);
    EXPECT_EQ(Context::conversationIsIdle(kSession, registry()), row.idle) << row.fixture;
  }
}

TEST_F(ClaudeVisibleReplyContextTest, OnlyTheLast32MiBAreRead) {
  // A peer message at the very start, then more than 32 MiB of records that decide nothing.
  std::string bytes = readFixture("person-typed.jsonl").substr(0, readFixture("person-typed.jsonl").find('\n') + 1);
  const std::string filler = std::string(R"({"type":"progress","sessionId":")") + kSession + R"(","data":")" +
                             std::string(1000, 'x') + "\"}\n";
  while (bytes.size() <= Context::maximumTailBytes) bytes += filler;
  writePrivate(transcript(), bytes);
  EXPECT_EQ(Context::currentMessageID(kSession, registry()), std::nullopt);
  EXPECT_FALSE(Context::conversationIsIdle(kSession, registry()));

  // The same file with a finished answer at its end is judged by that answer.
  bytes += std::string(R"({"type":"assistant","sessionId":")") + kSession +
           R"(","message":{"role":"assistant","stop_reason":"end_turn"}})" + "\n";
  writePrivate(transcript(), bytes);
  EXPECT_TRUE(Context::conversationIsIdle(kSession, registry()));
}

TEST_F(ClaudeVisibleReplyContextTest, UnsafeOrMissingTranscriptsAnswerBusyAndNone) {
  const std::string idle = readFixture("idle.jsonl");
  const auto expectNothing = [&](const char* label) {
    EXPECT_FALSE(Context::conversationIsIdle(kSession, registry())) << label;
    EXPECT_EQ(Context::currentMessageID(kSession, registry()), std::nullopt) << label;
  };
  expectNothing("no transcript yet");

  writePrivate(transcript(), "");
  expectNothing("empty transcript");

  writePrivate(transcript(), idle, 0644);
  expectNothing("mode 0644");

  fs::remove(transcript());
  writePrivate(home_.path() / "elsewhere.jsonl", idle);
  fs::create_symlink(home_.path() / "elsewhere.jsonl", transcript());
  expectNothing("symbolic link");
  fs::remove(transcript());

  writePrivate(transcript(), idle);
  ASSERT_TRUE(Context::conversationIsIdle(kSession, registry()));
  EXPECT_FALSE(Context::conversationIsIdle("A1B2C3D4-E5F6-4A7B-8C9D-0E1F2A3B4C5D", registry()));
  EXPECT_EQ(Context::currentMessageID("A1B2C3D4-E5F6-4A7B-8C9D-0E1F2A3B4C5D", registry()), std::nullopt);
  EXPECT_FALSE(Context::conversationIsIdle("not-a-uuid", registry()));

  ::chmod(registry().c_str(), 0755);
  expectNothing("registry open to others");
  ::chmod(registry().c_str(), 0700);
  EXPECT_TRUE(Context::conversationIsIdle(kSession, registry() / ""));  // a trailing separator is the same root
}

TEST_F(ClaudeVisibleReplyContextTest, ATranscriptOfAnotherOwnerAnswersBusyAndNone) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand the transcript to another user";
  writePrivate(transcript(), readFixture("idle.jsonl"));
  ASSERT_EQ(::chown(transcript().c_str(), 65534, 65534), 0);
  EXPECT_FALSE(Context::conversationIsIdle(kSession, registry()));
  EXPECT_EQ(Context::currentMessageID(kSession, registry()), std::nullopt);
}

TEST_F(ClaudeVisibleReplyContextTest, TheWalkFindsNestedTranscriptsButSkipsHiddenAndLinkedFolders) {
  const std::string name = std::string(kSession) + ".jsonl";
  const fs::path projects = home_.path() / ".claude" / "projects";
  writePrivate(projects / ".hidden" / name, readFixture("idle.jsonl"));
  fs::create_directories(home_.path() / "outside");
  writePrivate(home_.path() / "outside" / name, readFixture("idle.jsonl"));
  fs::create_directories(projects);
  fs::create_directory_symlink(home_.path() / "outside", projects / "a-linked");
  fs::create_directory_symlink(projects, projects / "b-loop");
  EXPECT_EQ(Context::transcriptURL(kSession, projects), std::nullopt);

  writePrivate(projects / "c" / "deeper" / name, readFixture("queued-command.jsonl"));
  EXPECT_EQ(Context::transcriptURL(kSession, projects), projects / "c" / "deeper" / name);
  EXPECT_EQ(Context::currentMessageID(kSession, registry()), kSecondPeer);
}

// A tool call's turn is read from the call's own tool use and the records it follows, never from
// what is newest: Claude Code asks the model with a person's prompt before it writes that prompt
// down, so a reply made in the person's turn meets a transcript whose newest message is the one
// pushed before. Records as Claude Code 2.1.346 writes them: each names the one it follows.
TEST_F(ClaudeVisibleReplyContextTest, ACallsTurnIsWhatItsOwnToolUseFollowsBackToTheNearestMessage) {
  using Kind = Context::CallTurnReading::Kind;
  constexpr const char* kQueued = "9b2c4e6f-1a3d-4f5b-8c7d-2e4f6a8b0c1d";
  const std::string replyInput = R"({"body":"Sí, lo reviso.","contract_version":1})";
  // Claude Code's shell tool's input, running the command-line tool call.
  const auto shell = [](const std::string& tool) {
    return R"({"command":"printf '%s' '{\"tool\":\")" + tool +
           R"(\",\"arguments\":{\"contract_version\":1}}' | \"/opt/corvane/bin/RadedazAvu\" --tool-call-stdin --profile claude","description":"Corvane"})";
  };
  const std::string replyCommand = shell("corvane.message.reply");
  const std::string statusCommand = shell("corvane.status.get");
  const auto line = [](const std::string& uuid, const std::string& parent, const std::string& rest,
                       const char* session = kSession) {
    return R"({"parentUuid":)" + (parent.empty() ? std::string("null") : "\"" + parent + "\"") + R"(,"uuid":")" +
           uuid + R"(","sessionId":")" + session + R"(",)" + rest + "}\n";
  };
  const auto origin = [](const char* messageID) {
    return std::string(R"("origin":{"kind":"peer","msg_id":")") + messageID +
           R"(","verifiedPeerPid":4242,"verifiedPeerProcStart":"1","from":"uds:/run/r.sock"})";
  };
  const auto peer = [&](const std::string& uuid, const std::string& parent, const char* messageID) {
    return line(uuid, parent, R"("type":"user","message":{"role":"user","content":"Corvane"},)" + origin(messageID));
  };
  const auto typed = [&](const std::string& uuid, const std::string& parent) {
    return line(uuid, parent, R"("type":"user","message":{"role":"user","content":"Contesta a Ana que sí"})");
  };
  const auto queued = [&](const std::string& uuid, const std::string& parent, const char* messageID) {
    return line(uuid, parent,
                R"("type":"attachment","attachment":{"type":"queued_command","prompt":"Corvane",)" + origin(messageID) + "}");
  };
  // The person's prompt, typed while a turn ran and taken in with a tool's result.
  const auto typedWhileBusy = [&](const std::string& uuid, const std::string& parent) {
    return line(uuid, parent,
                R"("type":"attachment","attachment":{"type":"queued_command","prompt":"Oye, apunta esto",)"
                R"("origin":{"kind":"human"},"humanTurn":true})");
  };
  const auto context = [&](const std::string& uuid, const std::string& parent) {
    return line(uuid, parent, R"("type":"attachment","attachment":{"type":"date","date":"2026-12-17"})");
  };
  const auto said = [&](const std::string& uuid, const std::string& parent) {
    return line(uuid, parent,
                R"("type":"assistant","message":{"role":"assistant","content":[{"type":"text","text":"ok"}],"stop_reason":"end_turn"})");
  };
  const auto use = [&](const std::string& uuid, const std::string& parent, const std::string& id,
                       const std::string& input, const std::string& name = "mcp__corvane__corvane_message_reply") {
    return line(uuid, parent,
                R"("type":"assistant","message":{"role":"assistant","content":[{"type":"tool_use","id":")" + id +
                    R"(","name":")" + name + R"(","input":)" + input + "}]}");
  };
  const auto result = [&](const std::string& uuid, const std::string& parent, const std::string& id) {
    return line(uuid, parent,
                R"("type":"user","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":")" + id +
                    R"(","content":"ok"}]})");
  };
  const auto bound = [](const char* messageID) { return Context::CallTurnReading{Kind::answersMessage, messageID}; };
  const Context::CallTurnReading person{Kind::answersPerson, {}};
  const Context::CallTurnReading notWritten{};
  const Context::CallTurnReading unreadable{Kind::unreadable, {}};
  const Context::CallTurnReading another{Kind::anotherCall, {}};

  // A's turn answered in words, B's turn replies with the tool, then the person's turn, in which C is
  // taken up as a queued command after the first tool result.
  const std::string pushedB = peer("u1", "", kFirstPeer) + context("u2", "u1") + said("u3", "u2") +
                              peer("u4", "u3", kSecondPeer) + context("u5", "u4") + use("u6", "u5", "toolu_b", replyInput);
  const std::string throughB = pushedB + result("u7", "u6", "toolu_b") + said("u8", "u7");
  const std::string personsTurn = typed("u9", "u8") + context("u10", "u9") + use("u11", "u10", "toolu_p", replyInput);
  const std::string whole = throughB + personsTurn + result("u12", "u11", "toolu_p") + queued("u13", "u12", kQueued) +
                            use("u14", "u13", "toolu_c", replyInput);
  const std::string foreignPrompt = line("u9", "u8", R"("type":"user","message":{"role":"user","content":"Hola"})",
                                        "00000000-0000-4000-8000-000000000000");
  struct Row {
    const char* name;
    std::string transcript;
    Context::ToolCall call;
    Context::CallTurnReading reading;
  };
  const std::vector<Row> rows = {
      {"a pushed message's turn", pushedB, {"toolu_b", "corvane.message.reply", replyInput}, bound(kSecondPeer)},
      {"the person's turn after it", throughB + personsTurn, {"toolu_p", "corvane.message.reply", replyInput}, person},
      // An id names the call's own use only: a use of the reply tool with the call's input, not answered
      // (any process beneath the session can put any id in a call).
      {"an id naming the answered reply of an earlier turn", whole, {"toolu_b", "corvane.message.reply", replyInput},
       another},
      {"an id naming a shell command of a pushed message's turn, answered",
       peer("u1", "", kFirstPeer) + use("u2", "u1", "toolu_sh", R"({"command":"ls"})", "Bash") +
           result("u3", "u2", "toolu_sh") + said("u4", "u3") + typed("u5", "u4"),
       {"toolu_sh", "corvane.message.reply", replyInput}, another},
      {"an id naming a use of the reply tool with other words", pushedB,
       {"toolu_b", "corvane.message.reply", R"({"body":"otra","contract_version":1})"}, another},
      {"an id naming a use of another tool", peer("u1", "", kFirstPeer) +
       use("u2", "u1", "toolu_s", R"({"contract_version":1})", "mcp__corvane__corvane_status_get"),
       {"toolu_s", "corvane.message.reply", R"({"contract_version":1})"}, another},
      {"a message queued into a running turn", whole, {"toolu_c", "corvane.message.reply", replyInput}, bound(kQueued)},
      // Whether the reply answers B or what the person just typed, the record cannot tell: it is refused,
      // never filed as B's answer.
      {"the person's prompt taken into a pushed message's running turn",
       peer("u1", "", kFirstPeer) + use("u2", "u1", "toolu_s", R"({"contract_version":1})",
                                        "mcp__corvane__corvane_status_get") +
           result("u3", "u2", "toolu_s") + typedWhileBusy("u4", "u3") + use("u5", "u4", "toolu_r", replyInput),
       {"toolu_r", "corvane.message.reply", replyInput}, person},
      {"the person's turn, its prompt not written yet (the newest message is B)", throughB,
       {"toolu_p", "corvane.message.reply", replyInput}, notWritten},
      {"the call written before the prompt it follows", throughB + context("u10", "u9") +
       use("u11", "u10", "toolu_p", replyInput) + typed("u9", "u8"), {"toolu_p", "corvane.message.reply", replyInput}, person},
      {"a record it follows missing", throughB + context("u10", "u9") + use("u11", "u10", "toolu_p", replyInput),
       {"toolu_p", "corvane.message.reply", replyInput}, notWritten},
      {"the same uuid in another session's record", throughB + foreignPrompt + context("u10", "u9") + use("u11", "u10", "toolu_p", replyInput), {"toolu_p", "corvane.message.reply", replyInput},
       notWritten},
      {"a torn first line that starts with the uuid it follows", "u9\",\"type\":\"user\"}\n" + context("u10", "u9") +
       use("u11", "u10", "toolu_p", replyInput), {"toolu_p", "corvane.message.reply", replyInput}, notWritten},
      {"records that begin after a new start", context("u20", "") + use("u21", "u20", "toolu_x", replyInput),
       {"toolu_x", "corvane.message.reply", replyInput}, unreadable},
      {"a loop of records", context("u20", "u21") + context("u21", "u20") + use("u22", "u21", "toolu_x", replyInput),
       {"toolu_x", "corvane.message.reply", replyInput}, unreadable},
      {"the id only in a tool result", throughB, {"toolu_q", "corvane.message.reply", replyInput}, notWritten},
      // Without an id: the newest use of the tool with the call's input that no result answers yet.
      {"no id: the unanswered use", whole, {std::nullopt, "corvane.message.reply", replyInput}, bound(kQueued)},
      {"no id: answered uses are passed over", throughB + personsTurn + result("u12", "u11", "toolu_p"),
       {std::nullopt, "corvane.message.reply", replyInput}, notWritten},
      {"no id: another input", whole, {std::nullopt, "corvane.message.reply", R"({"body":"otra","contract_version":1})"},
       notWritten},
      {"no id: another server's entry name",
       throughB + typed("u9", "u8") + use("u11", "u9", "toolu_p", replyInput, "mcp__zedi__corvane_message_reply"),
       {std::nullopt, "corvane.message.reply", replyInput}, person},
      {"no id: another tool", throughB + typed("u9", "u8") + use("u11", "u9", "toolu_p", replyInput, "mcp__corvane__corvane_message_send"),
       {std::nullopt, "corvane.message.reply", replyInput}, notWritten},
      // Through the command line, before the tool server is loaded: the call's own tool use is the
      // shell command that runs it.
      {"command line: the shell command of a pushed message's turn",
       peer("u1", "", kFirstPeer) + use("u2", "u1", "toolu_s", replyCommand, "Bash"),
       {std::nullopt, "corvane.message.reply", replyInput, true}, bound(kFirstPeer)},
      {"command line: the shell command of the person's turn", throughB + typed("u9", "u8") +
       use("u10", "u9", "toolu_s", replyCommand, "Bash"), {std::nullopt, "corvane.message.reply", replyInput, true},
       person},
      {"command line: a shell command running another tool",
       peer("u1", "", kFirstPeer) + use("u2", "u1", "toolu_s", statusCommand, "Bash"),
       {std::nullopt, "corvane.message.reply", replyInput, true}, notWritten},
      {"command line: the tool server's use is not its own", whole,
       {std::nullopt, "corvane.message.reply", replyInput, true}, notWritten},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(Context::callTurnReadingInTail(row.transcript, kSession, row.call), row.reading) << row.name;
    writePrivate(transcript(), row.transcript);
    EXPECT_EQ(Context::callTurnReading(kSession, row.call, registry()), row.reading) << row.name;
  }
  // A transcript the reader may not trust has written nothing.
  writePrivate(transcript(), whole, 0644);
  EXPECT_EQ(Context::callTurnReading(kSession, {"toolu_b", "corvane.message.reply", replyInput}, registry()), notWritten);
}

// Claude Code appends each record to its transcript while the node reads it: a reading may meet the
// call's line only in part. That reading has not written the call, and the next reading of the same
// file, once the line is whole, binds it: nothing of a torn line is kept or passed over.
TEST_F(ClaudeVisibleReplyContextTest, ACallsLineAppendedInPiecesIsReadOnceItIsWhole) {
  using Kind = Context::CallTurnReading::Kind;
  const std::string pushed = std::string(R"({"parentUuid":null,"uuid":"u1","sessionId":")") + kSession +
                             R"(","type":"user","message":{"role":"user","content":"Corvane"},"origin":{"kind":"peer","msg_id":")" +
                             kFirstPeer + R"(","verifiedPeerPid":4242,"from":"uds:/run/r.sock"}})" + "\n";
  const std::string call = std::string(R"({"parentUuid":"u1","uuid":"u2","sessionId":")") + kSession +
                           R"(","type":"assistant","message":{"role":"assistant","content":[{"type":"tool_use","id":"toolu_r",)"
                           R"("name":"mcp__corvane__corvane_message_reply","input":{"body":"Sí, el índice está","contract_version":1}}]}})" +
                           "\n";
  const Context::ToolCall reply{"toolu_r", "corvane.message.reply", R"({"body":"Sí, el índice está","contract_version":1})"};
  const Context::CallTurnReading bound{Kind::answersMessage, kFirstPeer};
  struct Row {
    const char* name;
    std::size_t cut;  // bytes of the call's line in the first piece
  };
  const std::vector<Row> rows = {
      {"cut before the tool use's id", call.find("toolu_r") - 2},
      {"cut right after the id", call.find("toolu_r") + 7},
      {"cut inside a two-byte character", call.find("\xc3\xad") + 1},
      {"cut before the last brace", call.size() - 2},
  };
  for (const auto& row : rows) {
    writePrivate(transcript(), pushed);
    const auto append = [&](std::string_view piece) {
      const int fd = ::open(transcript().c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
      ASSERT_GE(fd, 0) << row.name;
      ASSERT_EQ(::write(fd, piece.data(), piece.size()), static_cast<ssize_t>(piece.size())) << row.name;
      ::close(fd);
    };
    append(std::string_view(call).substr(0, row.cut));
    EXPECT_EQ(Context::callTurnReading(kSession, reply, registry()), Context::CallTurnReading{}) << row.name;
    append(std::string_view(call).substr(row.cut, call.size() - 1 - row.cut));
    // The whole record, its newline still to come.
    EXPECT_EQ(Context::callTurnReading(kSession, reply, registry()), bound) << row.name;
    append("\n");
    EXPECT_EQ(Context::callTurnReading(kSession, reply, registry()), bound) << row.name;
  }
}

TEST(ClaudeTranscriptNoiseTest, ProviderNoiseByTable) {
  const std::vector<std::pair<std::string, bool>> rows = {
      {"[Request interrupted by user]", true},
      {" \n[Request interrupted by user for tool use]\n", true},
      {"[request interrupted by user]", false},
      {"<command-name>/clear</command-name>", true},
      {"\n<command-name>/model</command-name>\t", true},
      {"<command-name>/clear", false},
      // As Claude Code 2.1.346 writes them: the elements on lines of their own, in either order.
      {"<command-name>/mcp</command-name>\n            <command-message>mcp</command-message>\n            "
       "<command-args></command-args>",
       true},
      {"<command-message>init</command-message>\n<command-name>/init</command-name>", true},
      {"<command-name>/compact</command-name>\n <command-args>keep the API notes</command-args>", true},
      {"<command-message>mcp</command-message>", false},
      {"<command-name>/mcp</command-name> y luego hazlo", false},
      {"<command-name>/mcp</command-name><command-args>sin cierre", false},
      {"<local-command-stdout>x</local-command-stdout>", true},
      {"<local-command-stderr></local-command-stderr>", true},
      {"<local-command-stdout>x</local-command-stderr>", false},
      {"<local-command-stdout>sin cierre", false},
      {"<local-command-", false},
      {"", false},
      {"hola", false},
  };
  for (const auto& [text, noise] : rows) EXPECT_EQ(Context::isProviderTranscriptNoise(text), noise) << text;
}

}  // namespace
