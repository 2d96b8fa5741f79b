#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "EngineOutcomePrinting.hpp"
#include "RadedazAvu/VisibleConversationEngines.hpp"
#include "TestSupport/ClaudeSessionDouble.hpp"
#include "TestSupport/TemporaryDirectory.hpp"

namespace RadedazAvu {
namespace {

namespace fs = std::filesystem;
using CorvaneTesting::ClaudeSessionDouble;
using CorvaneTesting::TemporaryDirectory;
using DevavuzIdevadid::BackgroundInvocationRequest;
using DevavuzIdevadid::EngineIdentity;
using DevavuzIdevadid::EngineInvocationOutcome;
using DevavuzIdevadid::EnginePreflight;
using DevavuzIdevadid::EngineResult;
using ZozoridOziza::LocalConversationEndpoint;
using ZozoridOziza::LocalConversationProvider;
using Options = std::map<std::string, std::string>;

constexpr const char* kClaudeSession = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
// 32 lower-case hex digits. The last test spoils exactly these two properties, the length and the
// case.
constexpr const char* kToken = "00112233445566778899aabbccddeeff";
const EngineIdentity kClaudeEngineIdentity{"claude-visible-conversation", "1"};

// The message id is derived from the fixed key, so separate calls give equal requests; a test can
// compare what was sent with a request built anew.
BackgroundInvocationRequest claudeRequest() {
  const std::string key(64, 'b');
  return {key,
          DevavuzIdevadid::InvocationIdentity::stableMessageID(key),
          "event-1",
          "session-1",
          "Mensaje de otra IA",
          600};
}

// The workspace has to agree with the folder name in `transcript()`, where /home/ana/proyecto
// appears as -home-ana-proyecto.
LocalConversationEndpoint claudeEndpoint(LocalConversationProvider provider = LocalConversationProvider::claude,
                                   const std::string& id = kClaudeSession) {
  return LocalConversationEndpoint(provider, id, "/home/ana/proyecto", "Sesion", 1'750'000'000, std::nullopt);
}

// The stream is a temporary, closed at the end of its statement, so the content is complete on
// disk before the mode is set and before anyone reads it.
void writePrivate(const fs::path& path, const std::string& content, mode_t mode = 0600) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  ::chmod(path.c_str(), mode);
}

// A file that cannot be opened gives an empty string, not an error, so callers that care must
// check that it exists.
std::string readWhole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// An open Claude Code session of the user: a process whose executable is a private copy of the
// session double named "claude" (Claude Code's code identity on this platform), with its registry
// record, peer key file, messaging socket and transcript below a scratch home.
class ClaudeVisibleEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const fs::path& directory : {home() / ".claude" / "sessions", sockets(), temp_.path() / "bin"}) {
      fs::create_directories(directory);
    }
    // The modes of newly created folders depend on the umask, so they are set explicitly to make
    // them private on every machine.
    for (const fs::path& directory :
         {home(), home() / ".claude", home() / ".claude" / "sessions", sockets()}) {
      ::chmod(directory.c_str(), 0700);
    }
    fs::copy_file(CORVANE_CLAUDE_SESSION_DOUBLE, claude());
    ::chmod(claude().c_str(), 0755);
    writeTranscript(idle());
  }

  fs::path home() const { return temp_.path() / "home"; }
  fs::path sockets() const { return temp_.path() / "socks"; }
  fs::path claude() const { return temp_.path() / "bin" / "claude"; }
  fs::path transcript() const {
    return home() / ".claude" / "projects" / "-home-ana-proyecto" / (std::string(kClaudeSession) + ".jsonl");
  }
  fs::path received() const { return temp_.path() / "received"; }

  // One transcript line whose turn has ended (`end_turn`). As the last entry it makes the
  // conversation count as idle; a user entry after it makes it busy.
  static std::string idle() {
    return nlohmann::json({{"type", "assistant"},
                           {"sessionId", kClaudeSession},
                           {"message", {{"role", "assistant"}, {"stop_reason", "end_turn"}}}})
               .dump() +
           "\n";
  }
  void writeTranscript(const std::string& content) { writePrivate(transcript(), content); }

  // Fills in the options a test left out: `emplace` does not replace a key that is present, so a
  // caller's own value wins. The returned reference is good only until the next `open` or reset of
  // `session_`.
  ClaudeSessionDouble& open(Options options) {
    options.emplace("--register", home().string());
    options.emplace("--session-id", kClaudeSession);
    options.emplace("--token", kToken);
    options.emplace("--socket", (sockets() / "4242.sock").string());
    options.emplace("--transcript", transcript().string());
    options.emplace("--received", received().string());
    session_ = std::make_unique<ClaudeSessionDouble>(claude(), options);
    return *session_;
  }

  // Searches by extension because the tests do not choose the file's name. Returns an empty path
  // when there is no key file, which the caller has to check.
  fs::path keyFile() const {
    for (const auto& entry : fs::directory_iterator(home() / ".claude" / "sessions")) {
      if (entry.path().extension() == ".key") return entry.path();
    }
    return {};
  }

  // Each call makes a new engine, so `engine().preflight` followed by `engine().invoke` shares
  // nothing in the object: the second has to find the session again by itself. The refusal window
  // is how long a push waits for the session to close on it before the message is sent.
  ClaudeVisibleConversationEngine engine(
      LocalConversationEndpoint linked = claudeEndpoint(),
      std::chrono::milliseconds refusalWindow = std::chrono::milliseconds(100)) {
    CorvaneProcessRunner::ClaudeUnixPeerPush::Settings settings;
    settings.refusalWindow = refusalWindow;
    return ClaudeVisibleConversationEngine(kClaudeEngineIdentity, std::move(linked), VisibleEngineSupport(home()),
                                           settings);
  }

  // Declared before `session_` so that it is destroyed after it: the session goes before the
  // folder it works in is removed.
  TemporaryDirectory temp_{"cv"};
  std::unique_ptr<ClaudeSessionDouble> session_;
};

