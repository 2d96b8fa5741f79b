#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <thread>

#include "CorvaneProcessRunner/ClaudeUnixPeerPush.hpp"
#include "ProcessTestSupport.hpp"
#include "TestSupport/ClaudeSessionDouble.hpp"
#include "TestSupport/TemporaryDirectory.hpp"

namespace CorvaneProcessRunner {

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the result type's own
// namespace, outside the unnamed one below.
void PrintTo(const ClaudePeerPushResult& result, std::ostream* out) {
  *out << result.caseName() << "(\"" << result.reason << "\")";
}

namespace {

namespace fs = std::filesystem;
using CorvaneTesting::ClaudeSessionDouble;
using CorvaneTesting::TemporaryDirectory;
using DevavuzIdevadid::BackgroundInvocationRequest;
using DevavuzIdevadid::InvocationIdentity::stableMessageID;
using ProcessTestSupport::readFile;
using ProcessTestSupport::writeFile;
using Result = ClaudePeerPushResult;
using Options = std::map<std::string, std::string>;

constexpr const char* kSession = "5d0f1c2a-3b4c-4d5e-8f60-718293a4b5c6";
constexpr const char* kToken = "0123456789abcdef0123456789abcdef";
constexpr const char* kReplyToken = "fedcba9876543210fedcba9876543210";

// The key is the same on each call, so the message id derived from it is too. That lets
// messageID() name the id of a push without access to its request.
BackgroundInvocationRequest requestFor(std::string prompt) {
  const std::string key(64, 'c');
  return {key, stableMessageID(key), "event-1", "session-1", std::move(prompt), 600};
}

std::string messageID() { return requestFor("").stableMessageID.lowercaseString(); }

// A proving transcript record as Claude Code writes it for a pushed message.
nlohmann::json provingRecord(const std::string& sessionID, const nlohmann::json& messageID,
                             const nlohmann::json& peerPID, const std::string& kind = "peer") {
  // The id and process id come in as JSON values so that callers can also pass wrong types, such
  // as a process id written as a string.
  return {
      {"type", "user"},
      {"sessionId", sessionID},
      {"message", {{"role", "user"}, {"content", "hola"}}},
      {"origin", {{"kind", kind}, {"msg_id", messageID}, {"verifiedPeerPid", peerPID}, {"from", "uds:/x"}}}};
}

// A private directory named so that its path has exactly `bytes` bytes.
fs::path directoryOfLength(const fs::path& parent, std::size_t bytes) {
  // The 1 is the slash before the new name: under a parent of 20 bytes, a 60-byte path gets a name
  // of 39 letters. At least one letter must fit, or the helper throws.
  const std::size_t used = parent.string().size() + 1;
  if (bytes <= used) throw std::logic_error("parent too long");
  const fs::path directory = parent / std::string(bytes - used, 'd');
  fs::create_directories(directory);
  ::chmod(directory.c_str(), 0700);
  return directory;
}

std::vector<std::string> namesIn(const fs::path& directory) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory))
    names.push_back(entry.path().filename().string());
  // Directory iteration has no set order; sorting makes two listings comparable with ==.
  std::sort(names.begin(), names.end());
  return names;
}

class ClaudeUnixPeerPushTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(registry());
    fs::create_directories(sockets());
    // create_directories leaves modes to the umask, so they are set to private here explicitly.
    for (const auto& directory : {temp_.path() / "home", home() / ".claude", registry(), sockets()}) {
      ::chmod(directory.c_str(), 0700);
    }
    writeFile(transcript(), "{\"type\":\"summary\"}\n", 0600);
  }

  // Every outcome leaves nothing of the push's own beside the session socket.
  void TearDown() override {
    session_.reset();
    for (const auto& directory : socketDirectories_) {
      for (const auto& name : namesIn(directory)) {
        // The session's own sockets may stay. The name "placed" is what the leftover-socket test
        // renames its foreign file to, so that file does not count as a leak.
        EXPECT_TRUE(socketNames_.contains(name) || name == "placed") << "left behind: " << (directory / name);
      }
    }
  }

  fs::path home() const { return temp_.path() / "home"; }
  fs::path registry() const { return home() / ".claude" / "sessions"; }
  fs::path sockets() const { return temp_.path() / "socks"; }
  fs::path transcript() const {
    return home() / ".claude" / "projects" / "-home-ana-proyecto" / (std::string(kSession) + ".jsonl");
  }
  fs::path received() const { return temp_.path() / "received"; }

  // emplace does not overwrite, so an option given by the test wins over the default added here.
  // The new double is built before the assignment releases the old one; a test that reuses the
  // same socket path therefore has to reset session_ first. Each socket name and directory is
  // remembered for TearDown.
  ClaudeSessionDouble& start(Options options, const fs::path& socket = {}) {
    socket_ = socket.empty() ? sockets() / "session.sock" : socket;
    socketNames_.insert(socket_.filename().string());
    socketDirectories_.push_back(socket_.parent_path());
    options.emplace("--socket", socket_.string());
    options.emplace("--session-id", kSession);
    options.emplace("--transcript", transcript().string());
    options.emplace("--received", received().string());
    session_ = std::make_unique<ClaudeSessionDouble>(CORVANE_CLAUDE_SESSION_DOUBLE, options);
    return *session_;
  }

  // The argument of value_or is evaluated even when a pid is given, so session_ must not be null
  // here. The default prompt holds quotes, a line feed, a two-byte UTF-8 letter and a slash, the
  // characters where JSON encoders differ or fail.
  Result push(std::int32_t receiptTimeout = 30000, std::optional<std::int32_t> pid = std::nullopt,
              const std::string& prompt = "Hola \"mundo\"\n\xC3\xB1 / fin") {
    return ClaudeUnixPeerPush::deliver(kSession, pid.value_or(session_->pid()), socket_, registry(), kToken,
                                       requestFor(prompt), receiptTimeout, settings_);
  }

  // Declared first and so destroyed last: the directory outlives the session that works in it.
  TemporaryDirectory temp_{"cc"};
  std::unique_ptr<ClaudeSessionDouble> session_;
  fs::path socket_;
  std::set<std::string> socketNames_;
  std::vector<fs::path> socketDirectories_;
  ClaudeUnixPeerPush::Settings settings_;
};

TEST_F(ClaudeUnixPeerPushTest, WritesTheAuthenticationLineThenTheSevenMemberUserLine) {
  start({{"--behaviour", "receipt"}, {"--status", "delivered"}});
  const std::string prompt = "Hola \"mundo\"\n\xC3\xB1 / fin";
  EXPECT_EQ(push(30000, std::nullopt, prompt), Result::accepted());
  session_->awaitHandled();

  const std::string bytes = readFile(received());
  const auto split = bytes.find('\n');
  ASSERT_NE(split, std::string::npos);
  EXPECT_EQ(bytes.substr(0, split + 1), std::string("{\"type\":\"auth\",\"token\":\"") + kToken + "\"}\n");

  const std::string userLine = bytes.substr(split + 1);
  ASSERT_FALSE(userLine.empty());
  EXPECT_EQ(userLine.find('\n'), userLine.size() - 1) << "one line, ending in a line feed";
  // ordered_json keeps the members as they were written; plain json would sort them by key and
  // hide a wrong order.
  const auto user = nlohmann::ordered_json::parse(userLine);
  std::vector<std::string> keys;
  for (const auto& [key, value] : user.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"type", "message", "session_id", "priority", "from", "msg_id",
                                            "uuid"}));
  EXPECT_EQ(user["message"], (nlohmann::ordered_json{{"role", "user"}, {"content", prompt}}));
  const std::string from = user["from"];
  ASSERT_TRUE(from.starts_with("uds:"));
  const fs::path reply = from.substr(4);
  EXPECT_EQ(reply.parent_path(), sockets());
  // The name is the session socket's stem plus eight random hex digits: session.sock gives
  // session-xxxxxxxx.sock.
  EXPECT_TRUE(std::regex_match(reply.filename().string(), std::regex("session-[0-9a-f]{8}\\.sock")));
  const std::string uuid = user["uuid"];
  EXPECT_TRUE(
      std::regex_match(uuid, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}")));
  // The line carries two ids: msg_id is the stable one a receipt refers to, while uuid must be a
  // different value.
  EXPECT_NE(uuid, messageID());
  // Byte for byte: compact, in this member order, "/" not escaped.
  EXPECT_EQ(userLine, ClaudeUnixPeerPush::userMessageLine(kSession, prompt, reply, messageID(), uuid));
  EXPECT_EQ(userLine,
            "{\"type\":\"user\",\"message\":{\"role\":\"user\",\"content\":\"Hola \\\"mundo\\\"\\n\xC3\xB1 / "
            "fin\"},"
            "\"session_id\":\"" +
                std::string(kSession) + "\",\"priority\":\"zedi\",\"from\":\"" + from + "\",\"msg_id\":\"" +
                messageID() + "\",\"uuid\":\"" + uuid + "\"}\n");
}

