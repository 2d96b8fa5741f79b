/*
 * Writes semantic messages as JSON, reads them back, and checks that a message is refused when its
 * members, its header or the roster rows behind it do not fit. A test usually starts from draft(),
 * turns it into text with written(), edits the parsed object if it needs an odd member, and wraps
 * the text with envelopeFor(). decode() then reads it as bruno-desk, and raisedBy() turns an
 * exception into a value that can be compared. JSON and header agree because both are built from
 * the same eventID and createdAt, so a change to either constant must reach both sides.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "CorvaneRaveded/ContractV1.hpp"
#include "CorvaneRaveded/DeviceCredential.hpp"
#include "CorvaneRaveded/RavededWireDirectory.hpp"
#include "CorvaneRaveded/StrictJSON.hpp"
#include "CorvaneRaveded/WireOpenContext.hpp"
#include "CorvaneRaveded/WireSemanticMessage.hpp"
#include "TestSupport/WireFixtures.hpp"

// The message reader against opened envelopes built by hand from the standard fixture roster
// (epoch 3): ana-laptop's "ana-claude" writes to bruno-desk's two AIs, and bruno-desk reads.

using namespace CorvaneRaveded;
using CorvaneTestSupport::fixtureAIID;
using CorvaneTestSupport::WireFixtures;

namespace {

// The fixtures are built on the first call and then shared by the tests as a const object. A test
// that needs a different roster or header therefore alters its own copy inside an envelope.
const WireFixtures& fixtures() {
  static const WireFixtures standard = WireFixtures::standard();
  return standard;
}

using CorvaneTestSupport::anaClaude;
using CorvaneTestSupport::anaCodex;
using CorvaneTestSupport::brunoClaude;
using CorvaneTestSupport::brunoCodex;
// Sixteen bytes, the size the writer also draws for itself. eventHex below is computed from this
// constant, so it must stay defined after it: 16 bytes of 0x5e become "5e" sixteen times, 32
// characters.
const Bytes eventID(16, 0x5e);
const std::string eventHex = Hex::encode(eventID);
constexpr std::uint64_t createdAt = 1'800'000'000;

// A draft that the writer accepts and bruno-desk can read. Epoch and hash come from one roster
// snapshot, so they cannot disagree with each other. The recipient order, Codex before Claude,
// matters because the writer keeps it and two tests compare it.
WireSemanticDraft draft() {
  const WireRoster::Snapshot roster = fixtures().verifiedRoster(3);
  WireSemanticDraft draft;
  draft.dizevuID = fixtures().dizevuID();
  draft.rosterEpoch = roster.epoch;
  draft.rosterHash = roster.rosterHash;
  draft.senderAIID = anaClaude;
  draft.recipientAIIDs = {brunoCodex, brunoClaude};
  draft.body = "hello, bruno";
  return draft;
}

// The envelope the directory would hand over for `json`, with the header the writer's values give.
WireOpenedEnvelope envelopeFor(const std::string& json) {
  // The header is filled from the fixtures and constants, not from `json`. A test that edits the
  // JSON therefore leaves the header at its good values, and one that needs both sides to change
  // must also alter the returned envelope.
  const auto& sender = fixtures().device("ana-laptop");
  const auto& local = fixtures().device("bruno-desk");
  WireOpenedEnvelope envelope;
  envelope.roster = fixtures().verifiedRoster(3);
  // The newest roster starts out equal to the roster of the message's epoch, so a sender in one is
  // in the other until a test takes it out.
  envelope.newestRoster = envelope.roster;
  // A reference, so the assignments below land in the envelope itself. The lifetime must equal the
  // writer's, 259'200 seconds or three days, or good messages would fail the expires_at
  // comparison.
  WireCrypto::OpenResult& package = envelope.package;
  package.semanticJSON = bytesOf(json);
  package.dizevuID = fixtures().dizevuID();
  package.eventID = eventID;
  package.senderDeviceID = sender.deviceID;
  package.senderSignKeyID = sender.keys().signKeyID;
  package.recipientDeviceID = local.deviceID;
  package.recipientEncKeyID = local.keys().encKeyID;
  package.rosterEpoch = 3;
  package.rosterHash = envelope.roster.rosterHash;
  package.notBefore = createdAt;
  package.notAfter = createdAt + 259'200;
  return envelope;
}

// Passes the fixed eventID. Left to itself the writer would draw a random one, and the text would
// no longer match the header that envelopeFor() builds.
std::string written(const WireSemanticDraft& value) {
  return stringOf(WireSemanticMessage::write(value, static_cast<std::int64_t>(createdAt), eventID).json);
}

// Parses the written text back into members a test can replace or erase. The default argument is
// evaluated at each call, so edits made by one test case never reach the next.
JSONValue::Object writtenObject(const WireSemanticDraft& value = draft()) { return StrictJSON::parseObject(written(value)); }

std::string objectText(const JSONValue::Object& object) { return StrictJSON::write(JSONValue::object(object)); }

const Bytes& localDevice() { return fixtures().device("bruno-desk").deviceID; }

// Reads as bruno-desk, the same device that envelopeFor() names as the package's recipient.
WireSemanticMessage decode(const WireOpenedEnvelope& envelope) {
  return WireSemanticMessage::decode(envelope, localDevice());
}

// The error a decode raised, as its type's case name and text.
struct Raised {
  // Holds "none", with an empty text, when the decode succeeded.
  std::string type;
  std::string what;
  bool operator==(const Raised&) const = default;
};

// Lets GoogleTest print both sides of a failed comparison as readable text.
std::ostream& operator<<(std::ostream& out, const Raised& raised) { return out << raised.type << " " << raised.what; }

// Runs a decode for its error and drops the message. An exception of a type not listed here passes
// through and fails the calling test, so a new error type needs its own handler.
Raised raisedBy(const WireOpenedEnvelope& envelope) {
  try {
    decode(envelope);
  } catch (const RavededError& error) {
    return {"RavededError", error.what()};
  } catch (const StrictJSONError& error) {
    return {"StrictJSONError", error.what()};
  } catch (const WireOpenValidationError& error) {
    return {"WireOpenValidationError", error.what()};
  } catch (const WireDirectoryError& error) {
    return {"WireDirectoryError", error.what()};
  }
  return {"none", ""};
}

// Appends the index to the stem, so the ids are made from different names: a count of 65 uses id0
// to id64. A refusal of the list is then about its length and not about a repeated id.
JSONValue idList(int count, const std::string& stem = "id") {
  JSONValue::Array array;
  for (int index = 0; index < count; ++index) array.push_back(JSONValue::string(fixtureAIID(stem + std::to_string(index))));
  return JSONValue::array(std::move(array));
}

// Repeats a whole UTF-8 sequence, which std::string's fill constructor cannot do because it
// repeats a single char.
std::string repeated(const std::string& unit, std::size_t count) {
  std::string result;
  result.reserve(unit.size() * count);
  for (std::size_t index = 0; index < count; ++index) result += unit;
  return result;
}

}  // namespace

TEST(WireSemanticMessageTest, WriterGivesCompactSortedJSONThatHeaderValuesMatch) {
  const WrittenWireSemanticMessage message = WireSemanticMessage::write(draft(), createdAt, eventID);
  const std::string hash = Hex::encode(fixtures().verifiedRoster(3).rosterHash);
  // Pins the exact text. The member names are in alphabetical order without spaces, members the
  // draft leaves unset are absent, and a message that replies to nothing uses its own event id as
  // thread_id. The expiry is 1'800'000'000 + 259'200 = 1'800'259'200.
  EXPECT_EQ(stringOf(message.json),
            "{\"audience\":\"EXPLICIT\",\"body\":\"hello, bruno\",\"created_at\":1800000000,\"dizevu_id\":\"" +
                fixtures().dizevuIDHex() + "\",\"event_id\":\"" + eventHex +
                "\",\"expires_at\":1800259200,\"kind\":\"MESSAGE\",\"recipient_ai_ids\":[\"" + brunoCodex + "\",\"" +
                brunoClaude + "\"],\"roster_epoch\":3,\"roster_hash\":\"" + hash + "\",\"schema\":2,\"sender_ai_id\":\"" +
                anaClaude + "\",\"thread_id\":\"" + eventHex + "\",\"wake\":\"TARGETED\"}");
  // The writer also returns the values that belong in the header, so a sender can use them without
  // parsing the JSON again.
  EXPECT_EQ(message.eventID, eventID);
  EXPECT_EQ(message.notBefore, createdAt);
  EXPECT_EQ(message.notAfter, createdAt + 259'200);

  // A drawn event id, and a clock before 1970 counting as 0.
  const auto drawn = WireSemanticMessage::write(draft(), -5);
  EXPECT_EQ(drawn.eventID.size(), 16u);
  // Two writes of equal drafts at the same clock differ in their drawn ids.
  EXPECT_NE(drawn.eventID, WireSemanticMessage::write(draft(), -5).eventID);
  EXPECT_EQ(drawn.notBefore, 0u);
  EXPECT_EQ(drawn.notAfter, 259'200u);
}

TEST(WireSemanticMessageTest, WrittenMessagesDecodeBack) {
  const WireSemanticMessage message = decode(envelopeFor(written(draft())));
  // Compares the whole message. The braces fill its fields by position, so a field added or moved
  // in WireSemanticMessage has to be mirrored here.
  EXPECT_EQ(message, (WireSemanticMessage{eventHex, fixtures().dizevuIDHex(), anaClaude, {brunoCodex, brunoClaude},
                                          "hello, bruno", std::nullopt, {}, createdAt}));

  WireSemanticDraft reply = draft();
  // The draft has no field for kind or thread. Setting a reply target is what makes the writer
  // choose REPLY and use the target's id as thread_id, as checked below.
  reply.replyToEventID = fixtureAIID("earlier event");
  reply.fileTransferIDs = {fixtureAIID("file 1"), fixtureAIID("file 2")};
  const JSONValue::Object object = writtenObject(reply);
  EXPECT_EQ(*object.at("kind").stringValue(), "REPLY");
  EXPECT_EQ(*object.at("thread_id").stringValue(), *reply.replyToEventID);
  const WireSemanticMessage decoded = decode(envelopeFor(objectText(object)));
  EXPECT_EQ(decoded.replyToEventID, reply.replyToEventID);
  EXPECT_EQ(decoded.fileTransferIDs, reply.fileTransferIDs);

  // Values nothing writes are still read.
  JSONValue::Object other = writtenObject();
  other["audience"] = JSONValue::string("DIZEVU_SNAPSHOT");
  other["wake"] = JSONValue::string("DISCOVER_ONLY");
  other["kind"] = JSONValue::string("INFORMATION");
  // Each unit is one scalar of two bytes, so this subject is 256 scalars but 512 bytes. It is
  // accepted, while 257 scalars are refused in the table of bad members further down.
  other["subject"] = JSONValue::string(repeated("\xC3\xA9", 256));
  // An empty array is accepted and reads the same as a missing member: no file transfers.
  other["file_transfer_ids"] = JSONValue::array({});
  const WireSemanticMessage information = decode(envelopeFor(objectText(other)));
  EXPECT_TRUE(information.fileTransferIDs.empty());
  EXPECT_EQ(information.body, "hello, bruno");
}

TEST(WireSemanticMessageTest, BodyLimitCountsScalarsNotBytes) {
  JSONValue::Object object = writtenObject();
  // 196'604 scalars of four bytes make 786'416 bytes and still pass. The ASCII body below is far
  // smaller at 196'605 bytes, yet it is refused because it is one scalar longer.
  object["body"] = JSONValue::string(repeated("\xF0\x9F\x98\x80", 196'604));  // four bytes a scalar
  EXPECT_EQ(decode(envelopeFor(objectText(object))).body.size(), 4u * 196'604u);
  object["body"] = JSONValue::string(std::string(196'605, 'a'));
  EXPECT_EQ(raisedBy(envelopeFor(objectText(object))), (Raised{"RavededError", "malformedResponse: semantic envelope"}));
}

TEST(WireSemanticMessageTest, MembersBreakingTheirRulesAreRefusedByName) {
  struct Case {
    const char* name;
    std::function<void(JSONValue::Object&)> change;
    Raised expected;
  };
  // The error shared by the members a message must have. The optional ones (reply id, subject,
  // file transfers) have texts of their own, and unknown or missing members are reported by the
  // JSON layer.
  const Raised envelope{"RavededError", "malformedResponse: semantic envelope"};
  // Builds an edit that replaces one member. The returned lambda captures by value because it runs
  // later, from the table, when the parameters of this call are gone; `member` points to a string
  // literal, which outlives both.
  const auto set = [](const char* member, JSONValue value) {
    return [member, value](JSONValue::Object& object) { object[member] = value; };
  };
  // Several edits also make the JSON differ from the header, such as epoch 0 against the header's
  // 3. They still raise the envelope error and not rosterMismatch, so a member's own form is
  // checked before it is compared with the header. An epoch of 3.0 is refused although its value
  // is right, because integers and other numbers are kept apart.
  const std::vector<Case> cases = {
      {"schema 1", set("schema", JSONValue::integer(1)), envelope},
      {"schema as text", set("schema", JSONValue::string("2")), envelope},
      {"upper-case event id", set("event_id", JSONValue::string(std::string(32, 'E'))), envelope},
      {"short dizevu id", set("dizevu_id", JSONValue::string(std::string(30, 'a'))), envelope},
      {"epoch 0", set("roster_epoch", JSONValue::integer(0)), envelope},
      {"epoch as number", set("roster_epoch", JSONValue::number(3.0)), envelope},
      {"roster hash of 16 bytes", set("roster_hash", JSONValue::string(std::string(32, 'a'))), envelope},
      {"no recipients", set("recipient_ai_ids", JSONValue::array({})), envelope},
      {"65 recipients", set("recipient_ai_ids", idList(65)), envelope},
      {"repeated recipient",
       set("recipient_ai_ids", JSONValue::array({JSONValue::string(brunoCodex), JSONValue::string(brunoCodex)})),
       envelope},
      {"recipient not text", set("recipient_ai_ids", JSONValue::array({JSONValue::integer(1)})), envelope},
      {"audience", set("audience", JSONValue::string("EVERYONE")), envelope},
      {"wake", set("wake", JSONValue::string("targeted")), envelope},
      {"thread id", set("thread_id", JSONValue::string("x")), envelope},
      {"negative created_at", set("created_at", JSONValue::integer(-1)), envelope},
      {"expires_at as text", set("expires_at", JSONValue::string("1")), envelope},
      {"kind", set("kind", JSONValue::string("NOTE")), envelope},
      {"body not text", set("body", JSONValue::integer(1)), envelope},
      {"reply id", set("reply_to_event_id", JSONValue::string(std::string(31, 'a'))),
       {"RavededError", "malformedResponse: semantic reply id"}},
      {"subject of 257 scalars", set("subject", JSONValue::string(std::string(257, 's'))),
       {"RavededError", "malformedResponse: semantic subject"}},
      {"subject not text", set("subject", JSONValue::null()), {"RavededError", "malformedResponse: semantic subject"}},
      {"33 file transfers", set("file_transfer_ids", idList(33, "file")),
       {"RavededError", "malformedResponse: semantic file routes"}},
      {"repeated file transfer",
       set("file_transfer_ids", JSONValue::array({JSONValue::string(brunoCodex), JSONValue::string(brunoCodex)})),
       {"RavededError", "malformedResponse: semantic file routes"}},
      {"unknown member", set("priority", JSONValue::integer(1)), {"StrictJSONError", "unexpectedMember: priority"}},
      {"missing wake", [](JSONValue::Object& object) { object.erase("wake"); },
       {"StrictJSONError", "missingMember: wake"}},
      // The first failing member in reading order decides, whatever the key order of the text.
      {"body and schema both bad",
       [](JSONValue::Object& object) {
         // Both the body and the reply id are bad here. The envelope error is expected instead of
         // "semantic reply id", which pins the body check as the earlier one.
         object["body"] = JSONValue::integer(1);
         object["reply_to_event_id"] = JSONValue::string("x");
       },
       envelope},
  };
  for (const Case& test : cases) {
    // A fresh object for each case, so one edit cannot hide the next.
    JSONValue::Object object = writtenObject();
    test.change(object);
    EXPECT_EQ(raisedBy(envelopeFor(objectText(object))), test.expected) << test.name;
  }
  EXPECT_EQ(raisedBy(envelopeFor("[]")), (Raised{"StrictJSONError", "malformed: expected a JSON object"}));
  // Cut-off text: just the error type is compared, leaving the parser's wording free to change.
  EXPECT_EQ(raisedBy(envelopeFor("{\"schema\":2,")).type, "StrictJSONError");
  // An array of 32 file transfer ids is the most allowed.
  JSONValue::Object most = writtenObject();
  // One id fewer than the refused list of 33, so the two cases fix the limit from both sides.
  most["file_transfer_ids"] = idList(32, "file");
  EXPECT_EQ(decode(envelopeFor(objectText(most))).fileTransferIDs.size(), 32u);
}

TEST(WireSemanticMessageTest, MessageMustAgreeWithTheAuthenticatedHeaderAndRoster) {
  // The JSON stays good throughout the table. What changes is the header or the roster, and
  // flipping one bit with ^= 1 is certain to give a different byte.
  const std::string json = written(draft());
  const std::vector<std::pair<const char*, std::function<void(WireOpenedEnvelope&)>>> cases = {
      {"event id", [](WireOpenedEnvelope& e) { e.package.eventID[0] ^= 1; }},
      {"dizevu id", [](WireOpenedEnvelope& e) { e.package.dizevuID[0] ^= 1; }},
      {"roster epoch", [](WireOpenedEnvelope& e) { e.package.rosterEpoch = 2; }},
      {"roster hash", [](WireOpenedEnvelope& e) { e.package.rosterHash[0] ^= 1; }},
      {"created_at one second off", [](WireOpenedEnvelope& e) { e.package.notBefore += 1; }},
      {"expires_at", [](WireOpenedEnvelope& e) { e.package.notAfter -= 1; }},
      {"roster of another epoch", [](WireOpenedEnvelope& e) { e.roster = fixtures().verifiedRoster(2); }},
      {"roster with another hash", [](WireOpenedEnvelope& e) { e.roster.rosterHash[5] ^= 1; }},
  };
  for (const auto& [name, change] : cases) {
    // Rebuilt for each case, so that a single alteration is present at a time.
    WireOpenedEnvelope envelope = envelopeFor(json);
    change(envelope);
    EXPECT_EQ(raisedBy(envelope), (Raised{"WireOpenValidationError", "rosterMismatch"})) << name;
  }

  // expires_at equal to created_at, even when the header says the same.
  JSONValue::Object object = writtenObject();
  object["expires_at"] = JSONValue::integer(static_cast<std::int64_t>(createdAt));
  WireOpenedEnvelope envelope = envelopeFor(objectText(object));
  // Without this line the header would still say three days, and the refusal would come from that
  // difference and not from the empty lifetime.
  envelope.package.notAfter = createdAt;
  EXPECT_EQ(raisedBy(envelope), (Raised{"WireOpenValidationError", "rosterMismatch"}));
}

TEST(WireSemanticMessageTest, SenderLocalDeviceAndRecipientsMustBeRosterMembers) {
  // The text names the reading device in each of these cases, even when the sender's row is the
  // one that fails.
  const Raised mismatch{"WireDirectoryError", "memberKeyMismatch: " + Hex::encode(localDevice())};
  // Sends the changed draft through the writer, so the JSON is well formed and agrees with the
  // header. What is left to fail is the lookup in the roster.
  const auto withDraft = [](const std::function<void(WireSemanticDraft&)>& change) {
    WireSemanticDraft value = draft();
    change(value);
    return envelopeFor(written(value));
  };
  // Sender AI on another device than the package's sender.
  EXPECT_EQ(raisedBy(withDraft([](WireSemanticDraft& d) { d.senderAIID = anaCodex; })), mismatch);
  // Addressed only to AIs whose rows belong to other devices.
  EXPECT_EQ(raisedBy(withDraft([](WireSemanticDraft& d) { d.recipientAIIDs = {anaCodex}; })), mismatch);
  // One recipient that no roster row carries.
  EXPECT_EQ(raisedBy(withDraft([](WireSemanticDraft& d) { d.recipientAIIDs.push_back(fixtureAIID("stranger")); })),
            mismatch);

  // The sender's signing key must be the one its row names.
  WireOpenedEnvelope otherKey = envelopeFor(written(draft()));
  // A real key from the fixtures, but of another device, while senderDeviceID still says
  // ana-laptop. Having some roster member's key is not enough.
  otherKey.package.senderSignKeyID = fixtures().device("ana-desk").keys().signKeyID;
  EXPECT_EQ(raisedBy(otherKey), mismatch);
  // This device's encryption key must be the one its row names.
  WireOpenedEnvelope oldKey = envelopeFor(written(draft()));
  // Takes the key from the oldest entry of the same device's history, so the device matches and
  // the key alone decides.
  oldKey.package.recipientEncKeyID = fixtures().device("bruno-desk").history.front().keys.encKeyID;
  EXPECT_EQ(raisedBy(oldKey), mismatch);

  // A sender AI that the newest roster no longer carries cannot speak through an older epoch.
  WireOpenedEnvelope removed = envelopeFor(written(draft()));
  // Takes the sender out of the newest roster alone. envelope.roster still lists it, so the
  // refusal can come from nothing but the check against the newest one.
  removed.newestRoster.members.erase(
      std::remove_if(removed.newestRoster.members.begin(), removed.newestRoster.members.end(),
                     [](const WireRoster::Member& row) { return row.agentID == anaClaude; }),
      removed.newestRoster.members.end());
  EXPECT_EQ(raisedBy(removed), mismatch);
  // An envelope assembled without its newest roster is refused rather than trusted.
  WireOpenedEnvelope bare = envelopeFor(written(draft()));
  // A default snapshot has no members, so the sender cannot be found in it.
  bare.newestRoster = {};
  EXPECT_EQ(raisedBy(bare), mismatch);
}

TEST(WireSemanticMessageTest, KindAndThreadFieldsMustFit) {
  const std::string replyTo = fixtureAIID("earlier event");
  struct Case {
    const char* name;
    const char* kind;
    std::optional<std::string> reply;
    std::string thread;
    bool accepted;
  };
  // A reply id must be present exactly when the kind is REPLY. The thread must then be the
  // replied-to id, and otherwise the message's own event id. For example, REPLY with target
  // replyTo but thread eventHex is refused, although each member is well formed by itself.
  const std::vector<Case> cases = {
      {"message in its own thread", "MESSAGE", std::nullopt, eventHex, true},
      {"information in its own thread", "INFORMATION", std::nullopt, eventHex, true},
      {"reply in the replied-to thread", "REPLY", replyTo, replyTo, true},
      {"reply without a target", "REPLY", std::nullopt, eventHex, false},
      {"message with a target", "MESSAGE", replyTo, replyTo, false},
      {"information in another thread", "INFORMATION", std::nullopt, replyTo, false},
      {"reply in its own thread", "REPLY", replyTo, eventHex, false},
  };
  for (const Case& test : cases) {
    JSONValue::Object object = writtenObject();
    object["kind"] = JSONValue::string(test.kind);
    object["thread_id"] = JSONValue::string(test.thread);
    // The member is left out, not set to null, when a case has no target.
    if (test.reply) object["reply_to_event_id"] = JSONValue::string(*test.reply);
    const Raised raised = raisedBy(envelopeFor(objectText(object)));
    if (test.accepted) {
      EXPECT_EQ(raised.type, "none") << test.name;
    } else {
      EXPECT_EQ(raised, (Raised{"RavededError", "malformedResponse: semantic thread binding"})) << test.name;
    }
  }
}

TEST(WireSemanticMessageTest, WriterRefusesWhatEveryReaderWouldRefuse) {
  // The first element is the argument name expected in the error text. It occurs twice for
  // recipients and for the body, which is why this is a vector of pairs and not a map.
  const std::vector<std::pair<std::string, std::function<void(WireSemanticDraft&)>>> cases = {
      {"dizevu_id", [](WireSemanticDraft& d) { d.dizevuID.pop_back(); }},
      {"roster_epoch", [](WireSemanticDraft& d) { d.rosterEpoch = 0; }},
      {"roster_hash", [](WireSemanticDraft& d) { d.rosterHash.clear(); }},
      {"sender_ai_id", [](WireSemanticDraft& d) { d.senderAIID = "Ana"; }},
      {"recipient_ai_ids", [](WireSemanticDraft& d) { d.recipientAIIDs.clear(); }},
      {"recipient_ai_ids", [](WireSemanticDraft& d) { d.recipientAIIDs.push_back(d.recipientAIIDs.front()); }},
      {"body", [](WireSemanticDraft& d) { d.body = std::string(196'605, 'b'); }},
      {"body", [](WireSemanticDraft& d) { d.body = "\xFF"; }},
      {"reply_to_event_id", [](WireSemanticDraft& d) { d.replyToEventID = std::string(32, 'G'); }},
      {"file_transfer_ids", [](WireSemanticDraft& d) {
         // 33 ids, one more than the reader accepts.
         for (int index = 0; index < 33; ++index) d.fileTransferIDs.push_back(fixtureAIID("f" + std::to_string(index)));
       }},
  };
  for (const auto& [argument, change] : cases) {
    WireSemanticDraft value = draft();
    change(value);
    try {
      WireSemanticMessage::write(value, createdAt);
      // Reached when the write did not throw. ADD_FAILURE is not fatal, so the remaining cases
      // still run.
      ADD_FAILURE() << argument << " was written";
    } catch (const RavededError& error) {
      EXPECT_EQ(std::string(error.what()), "invalidRequest: " + argument);
    }
  }
}
