#pragma once

// A self-contained MCP exchange inside one process: a server and a client joined by an in-memory
// pair, the server answering one tool with a fixed shell state as JSON, the client reading it back.
// It exercises the MCP layer (initialisation, listing, a call, teardown) and the JSON form of the
// shell state without touching files, the network, the relay or a profile.

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ZozoridOziza/MCPServer.hpp"
#include "ZozoridOziza/ShellState.hpp"

namespace ZozoridOziza {

// Something that can tell the shell state.
class StatusProviding {
 public:
  virtual ~StatusProviding() = default;
  virtual ShellState fetchState() const = 0;
};

// The fixed state the probe serves by default: "Corvane Zedi" on "This computer", switched on and
// connected, with the dizevus "Studio" (2 assistants) and "Research" (1), both live and unmuted.
const ShellState& fixtureDefaultShellState();

// The JSON form of a shell state: the master switch, the phase by name and, per dizevu, its name,
// assistant count and live flag. Identifiers, mute flags, participants and people are not carried.
struct StateDTO {
  struct DizevuDTO {
    std::string name;
    std::int64_t assistants = 0;
    bool live = false;
    bool operator==(const DizevuDTO&) const = default;
  };

  bool masterSwitchOn = false;
  std::string phase;
  std::vector<DizevuDTO> dizevus;

  StateDTO() = default;
  explicit StateDTO(const ShellState& state);

  // "Corvane Zedi" on "This computer"; "empty", "loading" and "paused" read as those phases and every
  // other text as connected; each dizevu's id is its name, unmuted, without participants or people.
  ShellState toState() const;

  // Compact JSON: "masterSwitchOn", "phase", "dizevus" (each "name", "assistants", "live").
  std::string encode() const;
  // Every member required, of its type; other members ignored. Raises
  // StoreFileIO::StoredJSONDecodingError naming what was wrong.
  static StateDTO decode(std::string_view text);

  bool operator==(const StateDTO&) const = default;
};

// What one probe showed.
struct FixtureMCPProbe {
  std::string protocolVersion;               // agreed in the initialisation
  std::string serverName;                    // from the initialisation answer
  std::vector<std::string> advertisedTools;  // in the server's order
  ShellState state;                          // read back from the tool's answer

  bool operator==(const FixtureMCPProbe&) const = default;
};

class FixtureMCPError : public std::exception {
 public:
  enum class Case { unexpectedTools, toolsCapabilityMissing, toolFailed, statusContentMissing };

  static FixtureMCPError unexpectedTools(std::vector<std::string> names) {
    return FixtureMCPError(Case::unexpectedTools, std::move(names));
  }
  static FixtureMCPError toolsCapabilityMissing() { return FixtureMCPError(Case::toolsCapabilityMissing, {}); }
  static FixtureMCPError toolFailed() { return FixtureMCPError(Case::toolFailed, {}); }
  static FixtureMCPError statusContentMissing() { return FixtureMCPError(Case::statusContentMissing, {}); }

  Case kind() const { return kind_; }
  const std::vector<std::string>& listedTools() const { return listedTools_; }  // unexpectedTools
  const char* caseName() const noexcept;
  const char* what() const noexcept override { return caseName(); }
  bool operator==(const FixtureMCPError& other) const {
    return kind_ == other.kind_ && listedTools_ == other.listedTools_;
  }

 private:
  FixtureMCPError(Case kind, std::vector<std::string> listed) : kind_(kind), listedTools_(std::move(listed)) {}
  Case kind_;
  std::vector<std::string> listedTools_;
};

class FixtureMCPClient final : public StatusProviding {
 public:
  static constexpr std::string_view toolName = "dizevu_status";
  static constexpr std::string_view unknownToolText = "Unknown fixture tool";

  explicit FixtureMCPClient(ShellState fixture) : fixture_(std::move(fixture)) {}

  // One whole exchange with a server and a client of its own. Raises FixtureMCPError, and the MCP
  // layer's and the JSON form's errors unchanged; server and client are ended either way.
  FixtureMCPProbe probe() const;
  // The state of one probe.
  ShellState fetchState() const override { return probe().state; }

  const ShellState& fixture() const { return fixture_; }

  // The probe's server "Corvane Fixture" 0.1.0: one tool, "dizevu_status", answered with
  // `statusJSON`; any other name is answered with "Unknown fixture tool" and the error flag.
  static std::unique_ptr<MCP::Server> makeServer(std::string statusJSON);

 private:
  ShellState fixture_;
};

}  // namespace ZozoridOziza