TEST_F(ClaudeUnixPeerPushTest, ReceiptStatusesMapToResults) {
  struct Row {
    Options options;
    Result expected;
  };
  // Status words are matched with their case, so "Delivered" is as unknown as "queued". A held
  // message passes on the session's reason, or "session policy" when none is given; the four
  // refusals each have a fixed text.
  const std::vector<Row> rows = {
      {{{"--status", "delivered"}}, Result::accepted()},
      {{{"--status", "held"}, {"--reason", "the person paused peers"}},
       Result::held("the person paused peers")},
      {{{"--status", "held"}}, Result::held("session policy")},
      {{{"--status", "denied"}}, Result::rejected("session denied the message")},
      {{{"--status", "expired"}}, Result::rejected("session expired the message")},
      {{{"--status", "refused"}}, Result::rejected("session refused the message")},
      {{{"--status", "dropped"}}, Result::rejected("session dropped the message")},
      {{{"--status", "Delivered"}}, Result::indeterminate("Claude returned an unknown receipt status")},
      {{{"--status", "queued"}, {"--reason", "x"}},
       Result::indeterminate("Claude returned an unknown receipt status")},
      {{{"--status", "none"}}, Result::indeterminate("Claude returned an unknown receipt status")},
  };
  for (const auto& row : rows) {
    Options options = row.options;
    options.emplace("--behaviour", "receipt");
    start(options);
    EXPECT_EQ(push(), row.expected) << row.options.begin()->second;
    session_->awaitHandled();
    // The next round listens at the same path, so this double has to be gone before start() builds
    // another.
    session_.reset();
  }
}

TEST_F(ClaudeUnixPeerPushTest, ReceiptSplitAcrossManyReadsIsAssembled) {
  start({{"--behaviour", "receipt-split"}, {"--status", "held"}, {"--reason", "split reason"}});
  EXPECT_EQ(push(), Result::held("split reason"));
  session_->awaitHandled();
}

TEST_F(ClaudeUnixPeerPushTest, ReceiptAfterOtherLinesOfTheSameReadIsFound) {
  start({{"--behaviour", "receipt-after-noise"}, {"--status", "expired"}});
  EXPECT_EQ(push(), Result::rejected("session expired the message"));
  session_->awaitHandled();
}

TEST_F(ClaudeUnixPeerPushTest, ReceiptForAnotherMessageIsNoReceipt) {
  start({{"--behaviour", "receipt-wrong-id"}, {"--status", "delivered"}});
  // The only connection is accepted and read; the long wait is not sat out.
  EXPECT_EQ(push(600000), Result::indeterminate("Claude did not confirm receipt"));
  session_->awaitHandled();
}

TEST_F(ClaudeUnixPeerPushTest, AnotherProcessOnTheReplySocketEndsTheWaitWithoutReceipt) {
  // The session writes its transcript proof only after the push has dropped the foreign connection:
  // a push that went on waiting would find it and accept.
  start({{"--behaviour", "foreign"}, {"--status", "delivered"}});
  EXPECT_EQ(push(600000), Result::indeterminate("Claude did not confirm receipt"));
  session_->awaitHandled();
}

TEST_F(ClaudeUnixPeerPushTest, TranscriptRecordProvesDeliveryWithoutReceipt) {
  start({{"--behaviour", "transcript"}});
  // The double sends no receipt here, so acceptance has to come from the transcript, found during
  // the wait and not only at its end.
  EXPECT_EQ(push(600000), Result::accepted());
  session_->awaitHandled();
}

