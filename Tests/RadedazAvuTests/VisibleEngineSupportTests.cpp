/*
 * Checks how a running Claude session is recognised from its process and the record, socket and
 * key files under a home folder. FakeClaudeSession supplies a genuine set, and the tests then
 * alter it and ask again. A lookup by conversation id, or for the latest session, demands the full
 * proof. A lookup from a caller's process climbs its ancestors and asks for less. The last tests
 * read a session's transcript and walk the process tree itself.
 */
#include "RadedazAvu/VisibleEngineSupport.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>

#include "FakeClaudeSession.hpp"
#include "TestSupport/TemporaryDirectory.hpp"

namespace RadedazAvu {
namespace {

namespace fs = std::filesystem;
using RadedazAvuTesting::FakeClaudeSession;
using ZozoridOziza::LocalConversationEndpoint;
using ZozoridOziza::LocalConversationProvider;

// The two ids differ only in their first character, so kOtherSession is the greater one in string
// order, which the tie between equally new records relies on. Both are in lower case, the form a
// lookup expects.
constexpr const char* kVisibleSession = "a1b2c3d4-e5f6-4a7b-8c9d-0e1f2a3b4c5d";
constexpr const char* kOtherSession = "b1b2c3d4-e5f6-4a7b-8c9d-0e1f2a3b4c5d";

// Whole seconds, rounded down, so that they compare directly with an endpoint's observedAt.
std::uint64_t nowSeconds() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

class VisibleEngineSupportTest : public ::testing::Test {
 protected:
  // Builds a new object for each call, so no answer can come from something an earlier call
  // remembered after a test has changed the files.
  VisibleEngineSupport support() const { return VisibleEngineSupport(home_.path()); }

  CorvaneTesting::TemporaryDirectory home_{"claude-registry"};
};

// The baseline for the tests that follow: an unaltered session is accepted, and its process, paths
// and token are the fake's own.
TEST_F(VisibleEngineSupportTest, AGenuineOpenSessionIsAuthenticated) {
  FakeClaudeSession session(home_.path(), kVisibleSession);
  const auto found = support().authenticatedClaudeSession(kVisibleSession);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->record.pid, session.pid());
  EXPECT_EQ(found->record.procStart, session.ticks());
  EXPECT_EQ(found->socket, session.socketPath());
  EXPECT_EQ(found->key, session.keyPath());
  EXPECT_EQ(VisibleEngineSupport::claudeToken(found->key), FakeClaudeSession::token);

