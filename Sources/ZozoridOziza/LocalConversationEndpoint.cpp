/*
 * Builds conversation endpoints and turns them to and from JSON. An endpoint comes about in two
 * ways: the public constructor checks the rules and throws, while `fromJSON` checks the layout and
 * passes the values through the `Unchecked` constructor. A decoded endpoint may therefore break
 * the rules, and `satisfiesRules` is how to find out. Encoding runs from `encodeJSON` through
 * `toJSON`, decoding from `decodeJSON` through `fromJSON`.
 */
#include "ZozoridOziza/LocalConversationEndpoint.hpp"

#include <string.h>

#include <limits>
#include <nlohmann/json.hpp>

#include "DevavuzIdevadid/Digest.hpp"
#include "DevavuzIdevadid/UTF8Text.hpp"
#include "ZozoridOziza/StoreFileIO.hpp"

namespace ZozoridOziza {

namespace {

using Decoding = StoreFileIO::StoredJSONDecodingError;

// A text field of 1 to `maximum` bytes; the text must be UTF-8 because every reader of the routes
// file and every assistant takes it as text.
bool boundedText(const std::string& text, std::size_t maximum) {
  return !text.empty() && text.size() <= maximum && DevavuzIdevadid::isValidUTF8(text);
}

}  // namespace

std::string_view rawValue(LocalConversationProvider provider) {
  return provider == LocalConversationProvider::claude ? "claude" : "codex";
}

std::optional<LocalConversationProvider> localConversationProviderFromRaw(std::string_view text) {
  if (text == "claude") return LocalConversationProvider::claude;
  if (text == "codex") return LocalConversationProvider::codex;
  return std::nullopt;
}

// `caseName` reads `kind_` while `what_` is being initialised, so `kind_` must stay declared
// before `what_` in the class. An ENOENT code gives "storage: ENOENT"; a code that glibc has no
// name for falls back to its number.
ConversationRouteError::ConversationRouteError(Case kind, int code) : kind_(kind), code_(code), what_(caseName()) {
  if (kind_ == Case::storage) {
    const char* name = ::strerrorname_np(code_);
    what_ += std::string(": ") + (name != nullptr ? name : std::to_string(code_));
  }
}

const char* ConversationRouteError::caseName() const {
  switch (kind_) {
    case Case::storage: return "storage";
    case Case::malformed: return "malformed";
    case Case::insecureStorage: return "insecureStorage";
  }
  return "malformed";
}

std::optional<std::string> canonicalLowercaseUUID(std::string_view text) {
  const auto uuid = DevavuzIdevadid::UUID::parse(text);
  if (!uuid) return std::nullopt;
  return uuid->lowercaseString();
}

// Parses the text, writes it back and compares: a UUID spelled with a capital letter differs from
// its canonical form and gives false.
bool isCanonicalLowercaseUUID(std::string_view text) {
  const auto canonical = canonicalLowercaseUUID(text);
  return canonical && *canonical == text;
}

LocalConversationEndpoint::LocalConversationEndpoint(LocalConversationProvider provider, std::string conversationID,
                                                     std::string workspace, std::string label,
                                                     std::uint64_t observedAt,
                                                     std::optional<std::string> providerMessageID)
    : LocalConversationEndpoint(Unchecked{}, provider, std::move(conversationID), std::move(workspace),
                                std::move(label), observedAt, std::move(providerMessageID)) {
  // The check reads the members, because the parameters have already been moved from.
  if (!satisfiesRules()) throw ConversationRouteError::malformed();
}

LocalConversationEndpoint::LocalConversationEndpoint(Unchecked, LocalConversationProvider provider,
                                                     std::string conversationID, std::string workspace,
                                                     std::string label, std::uint64_t observedAt,
                                                     std::optional<std::string> providerMessageID)
    : provider_(provider),
      conversationID_(std::move(conversationID)),
      workspace_(std::move(workspace)),
      label_(std::move(label)),
      observedAt_(observedAt),
      providerMessageID_(std::move(providerMessageID)) {}

// `observedAt` has no rule; the workspace and label limits count bytes, not characters.
bool LocalConversationEndpoint::satisfiesRules() const {
  return isCanonicalLowercaseUUID(conversationID_) && boundedText(workspace_, maximumWorkspaceBytes) &&
         boundedText(label_, maximumLabelBytes) &&
         (!providerMessageID_ || isCanonicalLowercaseUUID(*providerMessageID_));
}

// Label, time and message ID are left out, so two observations of one provider's conversation in
// the same workspace match.
bool LocalConversationEndpoint::hasSameCoordinate(const LocalConversationEndpoint& other) const {
  return provider_ == other.provider_ && conversationID_ == other.conversationID_ && workspace_ == other.workspace_;
}

// Goes through the checking constructor, so it throws `malformed` for an ID that is not canonical,
// and also when this endpoint was decoded with other fields that break the rules.
LocalConversationEndpoint LocalConversationEndpoint::withProviderMessageID(
    std::optional<std::string> providerMessageID) const {
  return LocalConversationEndpoint(provider_, conversationID_, workspace_, label_, observedAt_,
                                   std::move(providerMessageID));
}

// Dropping the ID can't break a rule, so no check is needed, and this also works on a decoded
// endpoint that would fail one.
LocalConversationEndpoint LocalConversationEndpoint::withoutProviderMessageID() const {
  return LocalConversationEndpoint(Unchecked{}, provider_, conversationID_, workspace_, label_, observedAt_,
                                   std::nullopt);
}

nlohmann::json LocalConversationEndpoint::toJSON() const {
  nlohmann::json object = nlohmann::json::object();
  object["provider"] = std::string(rawValue(provider_));
  object["conversationID"] = conversationID_;
  object["workspace"] = workspace_;
  object["label"] = label_;
  object["observedAt"] = observedAt_;
  // Left out rather than written as null; `fromJSON` reads both as none.
  if (providerMessageID_) object["providerMessageID"] = *providerMessageID_;
  return object;
}

LocalConversationEndpoint LocalConversationEndpoint::fromJSON(const nlohmann::json& object) {
  if (!object.is_object()) throw Decoding("typeMismatch: endpoint");
  const auto provider = localConversationProviderFromRaw(StoreFileIO::storedString(object, "provider"));
  if (!provider) throw Decoding("dataCorrupted: provider");
  std::string conversationID = StoreFileIO::storedString(object, "conversationID");
  std::string workspace = StoreFileIO::storedString(object, "workspace");
  std::string label = StoreFileIO::storedString(object, "label");

  const auto& observed = StoreFileIO::storedMember(object, "observedAt");
  std::uint64_t observedAt = 0;
  // An integer too large for 64 bits is parsed as a float and refused in the next branch.
  if (observed.is_number_unsigned()) {
    observedAt = observed.get<std::uint64_t>();
  } else if (observed.is_number_float()) {
    // A number written with a fraction or exponent still names a whole second when it is integral.
    const double value = observed.get<double>();
    // `!(value >= 0)` also refuses NaN. The bound is 2^64, the first double too large for the
    // type, and must be tested before the cast, which is undefined beyond it. The last test finds
    // fractions: 1.5 casts to 1 and differs, while 1e3 becomes 1000 and passes.
    if (!(value >= 0) || value >= 18446744073709551616.0 || value != static_cast<double>(static_cast<std::uint64_t>(value))) {
      throw Decoding("dataCorrupted: observedAt");
    }
    observedAt = static_cast<std::uint64_t>(value);
  } else {
    // Negative integers, and every other type.
    throw Decoding(observed.is_number_integer() ? "dataCorrupted: observedAt" : "typeMismatch: observedAt");
  }

  std::optional<std::string> providerMessageID;
  if (const auto found = object.find("providerMessageID"); found != object.end() && !found->is_null()) {
    if (!found->is_string()) throw Decoding("typeMismatch: providerMessageID");
    providerMessageID = found->get<std::string>();
  }
  return LocalConversationEndpoint(Unchecked{}, *provider, std::move(conversationID), std::move(workspace),
                                   std::move(label), observedAt, std::move(providerMessageID));
}

std::string LocalConversationEndpoint::encodeJSON() const { return toJSON().dump(); }

// A parse failure is rethrown as the error `fromJSON` uses for a bad layout, so a caller need not
// catch the JSON library's own parse exceptions.
LocalConversationEndpoint LocalConversationEndpoint::decodeJSON(std::string_view text) {
  nlohmann::json document;
  try {
    document = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& error) {
    throw Decoding(error.what());
  }
  return fromJSON(document);
}

}  // namespace ZozoridOziza