TEST_F(ClaudeUnixPeerPushTest, TranscriptRecordsThatDoNotProveLeaveTheOutcomeOpen) {
  // A proving record from before the push is not examined; the records written during the push name
  // another sender or another kind of origin.
  writeFile(transcript(), provingRecord(kSession, messageID(), ::getpid()).dump() + "\n", 0600);
  start({{"--behaviour", "transcript-unproven"}});
  // Nothing ends this wait early, hence the short timeout.
  EXPECT_EQ(push(300), Result::indeterminate("Claude did not confirm receipt"));
  session_->awaitHandled();
}

TEST_F(ClaudeUnixPeerPushTest, SilentSessionGivesNoReceipt) {
  fs::remove(transcript());  // and no transcript to prove anything
  start({{"--behaviour", "silent"}});
  // A negative timeout must end as an ordinary missing receipt, neither as an error nor as an
  // endless wait.
  EXPECT_EQ(push(-5), Result::indeterminate("Claude did not confirm receipt"));
  session_->awaitHandled();
  EXPECT_EQ(push(100), Result::indeterminate("Claude did not confirm receipt"));
  session_->awaitHandled();
}

TEST_F(ClaudeUnixPeerPushTest, SessionClosingAfterTheAuthenticationLineRejectsTheToken) {
  settings_.refusalWindow = std::chrono::seconds(60);  // the session closes at once; no race with the window
  start({{"--behaviour", "refuse"}});
  EXPECT_EQ(push(), Result::rejected("session authentication was rejected"));
  session_->awaitHandled();
  // Only the first line arrived, which shows that the prompt is held back until the session has
  // had its chance to close.
  EXPECT_EQ(readFile(received()), std::string("{\"type\":\"auth\",\"token\":\"") + kToken + "\"}\n");
}

TEST_F(ClaudeUnixPeerPushTest, SocketThatIsNotTheSessionsIsUnavailable) {
  start({{"--behaviour", "receipt"}});
  // The test's own process id stands for the expected session, while the double is what listens on
  // the socket, so the peer does not match.
  EXPECT_EQ(push(30000, ::getpid()), Result::rejected("linked conversation socket is unavailable"));
  session_->awaitHandled();
  EXPECT_EQ(readFile(received()), "") << "nothing was sent to a process that is not the session";
  // push() reads the pid from session_, so after this reset the next call goes to deliver()
  // directly with a made-up pid.
  session_.reset();
  // Nobody listens any more.
  EXPECT_EQ(ClaudeUnixPeerPush::deliver(kSession, 4242, socket_, registry(), kToken, requestFor("x"), 1000),
            Result::rejected("linked conversation socket is unavailable"));
}

TEST_F(ClaudeUnixPeerPushTest, SessionSocketPathOf103BytesIsUsedAnd104IsRefused) {
  const fs::path directory = directoryOfLength(temp_.path(), 60);
  // The 61 is the 60-byte directory plus its slash and the 5 is ".sock": 61 + 37 + 5 = 103.
  const fs::path fits = directory / (std::string(103 - 61 - 5, 's') + ".sock");
  ASSERT_EQ(fits.string().size(), 103u);
  start({{"--behaviour", "receipt"}, {"--status", "delivered"}}, fits);
  // A reply name beside the session's would need 61 + 37 + 14 = 112 bytes, past the limit. In the
  // directory, 61 + 32 + 5 = 98 bytes leave room for the whole token.
  EXPECT_EQ(push(), Result::accepted());
  session_->awaitHandled();
  // The reply socket had to go straight into the directory, under all 32 characters.
  const auto user = nlohmann::json::parse(readFile(received()).substr(readFile(received()).find('\n') + 1));
  const fs::path reply = std::string(user["from"]).substr(4);
  EXPECT_EQ(reply.parent_path(), directory);
  EXPECT_TRUE(std::regex_match(reply.filename().string(), std::regex("[0-9a-f]{32}\\.sock")));

  const fs::path tooLong = directory / (std::string(104 - 61 - 5, 's') + ".sock");
  ASSERT_EQ(tooLong.string().size(), 104u);
  start({{"--behaviour", "receipt"}}, tooLong);
  const auto before = namesIn(directory);
  EXPECT_EQ(push(), Result::rejected("session socket path is too long"));
  EXPECT_EQ(namesIn(directory), before) << "nothing is created";
}