  // The date form of the start time serves as well.
  auto record = session.record();
  record["procStart"] = session.dateText();
  session.writeRecord(record);
  EXPECT_TRUE(support().authenticatedClaudeSession(kVisibleSession).has_value());
}

TEST_F(VisibleEngineSupportTest, EachSingleDefectRulesTheSessionOut) {
  using Defect = std::function<void(FakeClaudeSession&, const fs::path& home)>;
  // Turns a change to the record's JSON into a Defect. The inner lambda holds `change` by value
  // because it is called long after withRecord has returned, when a reference to the parameter
  // would dangle.
  const auto withRecord = [](std::function<void(nlohmann::json&)> change) -> Defect {
    return [change](FakeClaudeSession& session, const fs::path&) {
      auto record = session.record();
      change(record);
      session.writeRecord(record);
    };
  };
  // Each row breaks one condition and leaves the rest intact. The padded record has 65,536
  // characters of filler, so its other fields push it over the limit. The wrong start time is off
  // by one tick. Tokens of 31 and 33 characters sit on either side of the valid 32, and the
  // upper-case token has the right length, so only its letters can be at fault.
  const std::vector<std::pair<const char*, Defect>> defects = {
      {"registry folder 0755",
       [](FakeClaudeSession& session, const fs::path&) { ::chmod(session.registry().c_str(), 0755); }},
      {"registry folder is a link",
       [](FakeClaudeSession& session, const fs::path& home) {
         // The folder moves with its contents and mode and stays reachable under its old name, so
         // the link itself has to be the reason for the refusal.
         fs::rename(session.registry(), home / "real-sessions");
         fs::create_directory_symlink(home / "real-sessions", session.registry());
       }},
      {"record over 65,536 bytes", withRecord([](nlohmann::json& r) { r["padding"] = std::string(65536, 'x'); })},
      {"record named .JSON",
       [](FakeClaudeSession& session, const fs::path&) {
         // Only the case of the extension changes; the record inside is still genuine.
         fs::rename(session.recordPath(), session.registry() / "record.JSON");
       }},
      {"kind Interactive", withRecord([](nlohmann::json& r) { r["kind"] = "Interactive"; })},
      {"no kind", withRecord([](nlohmann::json& r) { r.erase("kind"); })},
      {"no start time", withRecord([](nlohmann::json& r) { r.erase("procStart"); })},
      {"empty start time", withRecord([](nlohmann::json& r) { r["procStart"] = ""; })},
      {"wrong start time",
       withRecord([](nlohmann::json& r) { r["procStart"] = std::to_string(std::stoull(r["procStart"].get<std::string>()) + 1); })},
      {"no socket path", withRecord([](nlohmann::json& r) { r.erase("messagingSocketPath"); })},
      {"relative socket path", withRecord([](nlohmann::json& r) { r["messagingSocketPath"] = "cc-socks/1.sock"; })},
      {"socket folder 0750",
       [](FakeClaudeSession& session, const fs::path&) { ::chmod(session.socketDirectory().c_str(), 0750); }},
      {"socket folder is a link",
       [](FakeClaudeSession& session, const fs::path& home) {
         // The socket can still be reached through the link, so a check that merely followed the
         // path would accept it.
         fs::rename(session.socketDirectory(), home / "real-socks");
         fs::create_directory_symlink(home / "real-socks", session.socketDirectory());
       }},
      {"regular file in place of the socket",
       [](FakeClaudeSession& session, const fs::path&) {
         // The socket has to go first: opening an existing socket file for writing fails, so it
         // could not be overwritten in place.
         fs::remove(session.socketPath());
         RadedazAvuTesting::writeFile(session.socketPath(), "", 0600);
       }},
      {"no key file", [](FakeClaudeSession& session, const fs::path&) { fs::remove(session.keyPath()); }},
      {"key file over 4,096 bytes",
       [](FakeClaudeSession& session, const fs::path&) {
         // The token is still present and correct, and 4,096 characters of filler plus the JSON
         // around them exceed the limit. A reader that ignored the size would accept this file.
         RadedazAvuTesting::writeFile(session.keyPath(),
                                      nlohmann::json{{"peerToken", FakeClaudeSession::token},
                                                     {"padding", std::string(4096, 'x')}}
                                          .dump(),
                                      0600);
       }},
      {"short token", [](FakeClaudeSession& session, const fs::path&) { session.writeKey(std::string(31, 'a')); }},
      {"long token", [](FakeClaudeSession& session, const fs::path&) { session.writeKey(std::string(33, 'a')); }},
      {"upper-case token",
       [](FakeClaudeSession& session, const fs::path&) { session.writeKey("0123456789ABCDEF0123456789abcdef"); }},
      {"key without token",
       [](FakeClaudeSession& session, const fs::path&) {
         // The JSON is valid and the mode is right, so the missing token is all there is to object
         // to.
         RadedazAvuTesting::writeFile(session.keyPath(), "{}", 0600);
       }},
      {"process gone", [](FakeClaudeSession& session, const fs::path&) { session.stop(); }},
  };
  for (const auto& [name, defect] : defects) {
    // Each row gets its own home, so damage does not carry over. The folder is declared before the
    // session, so the session is torn down first, while its files still exist.
    CorvaneTesting::TemporaryDirectory home("claude-defect");
    FakeClaudeSession session(home.path(), kVisibleSession);
    // Without this check a session refused for some unrelated reason would count as proof of the
    // defect.
    ASSERT_TRUE(VisibleEngineSupport(home.path()).authenticatedClaudeSession(kVisibleSession).has_value()) << name;
    defect(session, home.path());
    EXPECT_FALSE(VisibleEngineSupport(home.path()).authenticatedClaudeSession(kVisibleSession).has_value()) << name;
  }
}

TEST_F(VisibleEngineSupportTest, ARecordOfAnotherOwnerRulesTheSessionOut) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand the record to another user";
  FakeClaudeSession session(home_.path(), kVisibleSession);
  ASSERT_TRUE(support().authenticatedClaudeSession(kVisibleSession).has_value());
  // Content and place stay the same and only the owner changes, which a process without root
  // privileges may not do. That is why the test is skipped for other users.
  ASSERT_EQ(::chown(session.recordPath().c_str(), 65534, 65534), 0);
  EXPECT_FALSE(support().authenticatedClaudeSession(kVisibleSession).has_value());
}

