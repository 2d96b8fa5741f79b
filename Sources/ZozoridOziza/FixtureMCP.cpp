/*
 * Runs an MCP client and server against each other over an in-memory pair and turns a shell state
 * into JSON and back. The probe encodes its fixture through StateDTO, gives the text to a new
 * server and serves that on a second thread. The client on the calling thread then initialises,
 * lists the tools, calls one and decodes the answer into a state again. Once the thread runs,
 * success and failure both have to pass through the same teardown, which ends the serving loop.
 */
#include "ZozoridOziza/FixtureMCP.hpp"

#include <functional>
#include <memory>

#include "CorvaneRaveded/UnicodeText.hpp"
#include "ZozoridOziza/MCPClient.hpp"
#include "ZozoridOziza/MCPTransport.hpp"
#include "DevavuzIdevadid/OwnedThread.hpp"
#include "ZozoridOziza/StoreFileIO.hpp"

namespace ZozoridOziza {

namespace {

using nlohmann::json;

constexpr std::string_view productName = "Corvane Zedi";
constexpr std::string_view deviceName = "This computer";

// The match is exact and case-sensitive: "Paused" or an empty text gives connected, so decoding a
// state does not fail over its phase.
ShellState::Phase phaseNamed(std::string_view name) {
  if (name == "empty") return ShellState::Phase::empty;
  if (name == "loading") return ShellState::Phase::loading;
  if (name == "paused") return ShellState::Phase::paused;
  return ShellState::Phase::connected;
}

[[noreturn]] void undecodable(const std::string& what) { throw StoreFileIO::StoredJSONDecodingError(what); }

// The result refers into `object`, which must outlive it. `path` serves the error text:
// "dizevus[1]." with key "live" gives "keyNotFound: dizevus[1].live". A member that is present but
// null is found here and refused by the callers' type checks.
const json& fixtureMember(const json& object, const char* key, const std::string& path) {
  const auto found = object.find(key);
  if (found == object.end()) undecodable("keyNotFound: " + path + key);
  return *found;
}

bool booleanMember(const json& object, const char* key, const std::string& path) {
  const json& value = fixtureMember(object, key, path);
  if (!value.is_boolean()) undecodable("typeMismatch: " + path + key);
  return value.get<bool>();
}

std::string fixtureTextMember(const json& object, const char* key, const std::string& path) {
  const json& value = fixtureMember(object, key, path);
  if (!value.is_string()) undecodable("typeMismatch: " + path + key);
  return value.get<std::string>();
}

std::int64_t fixtureIntegerMember(const json& object, const char* key, const std::string& path) {
  const json& value = fixtureMember(object, key, path);
  if (value.is_number_integer()) {
    // The parser keeps non-negative integers as unsigned, and reading one above INT64_MAX as
    // signed would wrap to a negative count. So 9223372036854775808 is refused as dataCorrupted,
    // while 2.0 is no integer and ends as a typeMismatch.
    if (value.is_number_unsigned() && value.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
      undecodable("dataCorrupted: " + path + key);
    }
    return value.get<std::int64_t>();
  }
  undecodable("typeMismatch: " + path + key);
}

}  // namespace

const ShellState& fixtureDefaultShellState() {
  // Built once, on the first call, and kept until the program ends, so the returned reference
  // stays valid.
  static const ShellState state(
      true, ShellState::Phase::connected,
      {ShellState::DizevuSummary("Studio", "Studio", 2, true, false, {}, {}, {}),
       ShellState::DizevuSummary("Research", "Research", 1, true, false, {}, {}, {})},
      std::string(productName), std::string(deviceName));
  return state;
}

StateDTO::StateDTO(const ShellState& state)
    : masterSwitchOn(state.masterSwitchOn), phase(std::string(caseName(state.phase))) {
  for (const auto& dizevu : state.dizevus) dizevus.push_back({dizevu.name, dizevu.assistants, dizevu.live});
}

ShellState StateDTO::toState() const {
  std::vector<ShellState::DizevuSummary> summaries;
  for (const auto& dizevu : dizevus) {
    // The name fills both the id and the name. A state whose ids differ from its names therefore
    // does not come back equal, while the default fixture uses the same text for both.
    summaries.emplace_back(dizevu.name, dizevu.name, dizevu.assistants, dizevu.live, false,
                           std::vector<std::string>{}, std::vector<ShellState::DizevuSummary::ParticipantSummary>{},
                           std::vector<ShellState::DizevuSummary::PersonSummary>{});
  }
  return ShellState(masterSwitchOn, phaseNamed(phase), std::move(summaries), std::string(productName),
                    std::string(deviceName));
}

std::string StateDTO::encode() const {
  std::string text = "{\"masterSwitchOn\":";
  text += masterSwitchOn ? "true" : "false";
  text += ",\"phase\":" + StoreFileIO::jsonString(phase) + ",\"dizevus\":[";
  // The comma goes before each entry but the first, so an empty list gives "dizevus":[] and no
  // entry leaves a trailing comma.
  for (std::size_t index = 0; index < dizevus.size(); ++index) {
    if (index > 0) text += ",";
    text += "{\"name\":" + StoreFileIO::jsonString(dizevus[index].name);
    text += ",\"assistants\":" + std::to_string(dizevus[index].assistants);
    text += ",\"live\":";
    text += dizevus[index].live ? "true" : "false";
    text += "}";
  }
  text += "]}";
  return text;
}

StateDTO StateDTO::decode(std::string_view text) {
  // Parsing without exceptions yields a discarded value for bad text, so malformed JSON raises the
  // same error type as a missing or mistyped member.
  const json document = json::parse(text.begin(), text.end(), nullptr, false);
  if (document.is_discarded()) undecodable("dataCorrupted: not JSON");
  if (!document.is_object()) undecodable("typeMismatch: StateDTO");
  StateDTO dto;
  dto.masterSwitchOn = booleanMember(document, "masterSwitchOn", "");
  dto.phase = fixtureTextMember(document, "phase", "");
  const json& list = fixtureMember(document, "dizevus", "");
  if (!list.is_array()) undecodable("typeMismatch: dizevus");
  for (std::size_t index = 0; index < list.size(); ++index) {
    const std::string path = "dizevus[" + std::to_string(index) + "].";
    const json& item = list[index];
    if (!item.is_object()) undecodable("typeMismatch: " + path);
    dto.dizevus.push_back(
        {fixtureTextMember(item, "name", path), fixtureIntegerMember(item, "assistants", path), booleanMember(item, "live", path)});
  }
  return dto;
}

const char* FixtureMCPError::caseName() const noexcept {
  switch (kind_) {
    case Case::unexpectedTools: return "unexpectedTools";
    case Case::toolsCapabilityMissing: return "toolsCapabilityMissing";
    case Case::toolFailed: return "toolFailed";
    case Case::statusContentMissing: return "statusContentMissing";
  }
  return "toolFailed";
}

// The text is moved into the call handler, so the server carries it after this function returns.
// It is not parsed here: bad JSON would show up when the client decodes the answer.
std::unique_ptr<MCP::Server> FixtureMCPClient::makeServer(std::string statusJSON) {
  auto server = std::make_unique<MCP::Server>(MCP::Implementation{"Corvane Fixture", "0.1.0", std::nullopt});
  server->withListTools([] {
    MCP::Tool tool;
    tool.name = std::string(toolName);
    tool.description = "Return the deterministic fixture shell state.";
    tool.inputSchema = json::parse(R"({"type":"object","properties":{},"additionalProperties":false})");
    return std::vector<MCP::Tool>{tool};
  });
  server->withCallTool([status = std::move(statusJSON)](const std::string& name, const json&) {
    if (name == toolName) return MCP::CallToolResult::text(status, false);
    return MCP::CallToolResult::text(std::string(unknownToolText), true);
  });
  return server;
}

FixtureMCPProbe FixtureMCPClient::probe() const {
  auto pair = MCP::InMemoryTransport::makePair();
  auto clientEnd = std::get<0>(pair);
  auto serverEnd = std::get<1>(pair);
  // Encoded before anything starts, so that an encoding failure has nothing to end.
  const std::unique_ptr<MCP::Server> server = makeServer(StateDTO(fixture_).encode());
  MCP::Client client(clientEnd, {"Corvane Shell Fixture Client", "0.1.0", std::nullopt});

  // The thread serves this frame's server, which outlives it: it is joined before the frame ends.
  DevavuzIdevadid::OwnedThread serving(std::make_shared<std::function<void()>>([&server, end = serverEnd] {
                        try {
                          server->serve(*end);
                        } catch (const std::exception&) {
                          // An answer that could not be sent because the pair was closed: serving is over.
                        }
                      }),
                      [](std::function<void()>& serve, std::stop_token) { serve(); });
  // The order matters: closing the server's end is what brings serve back, and the thread can
  // finish only after that.
  const auto stopAndDisconnect = [&] {
    serverEnd->close();
    serving.release();
    client.close();
  };

  try {
    const MCP::InitializeResult initialized = client.initialize();
    if (!initialized.capabilities.is_object() || !initialized.capabilities.contains("tools")) {
      throw FixtureMCPError::toolsCapabilityMissing();
    }
    std::vector<std::string> names;
    for (const MCP::Tool& tool : client.listTools()) names.push_back(tool.name);
    // The whole list is compared, so an empty list, an extra tool or the same tool twice all fail,
    // and the error carries the names received.
    if (names != std::vector<std::string>{std::string(toolName)}) throw FixtureMCPError::unexpectedTools(names);

    const MCP::CallToolResult answer = client.callTool(std::string(toolName), json::object());
    // Tested before the content, because an error answer carries text too, which would otherwise
    // reach the JSON decoder.
    if (answer.isError) throw FixtureMCPError::toolFailed();
    // The emptiness test comes first because front() needs an element. Only the first content item
    // is looked at.
    if (answer.content.empty() || answer.content.front().type != "text" ||
        !CorvaneRaveded::UnicodeText::isValidUTF8(answer.content.front().text)) {
      throw FixtureMCPError::statusContentMissing();
    }
    // Decoded inside the try block, so a decoding error also ends the server and the client before
    // it reaches the caller.
    ShellState state = StateDTO::decode(answer.content.front().text).toState();
    stopAndDisconnect();
    return FixtureMCPProbe{initialized.protocolVersion, initialized.serverInfo.name, std::move(names),
                           std::move(state)};
  } catch (...) {
    stopAndDisconnect();
    throw;
  }
}

}  // namespace ZozoridOziza
