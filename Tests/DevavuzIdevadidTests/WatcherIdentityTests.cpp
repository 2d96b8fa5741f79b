/*
 * Checks how a watcher decides whether a ledger record belongs to it. watcher() and recordFor()
 * build a matching pair, then the tests change one side and look at the mismatches, the error text
 * or the digest. The same eight fields, in one fixed order, feed both the mismatch list and the
 * binding digest, so that order is part of the contract.
 */
#include "DevavuzIdevadid/WatcherIdentity.hpp"

#include <gtest/gtest.h>

namespace DevavuzIdevadid {
namespace {

using Leg = WatcherIdentity::Leg;

const std::string key(64, 'a');

// Returns a fresh value on each call, so a test can alter its copy without touching the others.
WatcherIdentity watcher() {
  return WatcherIdentity({"session-1", "ai-1", "device-1"}, {"codex-dizevu-worker", "1"},
                         ImportedEventRecord{"event-1", key, "dizevu-1"});
}

// The values are matched to members by position. Most are strings, so swapping two members of
// CorrelationRecord would still compile and only show up as failing comparisons. The last three
// are the ones the comparison ignores.
CorrelationRecord recordFor(const WatcherIdentity& w) {
  return {w.invocationKey,  w.importedEventID, w.dizevuID,       w.session.dizevuSessionID, w.session.aiID,
          w.session.deviceID, w.engine.name,   w.engine.version, "uuid",                    "PRE_INVOKE",
          std::nullopt};
}

TEST(WatcherIdentityTest, TheSameSessionEngineAndEventIsBound) {
  const auto w = watcher();
  auto record = recordFor(w);
  record.state = "COMPLETED";  // state, message id and outcome are not compared
  record.stableMessageID = "other";
  record.outcomeDigest = std::string(64, 'f');
  EXPECT_TRUE(w.mismatches(record).empty());
  EXPECT_TRUE(w.isBound(record));
}

TEST(WatcherIdentityTest, EveryFieldIsComparedInItsFixedOrder) {
  struct Case {
    std::function<void(CorrelationRecord&)> change;
    Leg leg;
    const char* field;
  };
  // The rows stand in the order in which mismatches must be reported, and the second half of the
  // test relies on it.
  const Case cases[] = {
      {[](auto& r) { r.dizevuSessionID = "x"; }, Leg::dizevuSession, "dizevu_session_id"},
      {[](auto& r) { r.aiID = "x"; }, Leg::dizevuSession, "ai_id"},
      {[](auto& r) { r.deviceID = "x"; }, Leg::dizevuSession, "device_id"},
      {[](auto& r) { r.engineName = "x"; }, Leg::providerEngine, "engine_name"},
      {[](auto& r) { r.engineVersion = "x"; }, Leg::providerEngine, "engine_version"},
      {[](auto& r) { r.importedEventID = "x"; }, Leg::importedEvent, "imported_event_id"},
      {[](auto& r) { r.dizevuID = "x"; }, Leg::importedEvent, "dizevu_id"},
      {[](auto& r) { r.invocationKey = "x"; }, Leg::importedEvent, "invocation_key"},
  };
  const auto w = watcher();
  CorrelationRecord all = recordFor(w);
  std::vector<std::string> order;
  for (const Case& c : cases) {
    // Each row starts from a clean record and so yields exactly one mismatch, while all gathers
    // the changes of every row for the check of the order.
    CorrelationRecord record = recordFor(w);
    c.change(record);
    const auto found = w.mismatches(record);
    // Stops the test before found[0] is read from an empty list.
    ASSERT_EQ(found.size(), 1u) << c.field;
    EXPECT_EQ(found[0].leg, c.leg);
    EXPECT_EQ(found[0].field, c.field);
    EXPECT_EQ(found[0].found, "x");
    c.change(all);
    order.push_back(c.field);
  }
  const auto every = w.mismatches(all);
  ASSERT_EQ(every.size(), 8u);
  for (std::size_t i = 0; i < every.size(); ++i) EXPECT_EQ(every[i].field, order[i]);
}

TEST(WatcherIdentityTest, ReasonNamesEachMismatchInOrder) {
  const auto w = watcher();
  auto record = recordFor(w);
  record.deviceID = "device-2";
  record.engineVersion = "2";
  const auto found = w.mismatches(record);
  ASSERT_EQ(found.size(), 2u);
  const WatcherBindingError error(key, found);
  // Each mismatch reads as leg, field, the watcher's value, then the ledger's, and a semicolon and
  // a space join them. With no mismatches the text simply ends after the colon and space.
  EXPECT_EQ(error.reason(), "watcher is not bound to " + key +
                                ": dizevu session device_id: watcher has device-1, ledger has device-2; "
                                "provider engine engine_version: watcher has 1, ledger has 2");
  EXPECT_EQ(WatcherBindingError(key, {}).reason(), "watcher is not bound to " + key + ": ");
  EXPECT_STREQ(error.caseName(), "unbound");

  const WatcherIdentity::Mismatch engine{Leg::providerEngine, "engine_name", "codex-visible-conversation",
                                         "codex-dizevu-worker"};
  EXPECT_EQ(engine.description(),
            "provider engine engine_name: watcher has codex-visible-conversation, ledger has codex-dizevu-worker");
}

TEST(WatcherIdentityTest, TextsCompareExactly) {
  struct Case {
    const char* mine;
    const char* theirs;
    bool mismatch;
  };
  // An empty text is no wildcard: it matches only another empty one. The last row holds é as one
  // code point and as e with a combining accent. They look alike but differ in bytes, so they
  // count as a mismatch.
  const Case cases[] = {{"ABC", "abc", true}, {"", "x", true}, {"x", "", true}, {"", "", false},
                        {"\xC3\xA9", "e\xCC\x81", true}};
  for (const Case& c : cases) {
    auto w = watcher();
    w.session.aiID = c.mine;
    // Built from an unchanged watcher, so that aiID is the only field that can differ.
    auto record = recordFor(watcher());
    record.aiID = c.theirs;
    EXPECT_EQ(!w.mismatches(record).empty(), c.mismatch) << c.mine << " vs " << c.theirs;
  }
}

TEST(WatcherIdentityTest, BindingDigestHashesLengthPrefixedCanonicalFields) {
  const WatcherIdentity empty;
  // Every field appears even when empty, as its name followed by 0 and a colon.
  const std::string emptyText =
      "dev.corvane.watcher-binding.v1|dizevu_session_id=0:|ai_id=0:|device_id=0:|engine_name=0:|engine_version=0:"
      "|imported_event_id=0:|dizevu_id=0:|invocation_key=0:";
  EXPECT_EQ(empty.bindingDigest(), sha256Hex(std::string_view(emptyText)));
  EXPECT_EQ(empty.bindingDigest().size(), 64u);

  auto w = watcher();
  w.session.aiID = "\xC3\xA9";
  const auto fields = w.canonicalFields();
  ASSERT_EQ(fields.size(), 8u);
  EXPECT_EQ(fields[1], (std::pair<std::string, std::string>{"ai_id", "\xC3\xA9"}));
  EXPECT_EQ(fields[7].first, "invocation_key");
  // Each field is written as a bar, the name, an equals sign, the length, a colon and the value.
  // The length counts bytes, so é gives 2, and the 64 at the end is the size of key.
  const std::string text = "dev.corvane.watcher-binding.v1|dizevu_session_id=9:session-1|ai_id=2:\xC3\xA9"
                           "|device_id=8:device-1|engine_name=19:codex-dizevu-worker|engine_version=1:1"
                           "|imported_event_id=7:event-1|dizevu_id=8:dizevu-1|invocation_key=64:" + key;
  EXPECT_EQ(w.bindingDigest(), sha256Hex(std::string_view(text)));

  // The length prefix keeps separators inside values from shifting fields.
  WatcherIdentity a, b;
  // This value is 14 bytes long, so it is written as ai_id=14: and its text, while the other gives
  // ai_id=1:x. The length says where the value ends, and the imitation field inside it cannot pass
  // for a real one.
  a.session.aiID = "x|device_id=0:";
  b.session.aiID = "x";
  EXPECT_NE(a.bindingDigest(), b.bindingDigest());
}

// text and legFromText undo each other for each leg. The reverse lookup is exact: an enumerator's
// spelling, a capital letter or an empty text finds nothing.
TEST(WatcherIdentityTest, LegTextsConvertBothWays) {
  const std::pair<Leg, const char*> legs[] = {{Leg::dizevuSession, "dizevu session"},
                                              {Leg::providerEngine, "provider engine"},
                                              {Leg::importedEvent, "imported event"}};
  for (const auto& [leg, name] : legs) {
    EXPECT_EQ(text(leg), name);
    EXPECT_EQ(legFromText(name), leg);
  }
  for (const char* bad : {"providerEngine", "Provider engine", ""}) EXPECT_FALSE(legFromText(bad)) << bad;
  // A leg added to allLegs fails here, a reminder to extend the table above.
  EXPECT_EQ(std::size(allLegs), 3u);
}

}  // namespace
}  // namespace DevavuzIdevadid