TEST_F(ClaudeVisibleEngineTest, PreflightIsReadyForAnOpenIdleSessionAndHeldWhileItWorks) {
  open({{"--behaviour", "silent"}});
  EXPECT_EQ(engine().preflight(claudeRequest()), EnginePreflight::ready());
  EXPECT_EQ(engine().identity(), kClaudeEngineIdentity);

  // A typed message with no answer after it: the ended turn is still in the transcript but is no
  // longer the last entry.
  const std::string typed =
      nlohmann::json(
          {{"type", "user"}, {"sessionId", kClaudeSession}, {"message", {{"role", "user"}, {"content", "sigue"}}}})
          .dump() +
      "\n";
  writeTranscript(idle() + typed);
  EXPECT_EQ(engine().preflight(claudeRequest()), EnginePreflight::held("linked conversation is busy"));
  // Neither an empty nor a missing transcript shows an ended turn, so both count as busy instead
  // of ready.
  writeTranscript("");
  EXPECT_EQ(engine().preflight(claudeRequest()), EnginePreflight::held("linked conversation is busy"));
  fs::remove(transcript());
  EXPECT_EQ(engine().preflight(claudeRequest()), EnginePreflight::held("linked conversation is busy"));
}

TEST_F(ClaudeVisibleEngineTest, PreflightNeedsAnOpenClaudeSessionOfThatConversation) {
  // Every mismatch below gives this same answer, whichever part of the link does not fit.
  const auto notOpen = EnginePreflight::unavailable("linked Claude conversation is not open");
  EXPECT_EQ(engine().preflight(claudeRequest()), notOpen) << "no session yet";
  open({{"--behaviour", "silent"}});
  // The id matches the open session, so the provider alone makes this one unavailable; the next
  // check keeps the provider and changes the id.
  EXPECT_EQ(engine(claudeEndpoint(LocalConversationProvider::codex)).preflight(claudeRequest()), notOpen);
  EXPECT_EQ(engine(claudeEndpoint(LocalConversationProvider::claude, "8d9e6679-7425-40de-944b-e07fc1f90ae7"))
                .preflight(claudeRequest()),
            notOpen);
  // Decoding accepts an id that is not a UUID, so it is the engine that has to turn it down.
  const auto notUUID = LocalConversationEndpoint::decodeJSON(
      R"({"provider":"claude","conversationID":"sesion-7","workspace":"/w","label":"S","observedAt":1})");
  EXPECT_EQ(engine(notUUID).preflight(claudeRequest()), notOpen);

  // A session process that is not Claude Code's.
  session_.reset();
  fs::remove(claude());
  fs::copy_file(CORVANE_CLAUDE_SESSION_DOUBLE, temp_.path() / "bin" / "other");
  // Registered with the same home, session id, token and socket as `open` uses, so that the
  // executable's name, "other", is what sets this process apart.
  session_ = std::make_unique<ClaudeSessionDouble>(temp_.path() / "bin" / "other",
                                                   Options{{"--register", home().string()},
                                                           {"--session-id", kClaudeSession},
                                                           {"--token", kToken},
                                                           {"--socket", (sockets() / "4242.sock").string()},
                                                           {"--behaviour", "silent"}});
  EXPECT_EQ(engine().preflight(claudeRequest()), notOpen);
}