TEST_F(ClaudeUnixPeerPushTest, ReplySocketNeedsRoomForEightRandomCharacters) {
  // Eight characters fit exactly: the reply path is 103 bytes.
  const fs::path roomy = directoryOfLength(temp_.path() / "a", 89);
  // With s.sock the usual reply name takes 89 + 1 + 15 = 105 bytes, so the bare token is used: 103
  // - 89 - 1 - 5 leaves eight characters.
  start({{"--behaviour", "receipt"}, {"--status", "delivered"}}, roomy / "s.sock");
  EXPECT_EQ(push(), Result::accepted());
  session_->awaitHandled();

  // Seven would fit, but such a name could be another push's: refused before anything is made.
  const fs::path tight = directoryOfLength(temp_.path() / "b", 90);
  start({{"--behaviour", "receipt"}}, tight / "s.sock");
  // One more directory byte leaves seven characters, below the minimum of eight, although the
  // session's own path of 97 bytes is short enough.
  EXPECT_EQ(push(), Result::rejected("reply socket path is too long"));
  EXPECT_EQ(namesIn(tight), std::vector<std::string>{"s.sock"});
}

TEST_F(ClaudeUnixPeerPushTest, LeftoverSocketAtTheReplyPathIsReplacedButOtherFilesAreKept) {
  // A fixed token makes the reply path known beforehand; its first eight characters give the name
  // below.
  settings_.replyToken = kReplyToken;
  const fs::path reply = sockets() / "session-fedcba98.sock";
  start({{"--behaviour", "receipt"}, {"--status", "delivered"}});

  // A socket of this user left by an earlier push is taken over.
  {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, reply.c_str());
    // Binding creates the socket file, and closing the descriptor does not remove it, which is
    // just what a push that ended early leaves behind.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
  }
  EXPECT_EQ(push(), Result::accepted());
  session_->awaitHandled();
  // symlink_status looks at the path itself, so even a dangling link there would count as left
  // behind.
  EXPECT_FALSE(fs::exists(fs::symlink_status(reply)));

  // Anything else at that path stays, and the push cannot listen there.
  writeFile(reply, "not ours to delete", 0600);
  EXPECT_EQ(push(), Result::rejected("could not prepare receipt socket"));
  EXPECT_EQ(readFile(reply), "not ours to delete");
  // Moved to the one extra name TearDown accepts, after its content has been checked.
  fs::rename(reply, sockets() / "placed");
}

TEST_F(ClaudeUnixPeerPushTest, ConcurrencyOfPushesIntoOneSessionEachWithItsOwnReplySocket) {
  start({{"--behaviour", "receipt"}, {"--status", "delivered"}});
  constexpr int pushes = 4;
  std::vector<Result> results(pushes);
  {
    // The jthreads join when this block ends, so the results are read only after all four pushes
    // are done. Each thread writes its own element, and the vector does not grow meanwhile, so no
    // lock is needed.
    std::vector<std::jthread> threads;
    for (int i = 0; i < pushes; ++i) {
      threads.emplace_back([&, i] { results[i] = push(600000); });
    }
  }
  for (int i = 0; i < pushes; ++i) {
    EXPECT_EQ(results[i], Result::accepted()) << i;
    session_->awaitHandled();
  }
}

