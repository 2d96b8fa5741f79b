/*
 * Checks the parsing of invitation links and of the JSON records that go with them: the created
 * invitation, its preview, the acceptance challenge and the acceptance status. Small builder
 * functions paste chosen values into JSON text, so a test can spoil one member and leave the rest
 * valid. Refusals go through malformedText, which reduces an InvitationError to its text and lets
 * other exceptions escape. That separates values that break a record's rules from JSON whose
 * structure is wrong, which raises StrictJSONError.
 */
#include <gtest/gtest.h>

#include <functional>

#include "CorvaneRaveded/Invitation.hpp"
#include "CorvaneRaveded/StrictJSON.hpp"

using namespace CorvaneRaveded;

namespace {

const std::string invitationToken = "AbCdEfGhIjKlMnOpQrStUvWxYz0123456789_-";  // 38 characters
const std::string invitationID = std::string(32, '0');
// 64 hex characters, which decode to 32 bytes of 0xaa.
const std::string hash = std::string(64, 'a');

// An empty result means that the call threw nothing, so comparing with nullopt asserts success. An
// InvitationError of another case fails the expectation but still returns its text.
std::optional<std::string> malformedText(const std::function<void()>& call) {
  try {
    call();
  } catch (const InvitationError& error) {
    EXPECT_EQ(error.errorCase(), InvitationError::Case::malformed);
    return error.text();
  }
  return std::nullopt;
}

// A token has 32 to 256 characters, with both ends allowed. The cases with a bad character are all
// 40 bytes long, for example 38 + 2 for the accented letter and 37 + 3 for the full-width digit,
// so length cannot be the reason for their refusal. The trailing newline guards against a pattern
// match that ignores a final line break.
TEST(InvitationLinkTest, TokenRule) {
  const std::vector<std::pair<std::string, bool>> tokens{
      {std::string(31, 'a'), false},
      {std::string(32, 'a'), true},
      {std::string(256, 'a'), true},
      {std::string(257, 'a'), false},
      {std::string(39, 'a') + ".", false},
      {std::string(39, 'a') + "+", false},
      {std::string(39, 'a') + "/", false},
      {std::string(39, 'a') + "=", false},
      {std::string(39, 'a') + " ", false},
      {std::string(38, 'a') + "\xC3\xA9", false},      // accented letter
      {std::string(37, 'a') + "\xEF\xBC\x91", false},  // full-width digit
      {std::string(39, 'a') + "\n", false},
      {invitationToken, true},
  };
  for (const auto& [candidate, valid] : tokens) {
    SCOPED_TRACE(candidate);
    EXPECT_EQ(malformedText([&] { InvitationLink::fromToken(candidate); }),
              valid ? std::nullopt : std::optional<std::string>("invitation token"));
  }
}

// Scheme and host are matched without regard to case, while the token keeps its own. User, port,
// query and fragment are ignored, but a further path segment is not. The link's shape is judged
// before its token, so a short token behind a good prefix gets the token error. The "%2B" case is
// refused as a token too: neither a percent sign nor a plus is allowed in one.
TEST(InvitationLinkTest, ParsesDeepLinks) {
  struct Case {
    std::string url;
    std::optional<std::string> refusal;  // absent: parses to `token`
  };
  const std::vector<Case> cases{
      {"corvane://invite/" + invitationToken, std::nullopt},
      {"CORVANE://INVITE/" + invitationToken, std::nullopt},
      {"corvane://invite/" + invitationToken + "?from=mail#top", std::nullopt},
      {"corvane://user@invite:99/" + invitationToken, std::nullopt},
      {"corvane://join/" + invitationToken, "invitation deep link"},
      {"https://invite/" + invitationToken, "invitation deep link"},
      {"corvane://invite", "invitation deep link"},
      {"corvane://invite/", "invitation deep link"},
      {"corvane://invite/" + invitationToken + "/more", "invitation deep link"},
      {"corvane:invite/" + invitationToken, "invitation deep link"},
      {"corvane://invite/abcde", "invitation token"},
      {"corvane://invite/" + std::string(39, 'a') + "%2B", "invitation token"},
      {"", "invitation deep link"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    // Declared outside the lambda so that the parsed link is still there after malformedText
    // returns.
    std::optional<InvitationLink> link;
    EXPECT_EQ(malformedText([&] { link = InvitationLink::fromURL(c.url); }), c.refusal);
    if (!c.refusal) {
      EXPECT_EQ(link->token, invitationToken);
    }
  }
  const auto link = InvitationLink::fromToken(invitationToken);
  // url() writes the plain lower-case form, and parsing that form again must give an equal link.
  EXPECT_EQ(link.url(), "corvane://invite/" + invitationToken);
  EXPECT_EQ(InvitationLink::fromURL(link.url()), link);
}

std::string created(const std::string& deepLink, const std::string& tokenMember = invitationToken,
                    const std::string& invitationID = "\"" + invitationID + "\"", const std::string& expires = "5",
                    const std::string& version = "1") {
  return "{\"contract_version\":" + version + ",\"deep_link\":\"" + deepLink + "\",\"expires_at\":" + expires +
         ",\"invitation_id\":" + invitationID + ",\"token\":\"" + tokenMember + "\"}";
}

TEST(InvitationRecordsTest, CreatedInvitation) {
  const auto decoded = InvitationCreated::decode(viewOf(created("corvane://invite/" + invitationToken)));
  EXPECT_EQ(decoded, (InvitationCreated{invitationID, invitationToken, "corvane://invite/" + invitationToken, 5}));

  // The expected text shows which rule was hit. Bad members and a link that is no URL count as a
  // bad record, whereas a link with the wrong host or a short token keeps the link parser's own
  // text. Version 1.0 is refused although it equals 1 as a number. The forty z's form a valid
  // token, so only the disagreement with the link is left to report.
  const std::vector<std::pair<std::string, std::string>> refusals{
      {created("corvane://invite/" + invitationToken, invitationToken, "\"" + std::string(32, 'A') + "\""), "created invitation"},
      {created("corvane://invite/" + invitationToken, invitationToken, "\"" + invitationID + "\"", "-1"), "created invitation"},
      {created("corvane://invite/" + invitationToken, invitationToken, "\"" + invitationID + "\"", "5", "1.0"), "created invitation"},
      {created("corvane://invite/" + invitationToken, invitationToken, "\"" + invitationID + "\"", "5", "2"), "created invitation"},
      {created("not a url"), "created invitation"},
      {created("corvane://join/" + invitationToken), "invitation deep link"},
      {created("corvane://invite/short"), "invitation token"},
      {created("corvane://invite/" + invitationToken, std::string(40, 'z')), "deep link token mismatch"},
  };
  for (const auto& [body, text] : refusals) {
    SCOPED_TRACE(body);
    EXPECT_EQ(malformedText([&] { InvitationCreated::decode(viewOf(body)); }), text);
  }
  try {
    // Inserting at position 1 puts the extra member right after the opening brace. The deep link
    // "x" is bad as well, yet the unknown member is what gets reported, so the member names are
    // checked first.
    InvitationCreated::decode(viewOf(created("x").insert(1, "\"zz\":1,")));
    FAIL();
  } catch (const StrictJSONError& error) {
    EXPECT_EQ(error, StrictJSONError::unexpectedMember("zz"));
  }
  // An array at the top level is a structural error and so raises StrictJSONError, not a malformed
  // invitation.
  EXPECT_THROW(InvitationCreated::decode(viewOf("[]")), StrictJSONError);
}

// The name goes in unescaped, so it must not contain quotes or backslashes.
std::string preview(const std::string& name, const std::string& role = "MEMBER") {
  return "{\"contract_version\":1,\"dizevu_id\":\"" + invitationID + "\",\"dizevu_name\":\"" + name +
         "\",\"expires_at\":0,\"invitation_id\":\"" + invitationID + "\",\"owner_display_name\":\"Ana\",\"role\":\"" + role + "\"}";
}

TEST(InvitationRecordsTest, Preview) {
  std::string wide;
  // The name limit counts Unicode scalars, not bytes: these 80 take 320 bytes and are still
  // accepted, while 81 plain letters are refused.
  for (int i = 0; i < 80; ++i) wide += "\xF0\x9F\x98\x80";  // 80 scalars of four bytes
  EXPECT_EQ(InvitationPreview::decode(viewOf(preview(wide))).dizevuName, wide);
  EXPECT_EQ(InvitationPreview::decode(viewOf(preview(std::string(80, 'n')))).ownerDisplayName, "Ana");
  // An empty name is refused too, and the role must be exactly "MEMBER": neither lower case nor
  // another role will do.
  for (const auto& body : {preview(std::string(81, 'n')), preview(""), preview("n", "member"), preview("n", "OWNER")}) {
    EXPECT_EQ(malformedText([&] { InvitationPreview::decode(viewOf(body)); }), "invitation preview");
  }
}

// The epoch is pasted raw so that a test can pass a quoted number, while the hash always gets its
// quotes here.
std::string challengeBody(const std::string& epoch, const std::string& predecessorHash) {
  return "{\"contract_version\":1,\"dizevu_id\":\"" + invitationID + "\",\"expires_at\":9,\"invitation_id\":\"" + invitationID +
         "\",\"predecessor_epoch\":" + epoch + ",\"predecessor_hash\":\"" + predecessorHash + "\"}";
}

TEST(InvitationRecordsTest, AcceptanceChallenge) {
  const auto decoded = InvitationAcceptanceChallenge::decode(viewOf(challengeBody("1", hash)));
  EXPECT_EQ(decoded.predecessorEpoch, 1u);
  EXPECT_EQ(decoded.predecessorHash, Bytes(32, 0xaa));
  // The epoch starts at 1, and the hash must be exactly 32 bytes: 62 characters give 31 and 66
  // give 33. An epoch written as a string is refused with the record's own error, not with
  // StrictJSONError.
  for (const auto& body : {challengeBody("0", hash), challengeBody("1", hash.substr(2)), challengeBody("1", hash + "aa"),
                           challengeBody("\"1\"", hash)}) {
    EXPECT_EQ(malformedText([&] { InvitationAcceptanceChallenge::decode(viewOf(body)); }), "acceptance challenge");
  }
}

// Each state is checked in both directions, from text to enum by decode and back by rawValue, so
// the two mappings cannot drift apart unnoticed.
TEST(InvitationRecordsTest, AcceptanceStatus) {
  using State = InvitationAcceptanceStatus::State;
  const std::vector<std::pair<std::string, State>> states{
      {"BOUND", State::bound},     {"PENDING_ROSTER", State::pendingRoster}, {"ACTIVE", State::active},
      {"EXPIRED", State::expired}, {"REVOKED", State::revoked},              {"CANCELLED", State::cancelled}};
  auto body = [](const std::string& state) {
    return "{\"contract_version\":1,\"expires_at\":0,\"invitation_id\":\"" + invitationID + "\",\"state\":\"" + state + "\"}";
  };
  for (const auto& [text, state] : states) {
    EXPECT_EQ(InvitationAcceptanceStatus::decode(viewOf(body(text))).state, state);
    EXPECT_EQ(rawValue(state), text);
  }
  // Matching is exact: the lower-case form of a known state is refused just like an unknown word.
  for (const auto& text : {"active", "DONE"}) {
    EXPECT_EQ(malformedText([&] { InvitationAcceptanceStatus::decode(viewOf(body(text))); }), "invitation status");
  }
}

}  // namespace