TEST_F(ClaudeVisibleEngineTest, InvokePushesIntoTheSessionAndMapsItsAnswer) {
  struct Row {
    Options session;
    EngineInvocationOutcome expected;
  };
  // Only a delivered receipt or the message's appearance in the transcript completes the turn.
  // Held, denied and refused all become indeterminate, differing in the reason; a hold without one
  // of its own is reported as "session policy".
  const std::vector<Row> rows = {
      {{{"--behaviour", "receipt"}, {"--status", "delivered"}},
       EngineInvocationOutcome::completed(EngineResult("accepted"))},
      {{{"--behaviour", "transcript"}}, EngineInvocationOutcome::completed(EngineResult("accepted"))},
      {{{"--behaviour", "receipt"}, {"--status", "held"}, {"--reason", "la persona pauso los mensajes"}},
       EngineInvocationOutcome::indeterminate("Claude held the message: la persona pauso los mensajes")},
      {{{"--behaviour", "receipt"}, {"--status", "held"}},
       EngineInvocationOutcome::indeterminate("Claude held the message: session policy")},
      // Certainly refused, and still never offered again on its own.
      {{{"--behaviour", "receipt"}, {"--status", "denied"}},
       EngineInvocationOutcome::indeterminate("session denied the message")},
      {{{"--behaviour", "refuse"}},
       EngineInvocationOutcome::indeterminate("session authentication was rejected")},
  };
  for (const auto& row : rows) {
    // An earlier session may have written the pushed message into the transcript, and preflight
    // would then find the conversation busy.
    writeTranscript(idle());
    open(row.session);
    // A refusing session closes at once; the window only has to outlast the scheduler. Every other
    // session stays silent, so the push waits the window out before it sends the message.
    const bool refusing = row.session.at("--behaviour") == "refuse";
    auto visible =
        engine(claudeEndpoint(), refusing ? std::chrono::milliseconds(60000) : std::chrono::milliseconds(100));
    ASSERT_EQ(visible.preflight(claudeRequest()), EnginePreflight::ready()) << row.expected.reason;
    EXPECT_EQ(visible.invoke(claudeRequest()), row.expected) << row.expected.reason;
    // Let the session finish with this push before the next row replaces it.
    session_->awaitHandled();
  }
  // What the session was given: the record's session id and the turn's prompt, under the stable id.
  open({{"--behaviour", "receipt"}, {"--status", "delivered"}});
  // The outcome was covered by the rows above; this push is made for the bytes the session
  // receives.
  engine().invoke(claudeRequest());
  session_->awaitHandled();
  const std::string bytes = readWhole(received());
  // The authentication line must come first, byte for byte. What follows its line feed is parsed
  // as a single JSON value, so a second message after it would make the parse throw.
  EXPECT_EQ(bytes.substr(0, bytes.find('\n') + 1),
            std::string("{\"type\":\"auth\",\"token\":\"") + kToken + "\"}\n");
  const auto user = nlohmann::json::parse(bytes.substr(bytes.find('\n') + 1));
  EXPECT_EQ(user["session_id"], kClaudeSession);
  EXPECT_EQ(user["message"]["content"], "Mensaje de otra IA");
  EXPECT_EQ(user["msg_id"], claudeRequest().stableMessageID.lowercaseString());
}

// A session on a busy machine takes the message up, and writes it into its transcript, seconds
// after the push: still a delivery, not a turn to park.
TEST_F(ClaudeVisibleEngineTest, ASessionThatRecordsTheMessageSecondsLaterConfirmsIt) {
  // The delay of 5000 ms is far longer than the 100 ms refusal window, so that window must not
  // also limit the wait for a confirmation.
  open({{"--behaviour", "transcript"}, {"--delay-ms", "5000"}});
  auto visible = engine();
  ASSERT_EQ(visible.preflight(claudeRequest()), EnginePreflight::ready());
  EXPECT_EQ(visible.invoke(claudeRequest()), EngineInvocationOutcome::completed(EngineResult("accepted")));
  session_->awaitHandled();
}

TEST_F(ClaudeVisibleEngineTest, SessionGoneOrKeyUnusableAfterPreflightIsIndeterminateAndSendsNothing) {
  const auto vanished =
      EngineInvocationOutcome::indeterminate("linked Claude conversation vanished after preflight");
  // This session would confirm any message it received, so a push that got through would show up
  // as completed.
  open({{"--behaviour", "receipt"}, {"--status", "delivered"}});
  ASSERT_EQ(engine().preflight(claudeRequest()), EnginePreflight::ready());
  const fs::path key = keyFile();
  ASSERT_FALSE(key.empty());
  // The first token is one digit short, 31 instead of 32; the second has the right length but
  // upper-case letters.
  for (const std::string token : {"00112233445566778899aabbccddeef", "00112233445566778899AABBCCDDEEFF"}) {
    writePrivate(key, nlohmann::json({{"peerToken", token}}).dump());
    EXPECT_EQ(engine().invoke(claudeRequest()), vanished) << token;
  }
  // JSON cut off in the middle, as a reader could meet it in a file written only in part.
  writePrivate(key, "{\"peerToken\":");
  EXPECT_EQ(engine().invoke(claudeRequest()), vanished);
  // Not even the authentication line was sent, since the session records what it receives in this
  // file.
  EXPECT_FALSE(fs::exists(received())) << "nothing reached the session";

  // The valid key is put back so that the ended session is the only reason left for the failure.
  writePrivate(key, nlohmann::json({{"peerToken", kToken}}).dump());
  session_->end();
  EXPECT_EQ(engine().invoke(claudeRequest()), vanished);
}

}  // namespace
}  // namespace RadedazAvu