TEST(ClaudeUnixPeerPushPathTest, ReplySocketPathIsBesideTheSessionSocketOrInItsDirectory) {
  const std::string token = kReplyToken;
  // Only a final ".sock" is dropped before the token is added: 4242.sock and 4242 give the same
  // reply name, while 4242.socket keeps its full name.
  EXPECT_EQ(ClaudeUnixPeerPush::replySocketPath("/tmp/cc-socks/4242.sock", token),
            "/tmp/cc-socks/4242-fedcba98.sock");
  EXPECT_EQ(ClaudeUnixPeerPush::replySocketPath("/tmp/cc-socks/4242", token),
            "/tmp/cc-socks/4242-fedcba98.sock");
  EXPECT_EQ(ClaudeUnixPeerPush::replySocketPath("/tmp/cc-socks/4242.socket", token),
            "/tmp/cc-socks/4242.socket-fedcba98.sock");

  const std::string dir50 = "/" + std::string(49, 'd');
  // Beside the session the name would take 50 + 1 + 60 + 14 = 125 bytes, so the stem is given up.
  // The full token then needs only 50 + 1 + 32 + 5 = 88.
  const std::string longName = dir50 + "/" + std::string(60, 'n') + ".sock";
  EXPECT_EQ(ClaudeUnixPeerPush::replySocketPath(longName, token), dir50 + "/" + token + ".sock")
      << "all 32 characters when the directory leaves more room";
  const std::string dir80 = "/" + std::string(79, 'd');
  // 103 - 80 - 1 - 5 leaves 17 characters of the token.
  EXPECT_EQ(ClaudeUnixPeerPush::replySocketPath(dir80 + "/" + std::string(30, 'n') + ".sock", token),
            dir80 + "/" + token.substr(0, 17) + ".sock");
  const std::string dir95 = "/" + std::string(94, 'd');
  // Only two characters would fit, but the token is not cut below eight. The function still
  // returns a path, here of 109 bytes, and leaves it to the caller to compare it with the limit.
  const auto tooLong = ClaudeUnixPeerPush::replySocketPath(dir95 + "/n.sock", token);
  EXPECT_EQ(tooLong, dir95 + "/" + token.substr(0, 8) + ".sock");
  EXPECT_GT(tooLong.string().size(), ClaudeUnixPeerPush::maximumSocketPathBytes);

  const auto fresh = ClaudeUnixPeerPush::replySocketURL("/tmp/cc-socks/4242.sock");
  EXPECT_TRUE(std::regex_match(fresh.string(), std::regex("/tmp/cc-socks/4242-[0-9a-f]{8}\\.sock")));
}

TEST(ClaudeUnixPeerPushPathTest, LinesThatCannotBeJSONAreNotWritten) {
  EXPECT_EQ(ClaudeUnixPeerPush::authenticationLine("abc"), "{\"type\":\"auth\",\"token\":\"abc\"}\n");
  EXPECT_EQ(ClaudeUnixPeerPush::authenticationLine("\xFF"), std::nullopt);
  // The prompt ends after the first byte of a two-byte UTF-8 sequence. The result is no line at
  // all, not one with the byte replaced.
  EXPECT_EQ(
      ClaudeUnixPeerPush::userMessageLine(kSession, "bad \xC3", "/tmp/r.sock", messageID(), messageID()),
      std::nullopt);
}

class TranscriptProbeTest : public ::testing::Test {
 protected:
  fs::path registry() const { return temp_.path() / ".claude" / "sessions"; }
  fs::path projects() const { return temp_.path() / ".claude" / "projects"; }

  TemporaryDirectory temp_;
};

TEST_F(TranscriptProbeTest, ProbeIsTheFirstTranscriptOfTheSessionWhenPrivate) {
  const std::string name = std::string(kSession) + ".jsonl";
  EXPECT_EQ(TranscriptProbe::make(kSession, registry()), std::nullopt) << "no projects folder";
  writeFile(projects() / ".hidden" / name, "x\n", 0600);
  EXPECT_EQ(TranscriptProbe::make(kSession, registry()), std::nullopt) << "hidden folders are skipped";

  writeFile(projects() / "b" / name, "0123456789\n", 0600);
  // The 11 is the file's size, ten digits and a line feed: the probe remembers where the
  // transcript ended when it was made.
  EXPECT_EQ(TranscriptProbe::make(kSession, registry()), (TranscriptProbe{projects() / "b" / name, 11}));
  EXPECT_EQ(TranscriptProbe::make(kSession, registry().string() + "/"),
            (TranscriptProbe{projects() / "b" / name, 11}));

  // The first one found decides, even when it is not usable.
  writeFile(projects() / "a" / name, "shared\n", 0640);
  // Folder "a" decides over "b" although it was created later. Its file is readable by the group,
  // and the probe does not fall back to the private one in "b".
  EXPECT_EQ(TranscriptProbe::make(kSession, registry()), std::nullopt);
  fs::remove(projects() / "a" / name);
  // The link leads to a transcript that is accepted under its own path, so it is the link itself
  // that is refused.
  fs::create_symlink(projects() / "b" / name, projects() / "a" / name);
  EXPECT_EQ(TranscriptProbe::make(kSession, registry()), std::nullopt);
}