TEST_F(VisibleEngineSupportTest, AProcessOfAnotherToolIsNoClaudeSession) {
  // The third argument is the one difference from the sessions accepted above, so the refusal
  // comes from the process and not from the id or the home.
  FakeClaudeSession session(home_.path(), kVisibleSession, "codex");
  EXPECT_FALSE(support().authenticatedClaudeSession(kVisibleSession).has_value());
}

TEST_F(VisibleEngineSupportTest, SessionIDsAreComparedAfterLowerCasingTheRecord) {
  FakeClaudeSession session(home_.path(), kVisibleSession);
  auto record = session.record();
  // The same id as kVisibleSession, with its letters in upper case.
  record["sessionId"] = "A1B2C3D4-E5F6-4A7B-8C9D-0E1F2A3B4C5D";
  session.writeRecord(record);
  EXPECT_TRUE(support().authenticatedClaudeSession(kVisibleSession).has_value());
  // Folding applies to the record alone: the requested id is compared as given, so a caller must
  // pass it in lower case.
  EXPECT_FALSE(support().authenticatedClaudeSession("A1B2C3D4-E5F6-4A7B-8C9D-0E1F2A3B4C5D").has_value());
  const auto latest = support().latestAuthenticatedClaudeEndpoint();
  ASSERT_TRUE(latest.has_value());
  // The endpoint carries the folded id, not the record's spelling, so it can be fed back into a
  // lookup.
  EXPECT_EQ(latest->conversationID(), kVisibleSession);
}

TEST_F(VisibleEngineSupportTest, TheKeyFileIsNamedAfterTheStandardizedSocketPath) {
  FakeClaudeSession session(home_.path(), kVisibleSession);
  // Leaves the socket folder and enters it again, then adds a `.` step: the text differs, but the
  // same socket is meant.
  const fs::path roundabout = session.socketDirectory() / ".." / "cc-socks" / "." / session.socketPath().filename();
  auto record = session.record();
  record["messagingSocketPath"] = "/" + roundabout.string();  // a doubled leading separator too
  session.writeRecord(record);
  const auto found = support().authenticatedClaudeSession(kVisibleSession);
  ASSERT_TRUE(found.has_value());
  // The returned socket is the standardized path, although the record holds the roundabout one,
  // and the key is found from that form.
  EXPECT_EQ(found->socket, session.socketPath());
  EXPECT_EQ(found->key, session.keyPath());

  // A key file under the digest of the path as written is not the session's.
  fs::rename(session.keyPath(), session.keyPathFor(fs::path("/" + roundabout.string())));
  // The key was moved, not copied, so nothing is left under the digest of the standardized path
  // and the session cannot be proved.
  EXPECT_FALSE(support().authenticatedClaudeSession(kVisibleSession).has_value());
}

TEST_F(VisibleEngineSupportTest, OnlyTheFirstRecordOfAConversationInNameOrderIsConsidered) {
  FakeClaudeSession session(home_.path(), kVisibleSession);
  auto stale = session.record();
  // A start time that does not match the process, so this record would be refused by itself.
  stale["procStart"] = "1";
  // A process id never begins with 0, so this name comes first whatever number the fake process
  // has.
  session.writeRecord(stale, "0-stale.json");  // sorts before "<pid>.json"
  // The genuine record is still in the folder, but the search settles on the first one with this
  // id and does not go on to the next when that fails.
  EXPECT_FALSE(support().authenticatedClaudeSession(kVisibleSession).has_value());
  // A record whose file name carries another number is used with its own "pid".
  fs::remove(session.registry() / "0-stale.json");
  fs::rename(session.recordPath(), session.registry() / "123.json");
  EXPECT_TRUE(support().authenticatedClaudeSession(kVisibleSession).has_value());
}

