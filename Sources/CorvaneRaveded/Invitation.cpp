/*
 * Turns invitation links and JSON bodies into checked values. A link is split into scheme, host
 * and path, and its single path segment is then tested as a token. Each JSON decoder parses an
 * object with an exact member set, checks the contract version and takes the fields one at a time,
 * refusing at the first bad one under its own record name. Decoding a created invitation also runs
 * the link parser, to compare the two copies of the token.
 */
#include "CorvaneRaveded/Invitation.hpp"

#include <algorithm>
#include <cctype>

#include "CorvaneRaveded/DeviceCredential.hpp"
#include "CorvaneRaveded/LibrarySupport.hpp"
#include "CorvaneRaveded/StrictJSON.hpp"
#include "CorvaneRaveded/UnicodeText.hpp"

namespace CorvaneRaveded {

namespace {

// The parts of an absolute URL that a deep link needs, split the way generic URI syntax splits
// them (RFC 3986): scheme ":" ["//" authority] path ["?" query] ["#" fragment].
struct URLParts {
  std::string scheme;
  // Unset when the URL has no "//" part or its authority is empty; user info and port are already
  // removed.
  std::optional<std::string> host;
  std::string path;
};

bool isSchemeCharacter(char c, bool first) {
  const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
  if (first) return letter;
  return letter || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

std::optional<URLParts> splitURL(std::string_view text) {
  if (text.empty()) return std::nullopt;
  for (unsigned char c : text) {
    if (c <= 0x20 || c == 0x7F || c >= 0x80) return std::nullopt;  // not a URL as written
  }
  const auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  for (std::size_t i = 0; i < colon; ++i) {
    if (!isSchemeCharacter(text[i], i == 0)) return std::nullopt;
  }
  URLParts parts;
  parts.scheme = std::string(text.substr(0, colon));
  std::string_view rest = text.substr(colon + 1);
  // Query and fragment are cut first, so a slash or at sign inside them cannot be taken for part
  // of the path or authority. With neither present, the whole text stays.
  rest = rest.substr(0, rest.find_first_of("?#"));
  if (rest.rfind("//", 0) == 0) {
    rest.remove_prefix(2);
    const auto slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    const auto at = authority.rfind('@');
    if (at != std::string_view::npos) authority.remove_prefix(at + 1);
    const auto portColon = authority.rfind(':');
    // The last colon starts a port only if nothing but digits follows: "invite:80" and "invite:"
    // both give "invite", while a bracketed IPv6 host ends in "]" and keeps its colons.
    if (portColon != std::string_view::npos &&
        std::all_of(authority.begin() + static_cast<std::ptrdiff_t>(portColon) + 1, authority.end(),
                    [](char c) { return c >= '0' && c <= '9'; })) {
      authority = authority.substr(0, portColon);
    }
    if (!authority.empty()) parts.host = std::string(authority);
  }
  parts.path = std::string(rest);
  return parts;
}

[[noreturn]] void refuseMalformedInvitation(const char* record) { throw InvitationError::malformed(record); }

// The exact member set is what lets the decoders call object.at without testing for presence.
// Errors raised by the two StrictJSON calls pass through as they are, not as InvitationError.
const JSONValue::Object parseExactObject(ByteView body, const std::vector<std::string_view>& members) {
  auto object = StrictJSON::parseObject(body);
  StrictJSON::requireExactMembers(object, members);
  return object;
}

bool isContractVersion(const JSONValue& value) { return value.int64Value() == ContractV1::version; }

// Null when the member is not a string. The pointer refers into object, so object must stay alive
// until the text has been copied.
const std::string* text(const JSONValue::Object& object, const char* member) {
  return object.at(member).stringValue();
}

// The 32 hex digits stand for 16 bytes, but decoding serves only as a test; the text is returned
// as received.
std::optional<std::string> identifier(const JSONValue::Object& object, const char* member) {
  const auto* value = text(object, member);
  if (value == nullptr || value->size() != 32 || !Hex::decode(*value)) return std::nullopt;
  return *value;
}

// The minimum is checked while the value is still signed, because the cast would turn -1 into 2^64
// - 1. The predecessor epoch is read through here too, with a minimum of 1.
std::optional<std::uint64_t> unsignedTime(const JSONValue::Object& object, const char* member,
                                          std::int64_t minimum = 0) {
  const auto value = object.at(member).int64Value();
  if (!value || *value < minimum) return std::nullopt;
  return static_cast<std::uint64_t>(*value);
}

// The limit counts Unicode scalars, not bytes, so 80 two-byte letters (160 bytes) pass and 81
// ASCII letters do not.
bool isDisplayName(const std::string* value) {
  if (value == nullptr) return false;
  const auto count = UnicodeText::scalarCount(*value);
  return count && *count >= 1 && *count <= 80;
}

}  // namespace

// The permitted characters need no escaping in a URL and leave out the slash, so url() can append
// a token as it is and fromURL finds it again as one path segment.
bool InvitationLink::isValidToken(std::string_view token) {
  if (token.size() < 32 || token.size() > 256) return false;
  return std::all_of(token.begin(), token.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

InvitationLink InvitationLink::fromToken(std::string_view token) {
  if (!isValidToken(token)) throw InvitationError::malformed("invitation token");
  return InvitationLink{std::string(token)};
}

// Scheme and host match in any letter case, but the token keeps its case. The path must be a slash
// and at least one character with no second slash, so even a trailing slash is refused. Percent
// escapes are not decoded, and the percent sign then fails the token check.
InvitationLink InvitationLink::fromURL(std::string_view url) {
  const auto parts = splitURL(url);
  if (!parts || lowered(parts->scheme) != "corvane" || !parts->host || lowered(*parts->host) != "invite" ||
      parts->path.size() < 2 || parts->path.front() != '/' || parts->path.find('/', 1) != std::string::npos) {
    throw InvitationError::malformed("invitation deep link");
  }
  return fromToken(std::string_view(parts->path).substr(1));
}

std::string InvitationLink::url() const { return "corvane://invite/" + token; }

// The token member has no format check of its own: it must equal the link's token, which fromURL
// has already validated. A deep link that does not split as a URL is reported under the record
// name, whereas a wrong scheme, host or token raises the link parser's own error.
InvitationCreated InvitationCreated::decode(ByteView body) {
  const auto object = parseExactObject(body, {"contract_version", "invitation_id", "token", "deep_link", "expires_at"});
  constexpr const char* record = "created invitation";
  if (!isContractVersion(object.at("contract_version"))) refuseMalformedInvitation(record);
  const auto invitationID = identifier(object, "invitation_id");
  if (!invitationID) refuseMalformedInvitation(record);
  const auto* token = text(object, "token");
  if (token == nullptr) refuseMalformedInvitation(record);
  const auto* deepLink = text(object, "deep_link");
  if (deepLink == nullptr || !splitURL(*deepLink)) refuseMalformedInvitation(record);
  const auto expiresAt = unsignedTime(object, "expires_at");
  if (!expiresAt) refuseMalformedInvitation(record);
  const auto link = InvitationLink::fromURL(*deepLink);
  if (link.token != *token) throw InvitationError::malformed("deep link token mismatch");
  return {*invitationID, *token, *deepLink, *expiresAt};
}

// MEMBER, in exact case, is the one role accepted; the returned value does not carry it.
InvitationPreview InvitationPreview::decode(ByteView body) {
  const auto object = parseExactObject(body, {"contract_version", "invitation_id", "dizevu_id", "dizevu_name",
                                              "owner_display_name", "role", "expires_at"});
  constexpr const char* record = "invitation preview";
  if (!isContractVersion(object.at("contract_version"))) refuseMalformedInvitation(record);
  const auto* role = text(object, "role");
  if (role == nullptr || *role != "MEMBER") refuseMalformedInvitation(record);
  const auto invitationID = identifier(object, "invitation_id");
  if (!invitationID) refuseMalformedInvitation(record);
  const auto dizevuID = identifier(object, "dizevu_id");
  if (!dizevuID) refuseMalformedInvitation(record);
  const auto* dizevuName = text(object, "dizevu_name");
  if (!isDisplayName(dizevuName)) refuseMalformedInvitation(record);
  const auto* ownerName = text(object, "owner_display_name");
  if (!isDisplayName(ownerName)) refuseMalformedInvitation(record);
  const auto expiresAt = unsignedTime(object, "expires_at");
  if (!expiresAt) refuseMalformedInvitation(record);
  return {*invitationID, *dizevuID, *dizevuName, *ownerName, *expiresAt};
}

InvitationAcceptanceChallenge InvitationAcceptanceChallenge::decode(ByteView body) {
  const auto object = parseExactObject(
      body, {"contract_version", "invitation_id", "dizevu_id", "predecessor_epoch", "predecessor_hash", "expires_at"});
  constexpr const char* record = "acceptance challenge";
  if (!isContractVersion(object.at("contract_version"))) refuseMalformedInvitation(record);
  const auto invitationID = identifier(object, "invitation_id");
  if (!invitationID) refuseMalformedInvitation(record);
  const auto dizevuID = identifier(object, "dizevu_id");
  if (!dizevuID) refuseMalformedInvitation(record);
  const auto epoch = unsignedTime(object, "predecessor_epoch", 1);
  if (!epoch) refuseMalformedInvitation(record);
  const auto* hashText = text(object, "predecessor_hash");
  std::optional<Bytes> hash;
  // A non-string, a wrong length and bad hex all leave hash empty, so the single check below
  // covers them. Unlike the ids, the hash is kept as bytes: 64 digits become 32.
  if (hashText != nullptr && hashText->size() == 64) hash = Hex::decode(*hashText);
  if (!hash) refuseMalformedInvitation(record);
  const auto expiresAt = unsignedTime(object, "expires_at");
  if (!expiresAt) refuseMalformedInvitation(record);
  return {*invitationID, *dizevuID, *epoch, *hash, *expiresAt};
}

InvitationAcceptanceStatus InvitationAcceptanceStatus::decode(ByteView body) {
  const auto object = parseExactObject(body, {"contract_version", "invitation_id", "state", "expires_at"});
  constexpr const char* record = "invitation status";
  if (!isContractVersion(object.at("contract_version"))) refuseMalformedInvitation(record);
  const auto invitationID = identifier(object, "invitation_id");
  if (!invitationID) refuseMalformedInvitation(record);
  const auto* stateText = text(object, "state");
  // A state that is unknown or not a string refuses the whole body; there is no default state.
  const auto state = stateText != nullptr ? fromRawValue<State>(*stateText) : std::nullopt;
  if (!state) refuseMalformedInvitation(record);
  const auto expiresAt = unsignedTime(object, "expires_at");
  if (!expiresAt) refuseMalformedInvitation(record);
  return {*invitationID, *state, *expiresAt};
}

std::string_view rawValue(InvitationAcceptanceStatus::State state) {
  using State = InvitationAcceptanceStatus::State;
  switch (state) {
    case State::bound: return "BOUND";
    case State::pendingRoster: return "PENDING_ROSTER";
    case State::active: return "ACTIVE";
    case State::expired: return "EXPIRED";
    case State::revoked: return "REVOKED";
    case State::cancelled: return "CANCELLED";
  }
  return "BOUND";
}

// Searches the states by their rawValue text, so each spelling is matched against that switch. A
// new state must be added both there and to this list, or it could be written but not read back.
template <>
std::optional<InvitationAcceptanceStatus::State> fromRawValue<InvitationAcceptanceStatus::State>(std::string_view text) {
  using State = InvitationAcceptanceStatus::State;
  for (State state : {State::bound, State::pendingRoster, State::active, State::expired, State::revoked,
                      State::cancelled}) {
    if (rawValue(state) == text) return state;
  }
  return std::nullopt;
}

}  // namespace CorvaneRaveded
