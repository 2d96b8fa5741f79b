// The route store's operations, run against the file store and its in-memory twin alike.
#include <gtest/gtest.h>

#include <memory>

#include "ConversationRouteTestSupport.hpp"
#include "DevavuzIdevadid/Cancellation.hpp"
#include "ZozoridOziza/FileConversationRouteStore.hpp"
#include "ZozoridOziza/MemoryConversationRouteStore.hpp"

namespace ZozoridOziza {
namespace {

namespace fs = std::filesystem;
using namespace StoreTesting;
using namespace RouteTesting;
using RouteCase = ConversationRouteError::Case;
namespace Document = ConversationRoutesDocument;

// The store's clock counts milliseconds, so a day is 86,400,000. The ull suffix keeps products in
// 64 bits: 30 * kDay is 2,592,000,000, already more than a signed 32-bit int holds.
constexpr std::uint64_t kDay = 24ull * 60 * 60 * 1000;

enum class RouteStoreKind { file, memory };

// Every test of this fixture runs once per store kind. A test changes state through store_, but
// seed() and stored() go round the store's interface, to the JSON file or to the memory store's
// document, so that a test can check what is kept and not just what the store reports.
class ConversationRouteOperationsTest : public ::testing::TestWithParam<RouteStoreKind> {
 protected:
  // Up to 4096 unpinned routes are retained and up to 65536 routes are stored in all. The trimming
  // and full-store tests are built around these two numbers.
  void SetUp() override { store_ = makeStore(4096, 65536); }

  std::unique_ptr<ConversationRouteStoring> makeStore(std::int64_t retained, std::int64_t stored) {
    // The clock reads now_ at each call, so a test moves time for a store that already exists by
    // assigning now_. The lambda holds this, so a store made here must not outlive the fixture.
    auto clock = [this] { return now_; };
    if (GetParam() == RouteStoreKind::file) {
      return std::make_unique<FileConversationRouteStore>(root(), retained, stored, clock);
    }
    auto memory = std::make_unique<MemoryConversationRouteStore>(retained, stored, clock);
    // A plain view of the store just made, taken before ownership passes to the caller. A second
    // makeStore() call points memory_ at the newer store, so the result has to replace store_, or
    // seed() and stored() would look at a different object from the one under test.
    memory_ = memory.get();
    return memory;
  }

  // Neither v1 nor conversations exists at first; a test can therefore tell from a missing folder
  // that the store did not get as far as the disk.
  fs::path root() const { return temp_.path() / "v1" / "conversations"; }
  bool isFile() const { return GetParam() == RouteStoreKind::file; }

  // The starting state of a test, written as the store would keep it.
  void seed(const PersistedConversationRoutes& document) {
    if (isFile()) {
      // The umask decides the mode create_directories gives, so the folder is set to 0700
      // explicitly. That mode, and 0600 for the file, leave the seeded state as private as the one
      // the store sets up by itself.
      fs::create_directories(root());
      ::chmod(root().c_str(), 0700);
      writeFile(root() / "routes.json", Document::encode(document), 0600);
    } else {
      memory_->setDocument(document);
    }
  }

  PersistedConversationRoutes stored() {
    if (isFile()) {
      // A store that has written nothing has no file, which counts as the empty document, so both
      // kinds can be compared in the same way.
      if (!fs::exists(root() / "routes.json")) return {};
      return Document::decode(contents(root() / "routes.json"));
    }
    return memory_->document();
  }