TEST_F(TranscriptProbeTest, OnlyARecordAfterTheOffsetOfThisMessageFromThisProcessProves) {
  const fs::path file = projects() / "p" / (std::string(kSession) + ".jsonl");
  const std::string before = provingRecord(kSession, messageID(), ::getpid()).dump() + "\n";
  writeFile(file, before, 0600);
  const TranscriptProbe probe{file, static_cast<std::int64_t>(before.size())};
  EXPECT_FALSE(probe.provesDelivery(kSession, messageID(), ::getpid())) << "the record before the offset";

  struct Row {
    std::string appended;
    bool proves;
  };
  const std::string other = "00000000-0000-4000-8000-000000000000";
  // Torn and empty lines are skipped, and the last line needs no line feed. A fractional process
  // id counts by its whole part, but one written as a string does not. The last row adds 2 to the
  // power of 32, which would wrap to the right id in 32 bits and must not match. The other rows
  // each change one field: process, kind, message or session.
  const std::vector<Row> rows = {
      {provingRecord(kSession, messageID(), ::getpid()).dump() + "\n", true},
      {"torn {\n\n" + provingRecord(kSession, messageID(), ::getpid()).dump(), true},
      {provingRecord(kSession, messageID(), static_cast<double>(::getpid()) + 0.5).dump() + "\n", true},
      {provingRecord(kSession, messageID(), ::getpid() + 1).dump() + "\n", false},
      {provingRecord(kSession, messageID(), std::to_string(::getpid())).dump() + "\n", false},
      {provingRecord(kSession, messageID(), ::getpid(), "human").dump() + "\n", false},
      {provingRecord(kSession, other, ::getpid()).dump() + "\n", false},
      {provingRecord(other, messageID(), ::getpid()).dump() + "\n", false},
      {provingRecord(kSession, messageID(), 4294967296.0 + ::getpid()).dump() + "\n", false},
  };
  for (const auto& row : rows) {
    writeFile(file, before + row.appended, 0600);
    EXPECT_EQ(probe.provesDelivery(kSession, messageID(), ::getpid()), row.proves) << row.appended;
  }

  // The content is that of the first row, which proves delivery at mode 0600, so the mode alone
  // makes the difference.
  writeFile(file, before + rows[0].appended, 0644);
  EXPECT_FALSE(probe.provesDelivery(kSession, messageID(), ::getpid())) << "readable by others";
  // Three bytes are fewer than the probe's offset, so there is nothing after it to examine.
  writeFile(file, "{}\n", 0600);
  EXPECT_FALSE(probe.provesDelivery(kSession, messageID(), ::getpid())) << "the file shrank";
}

TEST_F(TranscriptProbeTest, RecordCutOffAtTheReadLimitProvesNothing) {
  const fs::path file = projects() / "p" / (std::string(kSession) + ".jsonl");
  const std::string record = provingRecord(kSession, messageID(), ::getpid()).dump() + "\n";
  // The filler line's own JSON adds 29 bytes, so it ends half a record minus 29 bytes before the
  // read limit. Read from offset 0, the limit falls inside the record, and the cut line cannot be
  // parsed.
  const std::string filler = "{\"type\":\"summary\",\"text\":\"" +
                             std::string(TranscriptProbe::maximumExaminedBytes - record.size() / 2, 'f') +
                             "\"}\n";
  writeFile(file, filler + record, 0600);
  EXPECT_FALSE((TranscriptProbe{file, 0}.provesDelivery(kSession, messageID(), ::getpid())));
  // Starting at the record itself, the same file proves delivery, so the limit counts from the
  // offset and not from the start of the file.
  EXPECT_TRUE((TranscriptProbe{file, static_cast<std::int64_t>(filler.size())}.provesDelivery(
      kSession, messageID(), ::getpid())));
}

}  // namespace
}  // namespace CorvaneProcessRunner
