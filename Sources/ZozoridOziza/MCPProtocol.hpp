#pragma once

// The Model Context Protocol as this system speaks it: JSON-RPC 2.0 messages, one per line, and the
// few records of the tools feature. Knows nothing of the system's own tools.

#include <array>
#include <cstdint>
#include <exception>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace ZozoridOziza::MCP {

// Newest first. A client asking for one of these gets it; any other request gets the newest.
inline constexpr std::array<std::string_view, 4> supportedProtocolVersions = {"2025-11-25", "2025-06-18",
                                                                               "2025-03-26", "2024-11-05"};
inline constexpr std::string_view latestProtocolVersion = supportedProtocolVersions.front();

std::string negotiateProtocolVersion(std::string_view requested);
bool isSupportedProtocolVersion(std::string_view version);

// A line longer than this is refused unread; tool results and arguments stay far below it.
inline constexpr std::size_t maximumLineBytes = 16 * 1024 * 1024;

// MARK: JSON-RPC

namespace ErrorCode {
inline constexpr int parseError = -32700;
inline constexpr int invalidRequest = -32600;
inline constexpr int methodNotFound = -32601;
inline constexpr int invalidParams = -32602;
inline constexpr int internalError = -32603;
}  // namespace ErrorCode

// A request id: JSON-RPC allows a text or a number; MCP forbids null.
using RequestID = std::variant<std::int64_t, std::string>;
nlohmann::json encodeID(const RequestID& id);
// The id a member holds: a text or a whole number that fits; nothing otherwise.
std::optional<RequestID> decodeID(const nlohmann::json& value);

struct ErrorObject {
  int code = ErrorCode::internalError;
  std::string message;
  std::optional<nlohmann::json> data;
  bool operator==(const ErrorObject&) const = default;
};

struct Request {
  RequestID id;
  std::string method;
  nlohmann::json params;  // an object, or null when absent
};

struct Notification {
  std::string method;
  nlohmann::json params;  // an object, or null when absent
};

struct Response {
  RequestID id;
  nlohmann::json result;
};

struct ErrorResponse {
  std::optional<RequestID> id;  // absent when the request could not be read far enough
  ErrorObject error;
};

// A line that is not a usable message, with the error its sender is owed and the id it is owed
// under, when one could be read.
struct Unreadable {
  std::optional<RequestID> id;
  ErrorObject error;
  bool answerable = true;  // false for a broken response or notification: nothing is owed then
};

using Message = std::variant<Request, Notification, Response, ErrorResponse, Unreadable>;

// Reads one line (without its line end). Never throws: every defect becomes Unreadable.
Message readMessage(std::string_view line);

// Compact single-line texts, ready to be sent.
std::string writeRequest(const RequestID& id, std::string_view method, const nlohmann::json& params);
std::string writeNotification(std::string_view method, const nlohmann::json& params);
std::string writeResult(const RequestID& id, const nlohmann::json& result);
std::string writeError(const std::optional<RequestID>& id, const ErrorObject& error);

// MARK: Records of the tools feature

struct Implementation {
  std::string name;
  std::string version;
  std::optional<std::string> title;
  bool operator==(const Implementation&) const = default;
};

// Hints about a tool's behaviour; absent members are not sent.
struct ToolAnnotations {
  std::optional<std::string> title;
  std::optional<bool> readOnlyHint;
  std::optional<bool> destructiveHint;
  std::optional<bool> idempotentHint;
  std::optional<bool> openWorldHint;
  bool operator==(const ToolAnnotations&) const = default;
};

struct Tool {
  std::string name;
  std::optional<std::string> title;
  std::optional<std::string> description;
  nlohmann::json inputSchema;
  std::optional<nlohmann::json> outputSchema;
  std::optional<ToolAnnotations> annotations;
  bool operator==(const Tool&) const = default;
};

// One item of a call result's content. Only text items are made here; a client keeps any other
// kind as it came.
struct ContentItem {
  std::string type = "text";
  std::string text;
  nlohmann::json raw;  // the whole item as received, for kinds other than text; null otherwise
  bool operator==(const ContentItem&) const = default;
};

struct CallToolResult {
  std::vector<ContentItem> content;
  std::optional<nlohmann::json> structuredContent;
  bool isError = false;
  bool operator==(const CallToolResult&) const = default;

  static CallToolResult text(std::string text, bool isError = false);
};

struct InitializeResult {
  std::string protocolVersion;
  nlohmann::json capabilities;
  Implementation serverInfo;
  std::optional<std::string> instructions;
};

nlohmann::json encode(const Implementation& implementation);
nlohmann::json encode(const Tool& tool);
nlohmann::json encode(const CallToolResult& result);

// The decoders raise MCPError::malformedMessage naming what was wrong.
Implementation decodeImplementation(const nlohmann::json& value);
Tool decodeTool(const nlohmann::json& value);
CallToolResult decodeCallToolResult(const nlohmann::json& value);
InitializeResult decodeInitializeResult(const nlohmann::json& value);

// MARK: Errors

class MCPError : public std::exception {
 public:
  enum class Case { connectionClosed, malformedMessage, rpcError, unsupportedProtocolVersion };

  static MCPError connectionClosed() { return {Case::connectionClosed, {}, {}}; }
  static MCPError malformedMessage(std::string what) { return {Case::malformedMessage, std::move(what), {}}; }
  static MCPError rpcError(ErrorObject error) { return {Case::rpcError, {}, std::move(error)}; }
  static MCPError unsupportedProtocolVersion(std::string version) {
    return {Case::unsupportedProtocolVersion, std::move(version), {}};
  }

  Case kind() const { return kind_; }
  // What was malformed, or the unsupported version.
  const std::string& text() const { return text_; }
  // The peer's error of rpcError.
  const ErrorObject& error() const { return error_; }
  const char* caseName() const;
  const char* what() const noexcept override { return what_.c_str(); }

 private:
  MCPError(Case kind, std::string text, ErrorObject error);
  Case kind_;
  std::string text_;
  ErrorObject error_;
  std::string what_;
};

}  // namespace ZozoridOziza::MCP