  // Runs a change that must fail with malformed and leave the store exactly as it was.
  template <class Call>
  void expectMalformedUnchanged(Call call, const char* label) {
    // The memory store has no bytes to compare, so its whole document is compared before and
    // after.
    if (!isFile()) {
      const auto before = memory_->document();
      expectCase<ConversationRouteError>(call, RouteCase::malformed, label);
      EXPECT_EQ(memory_->document(), before) << label;
      return;
    }
    // The raw bytes are compared, not the decoded document, so that even a rewrite with equal
    // content but other formatting would show. A missing file reads as the empty string.
    const auto bytes = [&] { return fs::exists(root() / "routes.json") ? contents(root() / "routes.json") : ""; };
    const std::string before = bytes();
    expectCase<ConversationRouteError>(call, RouteCase::malformed, label);
    EXPECT_EQ(bytes(), before) << label;
    // A refused change must also leave no temporary file behind in the folder.
    EXPECT_TRUE(namesWithPrefix(root(), ".routes-").empty()) << label;
  }

  // Members are destroyed in reverse order, so store_ has to stay last: it goes before the now_
  // its clock reads and before the folder its files live in.
  TemporaryDirectory temp_{"routes-ops"};
  std::uint64_t now_ = 1'700'000'000'000;
  MemoryConversationRouteStore* memory_ = nullptr;
  std::unique_ptr<ConversationRouteStoring> store_;
};

// Queries, an assignment with no latest conversation and the release of an unknown event must all
// leave routes.json absent. The file store still creates its folder and its lock file, and both
// have to be private.
TEST_P(ConversationRouteOperationsTest, EmptyStoreAnswersNothingAndCreatesNoRoutesFile) {
  EXPECT_EQ(store_->snapshot(), ConversationRouteSnapshot{});
  EXPECT_EQ(store_->resolve(std::nullopt), std::nullopt);
  EXPECT_EQ(store_->resolve(hexID(1)), std::nullopt);
  EXPECT_TRUE(store_->pendingInboundEvents(endpoint(1)).empty());
  EXPECT_EQ(store_->assignInbound(hexID(2), std::nullopt), std::nullopt);
  store_->releaseInbound(hexID(2));
  if (isFile()) {
    EXPECT_FALSE(fs::exists(root() / "routes.json"));
    EXPECT_EQ(modeOf(root()), 0700u);
    EXPECT_EQ(modeOf(root() / "routes.lock"), 0600u);
  }
}

TEST_P(ConversationRouteOperationsTest, BadArgumentsAreRefusedBeforeAnyFileIsTouched) {
  // The last digit of the conversation ID is an upper-case A. Decoding accepts it, so this is an
  // endpoint that exists as an object and yet must be refused by each store operation that takes
  // one.
  const LocalConversationEndpoint decoded = LocalConversationEndpoint::decodeJSON(
      R"({"provider":"claude","conversationID":"00000000-0000-4000-8000-00000000000A","workspace":"/w","label":"l","observedAt":1})");
  std::vector<std::string> badIDs;
  // One ID for each way to be wrong: 31 characters, 33 characters, upper-case digits, and the
  // right length with a letter that is no hex digit.
  badIDs.push_back(hexID(1).substr(1));
  badIDs.push_back(hexID(1) + "0");
  badIDs.push_back(std::string(32, 'A'));
  badIDs.push_back(std::string(31, 'a') + "g");
  for (const auto& bad : badIDs) {
    expectCase<ConversationRouteError>([&] { store_->recordOutbound(bad, endpoint(1)); }, RouteCase::malformed, "record id");
    expectCase<ConversationRouteError>([&] { store_->assignInbound(bad, std::nullopt); }, RouteCase::malformed, "assign id");
    expectCase<ConversationRouteError>([&] { store_->releaseInbound(bad); }, RouteCase::malformed, "release id");
    expectCase<ConversationRouteError>([&] { store_->answerInbound(bad, hexID(1)); }, RouteCase::malformed, "answered id");
    expectCase<ConversationRouteError>([&] { store_->answerInbound(hexID(1), bad); }, RouteCase::malformed, "answer id");
  }
  expectCase<ConversationRouteError>([&] { store_->recordOutbound(hexID(1), decoded); }, RouteCase::malformed, "record");
  expectCase<ConversationRouteError>([&] { store_->bindLatest(decoded); }, RouteCase::malformed, "bind");
  expectCase<ConversationRouteError>([&] { store_->pendingInboundEvents(decoded); }, RouteCase::malformed, "pending");
  expectCase<ConversationRouteError>([&] { store_->settledRoutes(decoded); }, RouteCase::malformed, "settled");
  // Even v1 is missing, so the arguments were checked before the folder or the lock file was made.
  if (isFile()) {
    EXPECT_FALSE(fs::exists(temp_.path() / "v1"));
  }
}

// The message ID is dropped on the way in: the endpoint bound with one compares equal to a plain
// endpoint(1, 100).
TEST_P(ConversationRouteOperationsTest, LatestMovesOnlyForwardAndNeverKeepsAMessageID) {
  const std::string message = "11111111-2222-4333-8444-555555555555";
  store_->bindLatest(endpoint(1, 100).withProviderMessageID(message));
  EXPECT_EQ(store_->snapshot().latest, endpoint(1, 100));

  store_->bindLatest(endpoint(2, 99));  // observed earlier: stays
  EXPECT_EQ(store_->resolve(std::nullopt), endpoint(1, 100));
  store_->bindLatest(endpoint(3, 100));  // observed at the same second: replaces
  EXPECT_EQ(store_->resolve(std::nullopt), endpoint(3, 100));

  // An outbound event gets its route even when its endpoint was observed too early to become the
  // latest: 99 is less than 100, so only the answer for hexID(7) changes.
  store_->recordOutbound(hexID(7), endpoint(4, 99, "older").withProviderMessageID(message));
  EXPECT_EQ(store_->resolve(std::nullopt), endpoint(3, 100));
  EXPECT_EQ(store_->resolve(hexID(7)), endpoint(4, 99, "older"));
  store_->recordOutbound(hexID(8), endpoint(4, 101));
  EXPECT_EQ(store_->resolve(std::nullopt), endpoint(4, 101));
  // Just the two outbound events count; the calls to bindLatest add no route.
  EXPECT_EQ(store_->snapshot().returnRouteCount, 2);
}

// A coordinate is the provider, conversation ID and workspace. The label and the observation time
// are not part of it, so the second call with another label is a repeat and not a conflict.
TEST_P(ConversationRouteOperationsTest, RecordingAnEventAgainKeepsTheFirstRouteOrRefusesAnotherCoordinate) {
  now_ = 5000;
  store_->recordOutbound(hexID(1), endpoint(1, 10, "primera"));
  now_ = 6000;
  store_->recordOutbound(hexID(1), endpoint(1, 20, "segunda"));
  auto document = stored();
  ASSERT_EQ(document.returnRoutes.size(), 1u);
  // The repeat leaves the first label and the first assignment time, 5000, in place.
  EXPECT_EQ(document.returnRoutes.at(hexID(1)), (PersistedRoute{endpoint(1, 10, "primera"), 5000, false}));
  // The latest conversation is handled apart from the route and moves on, since 20 is later than
  // 10.
  EXPECT_EQ(document.latest, endpoint(1, 20, "segunda"));

  // Another conversation, provider or workspace: refused, and the latest conversation stays too.
  expectMalformedUnchanged([&] { store_->recordOutbound(hexID(1), endpoint(2, 30)); }, "conversation");
  expectMalformedUnchanged(
      [&] { store_->recordOutbound(hexID(1), endpoint(1, 30, "l", LocalConversationProvider::codex)); }, "provider");
  expectMalformedUnchanged(
      [&] { store_->recordOutbound(hexID(1), endpoint(1, 30, "l", LocalConversationProvider::claude, "/otro")); },
      "workspace");
}

TEST_P(ConversationRouteOperationsTest, InboundAssignmentFollowsTheAnsweredEventOrTheLatest) {
  store_->recordOutbound(hexID(1), endpoint(1, 10));
  store_->bindLatest(endpoint(2, 20));

  // A reply goes to the conversation that sent the answered event.
  EXPECT_EQ(store_->assignInbound(hexID(10), hexID(1)), endpoint(1, 10));
  // A reply to an event without a route goes nowhere, even with a latest conversation.
  EXPECT_EQ(store_->assignInbound(hexID(11), hexID(99)), std::nullopt);
  EXPECT_EQ(store_->resolve(hexID(11)), std::nullopt);
  // A message that answers nothing goes to the latest conversation.
  EXPECT_EQ(store_->assignInbound(hexID(12), std::nullopt), endpoint(2, 20));

  auto document = stored();
  // Three routes stand for hexID(1), hexID(10) and hexID(12). The reply that went nowhere left
  // none, not even an empty one.
  EXPECT_EQ(document.returnRoutes.size(), 3u);
  EXPECT_TRUE(document.returnRoutes.at(hexID(10)).pinned);
  EXPECT_TRUE(document.returnRoutes.at(hexID(12)).pinned);
  EXPECT_EQ(document.returnRoutes.at(hexID(12)).assignedAt, now_);

  // Released, the event keeps its conversation but is no longer pending, and is never pinned again.
  store_->releaseInbound(hexID(10));
  EXPECT_FALSE(stored().returnRoutes.at(hexID(10)).pinned);
  // The 31-character reply-to would be refused for a new event. Here the event already has a
  // route, which answers before the reply-to is looked at.
  EXPECT_EQ(store_->assignInbound(hexID(10), std::string(31, 'a')), endpoint(1, 10));  // reply-to not examined
  EXPECT_FALSE(stored().returnRoutes.at(hexID(10)).pinned);
  EXPECT_EQ(store_->pendingInboundEvents(endpoint(1)), std::vector<std::string>{});
}

// These events have no route yet, so the reply-to has to choose the conversation and is checked.
// The latest conversation is set to show that a malformed reply-to is refused and does not fall
// back to it.
TEST_P(ConversationRouteOperationsTest, AnInvalidReplyToIsRefusedOnlyWhenItDecides) {
  store_->bindLatest(endpoint(1));
  expectMalformedUnchanged([&] { store_->assignInbound(hexID(3), std::string(31, 'a')); }, "31 characters");
  expectMalformedUnchanged([&] { store_->assignInbound(hexID(3), std::string(32, 'A')); }, "upper case");
  expectMalformedUnchanged([&] { store_->resolve(std::string(32, 'A')); }, "resolve");
}

TEST_P(ConversationRouteOperationsTest, WithoutLatestAMessageThatAnswersNothingGetsNoRoute) {
  store_->recordOutbound(hexID(1), endpoint(1));
  // recordOutbound made it the latest; a fresh store over another state has none.
  auto fresh = GetParam() == RouteStoreKind::file
                   ? std::unique_ptr<ConversationRouteStoring>(
                         std::make_unique<FileConversationRouteStore>(temp_.path() / "other", 4096, 65536))
                   : std::unique_ptr<ConversationRouteStoring>(std::make_unique<MemoryConversationRouteStore>());
  // What store_ recorded belongs to its own folder or object. The fresh store has no latest
  // conversation to fall back on, and the failed assignment adds no route.
  EXPECT_EQ(fresh->assignInbound(hexID(2), std::nullopt), std::nullopt);
  EXPECT_EQ(fresh->snapshot().returnRouteCount, 0);
}

TEST_P(ConversationRouteOperationsTest, ReleasingAnUnknownEventWritesNothing) {
  store_->recordOutbound(hexID(1), endpoint(1));
  const auto before = stored();
  // Equal contents could hide a needless rewrite. Replacing the file by renaming a new one over it
  // would change the inode, so the inode is compared as well.
  struct stat first {};
  if (isFile()) {
    ASSERT_EQ(::stat((root() / "routes.json").c_str(), &first), 0);
  }
  store_->releaseInbound(hexID(2));
  EXPECT_EQ(stored(), before);
  if (isFile()) {
    struct stat second {};
    ASSERT_EQ(::stat((root() / "routes.json").c_str(), &second), 0);
    EXPECT_EQ(first.st_ino, second.st_ino);
  }
}

TEST_P(ConversationRouteOperationsTest, PendingEventsAreThePinnedRoutesOfOneCoordinateOldestFirst) {
  const auto mine = endpoint(1, 10, "mía");
  PersistedConversationRoutes document;
  // Another label and observation time, but the same coordinate, so this one is expected in the
  // answer.
  document.returnRoutes.insert_or_assign(hexID(5), PersistedRoute{endpoint(1, 99, "otra etiqueta"), 300, true});
  document.returnRoutes.insert_or_assign(hexID(4), PersistedRoute{mine, 300, true});
  document.returnRoutes.insert_or_assign(hexID(3), PersistedRoute{mine, 100, true});
  document.returnRoutes.insert_or_assign(hexID(2), PersistedRoute{mine, 50, false});  // released
  // This and the next two differ from the wanted coordinate in one part each: conversation,
  // provider, workspace. Their time of 10 would put them first if they were let in.
  document.returnRoutes.insert_or_assign(hexID(1), PersistedRoute{endpoint(2), 10, true});
  document.returnRoutes.insert_or_assign(
      hexID(6), PersistedRoute{endpoint(1, 10, "mía", LocalConversationProvider::codex), 10, true});
  document.returnRoutes.insert_or_assign(
      hexID(7), PersistedRoute{endpoint(1, 10, "mía", LocalConversationProvider::claude, "/otro"), 10, true});
  seed(document);
  // hexID(3) comes first with time 100; hexID(4) and hexID(5) share 300 and are ordered by ID. The
  // message ID on the endpoint asked for must not affect the match.
  EXPECT_EQ(store_->pendingInboundEvents(mine.withProviderMessageID(std::string("11111111-2222-4333-8444-555555555555"))),
            (std::vector<std::string>{hexID(3), hexID(4), hexID(5)}));
}

// A message's answer is kept with its route, so that a second answer can be told which one it has:
// the conversation's settled routes, newest first, are the messages it answered or let go and its own
// outbound events, each answered one naming its answer, also for a store object opened afterwards.
// Answering an event without a route writes nothing; one already released or answered takes the
// answer given last.
TEST_P(ConversationRouteOperationsTest, AnAnsweredEventNamesItsAnswerAmongTheConversationsSettledRoutes) {
  const auto mine = endpoint(1, 10);
  store_->bindLatest(mine);
  // The clock moves before each event so that no two share a time and newest first has just one
  // possible order.
  now_ += 1;
  store_->assignInbound(hexID(1), std::nullopt);  // answered
  now_ += 1;
  store_->assignInbound(hexID(2), std::nullopt);  // let go without an answer
  now_ += 1;
  store_->assignInbound(hexID(3), std::nullopt);  // still waiting
  now_ += 1;
  store_->recordOutbound(hexID(9), mine);  // the answer's own event
  now_ += 1;
  store_->recordOutbound(hexID(8), endpoint(2, 11));  // another conversation's
  store_->answerInbound(hexID(1), hexID(9));
  store_->releaseInbound(hexID(2));

  // By time the order is 9, 2, 1. hexID(3) is absent because it is still pinned, and hexID(8)
  // because it belongs to conversation 2.
  const std::vector<SettledRoute> expected = {{hexID(9), std::nullopt}, {hexID(2), std::nullopt}, {hexID(1), hexID(9)}};
  EXPECT_EQ(store_->settledRoutes(mine.withProviderMessageID(std::string("11111111-2222-4333-8444-555555555555"))),
            expected);
  EXPECT_EQ(store_->pendingInboundEvents(mine), std::vector<std::string>{hexID(3)});
  if (isFile()) {
    // A second store object reads the answers back from disk, so they cannot live only in the
    // first object's memory.
    EXPECT_EQ(FileConversationRouteStore(root(), 4096, 65536).settledRoutes(mine), expected);
  }

  const auto before = stored();
  store_->answerInbound(hexID(4), hexID(9));
  EXPECT_EQ(stored(), before);
  // hexID(2) was already released and takes the answer now. It stays at index 1, so answering does
  // not move it in the order, and hexID(7) serves as an answer without having a route of its own.
  store_->answerInbound(hexID(2), hexID(7));
  EXPECT_EQ(store_->settledRoutes(mine).at(1), (SettledRoute{hexID(2), hexID(7)}));
}

TEST_P(ConversationRouteOperationsTest, TrimmingKeeps4096UnpinnedRoutesDroppingTheOldestByTimeThenID) {
  // 4,096 unpinned routes, of which the two oldest share a time, and one older pinned route.
  auto document = documentWithRoutes(4096, 1000, [](std::size_t) { return false; });
  // Times run from 1000 upwards by index, so this one moves down from 1001 to tie with hexID(0),
  // and the ID has to decide between them.
  document.returnRoutes.at(hexID(1)).assignedAt = 1000;  // hexID(0) and hexID(1) both at 1000
  document.returnRoutes.insert_or_assign(hexID(9999), PersistedRoute{endpoint(3), 1, true});
  seed(document);

  // This makes 4097 unpinned routes, one too many. hexID(0) goes, and 4096 unpinned plus the
  // pinned one give the 4097 expected below. The pinned route has time 1, the oldest of all, and
  // still stays.
  store_->recordOutbound(hexID(5000), endpoint(1));
  auto after = stored();
  EXPECT_EQ(after.returnRoutes.size(), 4097u);
  EXPECT_FALSE(after.returnRoutes.contains(hexID(0)));
  EXPECT_TRUE(after.returnRoutes.contains(hexID(1)));
  EXPECT_TRUE(after.returnRoutes.contains(hexID(9999)));

  // Releasing an assignment trims as well.
  store_->assignInbound(hexID(6000), hexID(5000));
  // While pinned, hexID(6000) does not count towards the 4096. Its release makes 4097 unpinned
  // again, and the oldest left is hexID(1).
  store_->releaseInbound(hexID(6000));
  after = stored();
  EXPECT_FALSE(after.returnRoutes.contains(hexID(1)));
  EXPECT_TRUE(after.returnRoutes.contains(hexID(6000)));
  EXPECT_TRUE(after.returnRoutes.contains(hexID(9999)));
}

TEST_P(ConversationRouteOperationsTest, AFullStoreMakesRoomFromTheOldestUnpinnedRoute) {
  // 65,536 routes: all pinned but two released ones in the middle of the age order.
  auto document = documentWithRoutes(65536, now_ - 1000 * kDay, [](std::size_t index) {
    // Index is also age order, so of the two unpinned routes hexID(30000) is the older and has to
    // go first.
    return index != 40000 && index != 30000;
  });
  document.latest = endpoint(1);
  seed(document);
  // Two unpinned routes are far below 4096, so it is the total that forces one out: 65,536 are
  // stored and one more would exceed the limit. The pinned ones are about 1000 days old, yet an
  // unpinned route is given up before any of them.
  store_->recordOutbound(hexID(70000), endpoint(1));
  auto after = stored();
  EXPECT_EQ(after.returnRoutes.size(), 65536u);
  EXPECT_FALSE(after.returnRoutes.contains(hexID(30000)));
  EXPECT_TRUE(after.returnRoutes.contains(hexID(40000)));
  EXPECT_TRUE(after.returnRoutes.contains(hexID(0)));  // pinned routes stay, however old
}

TEST_P(ConversationRouteOperationsTest, AFullyPinnedStoreGivesWayOnlyForAssignmentsOlderThanThirtyDays) {
  // Every route pinned; the oldest was assigned exactly 30 days ago: nothing may go.
  auto document = documentWithRoutes(65536, now_ - 30 * kDay, [](std::size_t) { return true; });
  // Without a latest conversation the assignment below would simply return nothing and never reach
  // the question of room.
  document.latest = endpoint(1);
  seed(document);
  // hexID(0) is exactly 30 days old and the others up to 65,535 milliseconds younger. The age has
  // to exceed 30 days, so no route may be dropped and the change is refused.
  expectMalformedUnchanged([&] { store_->recordOutbound(hexID(70000), endpoint(1)); }, "record, 30 days");
  expectMalformedUnchanged([&] { store_->assignInbound(hexID(70000), std::nullopt); }, "assign, 30 days");

  // A millisecond later the oldest assignment has outlived every package: it alone gives way.
  now_ += 1;
  // hexID(0) is now 30 days and one millisecond old and makes room. hexID(1) is exactly 30 days
  // old and has to stay.
  EXPECT_EQ(store_->assignInbound(hexID(70000), std::nullopt), endpoint(1));
  auto after = stored();
  EXPECT_EQ(after.returnRoutes.size(), 65536u);
  EXPECT_FALSE(after.returnRoutes.contains(hexID(0)));
  EXPECT_TRUE(after.returnRoutes.contains(hexID(1)));
  EXPECT_TRUE(after.returnRoutes.at(hexID(70000)).pinned);
}

TEST_P(ConversationRouteOperationsTest, SmallLimitsApplyTheSameRules) {
  // One unpinned route retained, two routes in all. The new store takes over the fixture's folder,
  // where nothing has been written yet.
  store_ = makeStore(1, 2);
  now_ = 10;
  store_->recordOutbound(hexID(1), endpoint(1));
  now_ = 20;
  store_->recordOutbound(hexID(2), endpoint(1));  // one unpinned retained: hexID(1) goes
  EXPECT_EQ(stored().returnRoutes.size(), 1u);
  // hexID(2) and the pinned hexID(3) now fill both places.
  EXPECT_EQ(store_->assignInbound(hexID(3), std::nullopt), endpoint(1));
  EXPECT_EQ(store_->assignInbound(hexID(4), std::nullopt), endpoint(1));  // room: the unpinned hexID(2) goes
  auto after = stored();
  EXPECT_EQ(after.returnRoutes.size(), 2u);
  EXPECT_TRUE(after.returnRoutes.contains(hexID(3)));
  EXPECT_TRUE(after.returnRoutes.contains(hexID(4)));
  // The clock stands at 20, less than thirty days. In unsigned arithmetic, now minus thirty days
  // would wrap to a huge number and make both assignments look old; the refusal expected here
  // rules that out.
  expectMalformedUnchanged([&] { store_->assignInbound(hexID(5), std::nullopt); }, "both pinned");
}

TEST_P(ConversationRouteOperationsTest, AStopRequestedBeforehandChangesNothing) {
  std::stop_source source;
  source.request_stop();
  // A stop is reported by its own exception type, not as a malformed route error, so a caller can
  // tell the two apart.
  EXPECT_THROW(store_->bindLatest(endpoint(1), source.get_token()), DevavuzIdevadid::CancellationError);
  EXPECT_EQ(store_->snapshot().latest, std::nullopt);
}

// The name function makes results end in /File or /Memory instead of an index, so a failure shows
// at once which store it came from.
INSTANTIATE_TEST_SUITE_P(Stores, ConversationRouteOperationsTest, ::testing::Values(RouteStoreKind::file, RouteStoreKind::memory),
                         [](const auto& info) { return info.param == RouteStoreKind::file ? "File" : "Memory"; });

}  // namespace
}  // namespace ZozoridOziza