TEST_F(VisibleEngineSupportTest, LatestEndpointIsTheNewestRecordThenTheGreaterConversationID) {
  FakeClaudeSession first(home_.path(), kVisibleSession);
  FakeClaudeSession second(home_.path(), kOtherSession);
  auto unnamed = second.record();
  // An empty name calls for the fallback label, seen below as "Esta conversación".
  unnamed["name"] = "";
  second.writeRecord(unnamed);
  // Sets access and modification time to a fixed second, so the order does not depend on how fast
  // the test runs. It has to follow the last writeRecord, since writing a record would renew its
  // time.
  const auto stamp = [](const fs::path& path, std::time_t seconds) {
    const timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  };
  stamp(first.recordPath(), 1'700'000'100);
  stamp(second.recordPath(), 1'700'000'000);
  // The first record is 100 seconds newer and wins although its id is the smaller. Its file time,
  // 1'700'000'100, becomes the endpoint's observation time.
  EXPECT_EQ(support().latestAuthenticatedClaudeEndpoint(),
            LocalConversationEndpoint(LocalConversationProvider::claude, kVisibleSession, "/home/ana/proyecto", "Refactor",
                                      1'700'000'100, std::nullopt));

  stamp(second.recordPath(), 1'700'000'100);  // a tie: the greater conversation id
  EXPECT_EQ(support().latestAuthenticatedClaudeEndpoint(),
            LocalConversationEndpoint(LocalConversationProvider::claude, kOtherSession, "/home/ana/proyecto",
                                      "Esta conversación", 1'700'000'100, std::nullopt));

  second.stop();  // an unauthenticated session is no candidate
  // The stopped session still has the greater id and an equally new record, so only its failed
  // proof can take it out of the running.
  EXPECT_EQ(support().latestAuthenticatedClaudeEndpoint()->conversationID(), kVisibleSession);
  ::chmod(first.registry().c_str(), 0755);
  // Both sessions share this registry folder, so opening it to others rules out the remaining one
  // too, and the answer is none.
  EXPECT_EQ(support().latestAuthenticatedClaudeEndpoint(), std::nullopt);
}

TEST_F(VisibleEngineSupportTest, ACallerBelongsToTheSessionAmongItsAncestors) {
  FakeClaudeSession session(home_.path(), kVisibleSession);
  // Read before the lookup and compared with a second reading after it: the observation time must
  // lie between them, and equal seconds are accepted because the clock is cut to whole seconds.
  const auto before = nowSeconds();
  // The optional arguments narrow the search: the second to one conversation id, the third to one
  // session process. Here neither is given, so the caller's ancestry alone decides.
  const auto found = support().claudeEndpoint(session.childPID(), std::nullopt, std::nullopt);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->conversationID(), kVisibleSession);
  EXPECT_EQ(found->workspace(), "/home/ana/proyecto");
  EXPECT_EQ(found->label(), "Refactor");
  EXPECT_GE(found->observedAt(), before);
  EXPECT_LE(found->observedAt(), nowSeconds());

  // The session process itself belongs to it; a process outside the session does not.
  EXPECT_TRUE(support().claudeEndpoint(session.pid(), std::nullopt, std::nullopt).has_value());
  // The test process is an ancestor of the session, not a descendant. The search only climbs, so
  // it finds nothing from here.
  EXPECT_FALSE(support().claudeEndpoint(::getpid(), std::nullopt, std::nullopt).has_value());

  EXPECT_TRUE(support().claudeEndpoint(session.childPID(), std::string(kVisibleSession), std::nullopt).has_value());
  EXPECT_FALSE(support().claudeEndpoint(session.childPID(), std::string(kOtherSession), std::nullopt).has_value());
  EXPECT_TRUE(support().claudeEndpoint(session.childPID(), std::nullopt, session.pid()).has_value());
  // The third argument must be the process named in the record. The child belongs to the session,
  // yet its own number does not match.
  EXPECT_FALSE(support().claudeEndpoint(session.childPID(), std::nullopt, session.childPID()).has_value());

  // No code identity, socket or key is asked for here; the start time is.
  fs::remove(session.keyPath());
  // The same missing key makes a lookup by conversation id fail, as the table of defects shows;
  // finding a caller's session does not need it.
  EXPECT_TRUE(support().claudeEndpoint(session.childPID(), std::nullopt, std::nullopt).has_value());
  auto record = session.record();
  record.erase("procStart");
  session.writeRecord(record);
  EXPECT_FALSE(support().claudeEndpoint(session.childPID(), std::nullopt, std::nullopt).has_value());
}

TEST_F(VisibleEngineSupportTest, TheFirstMatchingRecordInNameOrderDecidesTheCallersSession) {
  FakeClaudeSession session(home_.path(), kVisibleSession);
  // This test process is a more distant ancestor of the session's child; its record sorts first.
  const auto self = static_cast<std::int32_t>(::getpid());
  // A complete record for this very process with its real start time, so it counts as live and
  // competes with the fake session's record.
  nlohmann::json distant = {{"pid", self},
                            {"sessionId", kOtherSession},
                            {"cwd", "/lejos"},
                            {"kind", "interactive"},
                            {"procStart", std::to_string(*CorvaneProcessRunner::RunningProcessStartIdentity::startTicks(self))}};
  session.writeRecord(distant, "0.json");
  // The session process is the nearer ancestor, yet "0.json" comes before its record: name order
  // decides, not distance.
  EXPECT_EQ(support().claudeEndpoint(session.childPID(), std::nullopt, std::nullopt)->conversationID(), kOtherSession);

  // The record still matches an ancestor but can no longer become an endpoint. The answer is none;
  // the search does not fall back to the session's own, usable record.
  distant["cwd"] = "";
  session.writeRecord(distant, "0.json");
  EXPECT_EQ(support().claudeEndpoint(session.childPID(), std::nullopt, std::nullopt), std::nullopt);
  // Restored first, so that the 161-character name is the only thing wrong in the next lookup.
  distant["cwd"] = "/lejos";
  distant["name"] = std::string(161, 'n');
  session.writeRecord(distant, "0.json");
  EXPECT_EQ(support().claudeEndpoint(session.childPID(), std::nullopt, std::nullopt), std::nullopt);
}

TEST_F(VisibleEngineSupportTest, AnAuthenticatedSessionsTranscriptTellsWhatItAnswers) {
  FakeClaudeSession session(home_.path(), kVisibleSession);
  const std::string peer = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";
  // A message delivered by a peer: its `msg_id` under `origin` is what the lookup must return. The
  // assistant line after it ends the turn, which is what makes the conversation idle.
  const nlohmann::json user = {{"type", "user"},
                               {"sessionId", kVisibleSession},
                               {"message", {{"role", "user"}, {"content", "hola"}}},
                               {"origin", {{"kind", "peer"}, {"msg_id", peer}, {"verifiedPeerPid", 4242}, {"from", "uds:/r"}}}};
  const nlohmann::json answer = {{"type", "assistant"},
                                 {"sessionId", kVisibleSession},
                                 {"message", {{"role", "assistant"}, {"stop_reason", "end_turn"}}}};
  // The project folder is the working folder with each slash turned into a dash:
  // /home/ana/proyecto becomes -home-ana-proyecto. The file is named after the conversation and
  // holds one JSON object per line.
  RadedazAvuTesting::writeFile(home_.path() / ".claude" / "projects" / "-home-ana-proyecto" / (std::string(kVisibleSession) + ".jsonl"),
                               user.dump() + "\n" + answer.dump() + "\n", 0600);
  // The message id is still reported after its turn has ended, so an id here does not mean that
  // work is in progress; the idle check tells that.
  EXPECT_EQ(support().currentClaudeProviderMessageID(kVisibleSession), peer);
  EXPECT_TRUE(support().claudeConversationIsIdle(kVisibleSession));

  // The transcript stays on disk unchanged, so both answers below change only because the session
  // can no longer be proved. A false idle answer therefore covers an unproved session as well as a
  // busy one.
  session.stop();
  EXPECT_EQ(support().currentClaudeProviderMessageID(kVisibleSession), std::nullopt);
  EXPECT_FALSE(support().claudeConversationIsIdle(kVisibleSession));
}

TEST(VisibleEngineSupportProcessTest, ParentChainAndExecutablePath) {
  const auto self = static_cast<std::int32_t>(::getpid());
  // Process 1 is never part of a chain, not even as its starting point.
  EXPECT_TRUE(VisibleEngineSupport::parentChain(1, 64).empty());
  EXPECT_TRUE(VisibleEngineSupport::parentChain(self, 0).empty());
  // The chain begins with the process asked about, and that entry counts towards the limit: with a
  // limit of 1 no parent is included.
  EXPECT_EQ(VisibleEngineSupport::parentChain(self, 1), std::vector<std::int32_t>{self});
  const auto chain = VisibleEngineSupport::parentChain(self, 64);
  // Stops the test before chain[1] is read if there is no parent in the chain.
  ASSERT_GE(chain.size(), 2u);
  EXPECT_EQ(chain[1], static_cast<std::int32_t>(::getppid()));
  for (const auto pid : chain) EXPECT_GT(pid, 1);

  EXPECT_EQ(VisibleEngineSupport::processPath(self), fs::read_symlink("/proc/self/exe").string());
  // Far above the highest process number Linux hands out, so no process can have it, and the
  // answer is none instead of an exception.
  EXPECT_EQ(VisibleEngineSupport::processPath(999999999), std::nullopt);
}

}  // namespace
}  // namespace RadedazAvu
