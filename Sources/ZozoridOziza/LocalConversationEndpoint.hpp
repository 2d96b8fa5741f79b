#pragma once

#include <cstdint>
#include <exception>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace ZozoridOziza {

// Which assistant a local conversation belongs to.
enum class LocalConversationProvider { claude, codex };

std::string_view rawValue(LocalConversationProvider provider);  // "claude" or "codex"
// Exact, case-sensitive: "Claude" is no provider.
std::optional<LocalConversationProvider> localConversationProviderFromRaw(std::string_view text);

// The failures of conversation routing: the endpoint's rules and the route store.
class ConversationRouteError : public std::exception {
 public:
  enum class Case { storage, malformed, insecureStorage };

  static ConversationRouteError storage(int code) { return ConversationRouteError(Case::storage, code); }
  static ConversationRouteError malformed() { return ConversationRouteError(Case::malformed, 0); }
  static ConversationRouteError insecureStorage() { return ConversationRouteError(Case::insecureStorage, 0); }

  Case kind() const { return kind_; }
  int code() const { return code_; }  // storage: the POSIX error number; else 0
  const char* caseName() const;
  const char* what() const noexcept override { return what_.c_str(); }
  bool operator==(const ConversationRouteError& other) const { return kind_ == other.kind_ && code_ == other.code_; }

 private:
  ConversationRouteError(Case kind, int code);
  Case kind_;
  int code_;
  std::string what_;  // the case name, and for storage the symbolic error name
};

// One conversation of a local assistant (a Claude Code session or a Codex task): where an inbound
// message is delivered and where an answer must return. Immutable once made.
class LocalConversationEndpoint {
 public:
  static constexpr std::size_t maximumWorkspaceBytes = 4096;
  static constexpr std::size_t maximumLabelBytes = 160;

  // Throws ConversationRouteError::malformed unless: the conversation id is a UUID in lower-case
  // canonical text; the workspace is 1 to 4,096 bytes of UTF-8; the label 1 to 160 bytes of UTF-8;
  // a provider message id, when present, is a UUID in lower-case canonical text.
  LocalConversationEndpoint(LocalConversationProvider provider, std::string conversationID, std::string workspace,
                            std::string label, std::uint64_t observedAt, std::optional<std::string> providerMessageID);

  LocalConversationProvider provider() const { return provider_; }
  const std::string& conversationID() const { return conversationID_; }
  const std::string& workspace() const { return workspace_; }
  const std::string& label() const { return label_; }
  std::uint64_t observedAt() const { return observedAt_; }  // whole seconds since 1970
  const std::optional<std::string>& providerMessageID() const { return providerMessageID_; }

  // Whether every field keeps the initializer's rules. Always true for an endpoint the initializer
  // made; a decoded one carries whatever its file held and must be checked before it is trusted.
  bool satisfiesRules() const;

  // Same provider, conversation id and workspace; label, time and message id do not matter.
  bool hasSameCoordinate(const LocalConversationEndpoint& other) const;
  // Through the initializer's rules: an id that breaks them throws malformed.
  LocalConversationEndpoint withProviderMessageID(std::optional<std::string> providerMessageID) const;
  LocalConversationEndpoint withoutProviderMessageID() const;

  bool operator==(const LocalConversationEndpoint&) const = default;

  // The JSON form: "provider", "conversationID", "workspace", "label", "observedAt" and, only when
  // present, "providerMessageID".
  nlohmann::json toJSON() const;
  // Reads the JSON form without applying the rules (unknown members ignored, a null message id is
  // none); a missing member, a wrong type or an unknown provider throws
  // StoreFileIO::StoredJSONDecodingError.
  static LocalConversationEndpoint fromJSON(const nlohmann::json& object);
  std::string encodeJSON() const;  // compact text of toJSON()
  static LocalConversationEndpoint decodeJSON(std::string_view text);

 private:
  struct Unchecked {};
  LocalConversationEndpoint(Unchecked, LocalConversationProvider provider, std::string conversationID,
                            std::string workspace, std::string label, std::uint64_t observedAt,
                            std::optional<std::string> providerMessageID);

  LocalConversationProvider provider_;
  std::string conversationID_;
  std::string workspace_;
  std::string label_;
  std::uint64_t observedAt_;
  std::optional<std::string> providerMessageID_;
};

// The identifier as a UUID written back in canonical lower-case text; nothing when it is no UUID.
std::optional<std::string> canonicalLowercaseUUID(std::string_view text);

// Whether the text is a UUID already in canonical lower-case text.
bool isCanonicalLowercaseUUID(std::string_view text);

}  // namespace ZozoridOziza
