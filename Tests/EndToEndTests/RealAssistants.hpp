#pragma once

// The real assistants' command-line tools on the end-to-end devices: the installations that
// scripts/install-claude-cli.sh leaves in the tool cache, a scripted stand-in for the models' HTTP
// APIs on loopback, and the interactive programs of a device (a Claude Code session, the `codex`
// terminal) in a private tmux server.

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "EndToEndFixture.hpp"
#include "TestSupport/LoopbackModelAPI.hpp"

namespace EndToEnd {

// One installed tool: its npm prefix and the launcher a person's PATH would find.
struct ToolInstallation {
  std::filesystem::path folder;    // the npm prefix in the cache
  std::filesystem::path launcher;  // relative to the folder: node_modules/.bin/<tool>
};

// The tool, or why there is none: the install script's note when the registry could not be
// reached (the caller skips), otherwise an instruction (the caller fails).
struct ToolLookup {
  std::optional<ToolInstallation> installation;
  std::string unavailableReason;
  std::string missingReason;
};

ToolLookup findClaudeCode();
ToolLookup findCodex();

// What the stand-in answers to one model request: a text, or a call of a named tool with its
// input. `respond`, when set, builds the answer from the request instead (a call whose input
// depends on an earlier tool result).
struct ModelAnswer {
  std::string text;
  std::string toolName;
  json toolInput;
  std::string toolUseID;
  // The namespace a Responses request offers the tool in (Codex offers an MCP server's tools as the
  // functions of a namespace "mcp__<server>"); empty for a tool of its own.
  std::string toolNamespace;
  std::function<ModelAnswer(const json& request)> respond;
  // Scripted answers go to the requests of the model's own loop, which offer tools; side requests
  // of a session (a title for it) offer none. A headless turn without tools needs this set.
  bool evenWithoutTools = false;
  // The shape of a streamed Messages answer, as real models stream it: blocks before the text or tool
  // use ("thinking", "text") and after it, a pause before the first event and between two events, and
  // one after the text or tool use's block has ended (before the blocks after it, or the answer's end).
  std::vector<json> before;
  std::vector<json> after;
  std::chrono::milliseconds firstPause{0};
  std::chrono::milliseconds eventPause{0};
  std::chrono::milliseconds endPause{0};

  static ModelAnswer say(std::string text);
  static ModelAnswer sayWithoutTools(std::string text);
  static ModelAnswer call(std::string tool, json input, std::string toolUseID);
};

// Whether a Responses request offers the tools of the namespace NAME ("mcp__corvane").
bool offersNamespace(const json& body, const std::string& name);

// One request the stand-in received, as the model saw it.
struct ModelRequest {
  std::string path;       // "/v1/messages" or "/v1/responses"
  json body;
  std::chrono::steady_clock::time_point received;
  std::chrono::steady_clock::time_point answered;
  bool scripted = false;  // answered from the script, not with the default text
  std::string answeredWith;  // the tool called, or "text"

  // The names of the tools the request offers.
  std::vector<std::string> tools() const;
  // The text of the request's last turn (user text, tool results) as JSON text.
  std::string lastTurn() const;
  // Whether any turn holds this text.
  bool mentions(const std::string& text) const;
  // The content of the tool result for a tool use id, as text ("" when there is none).
  std::string toolResult(const std::string& toolUseID) const;
  bool toolResultIsError(const std::string& toolUseID) const;
  // The "status" of the tool's JSON answer ("WAITING", "REJECTED", ...), or "" where the result holds
  // no such answer: Codex gives the model its own text instead ("tool call error: ...") and never
  // marks a result as an error, and puts "Wall time: ...\nOutput:\n" before the tool's text.
  std::string toolResultStatus(const std::string& toolUseID) const;
};

// A stand-in for the Anthropic Messages API (`POST /v1/messages`, streamed as server-sent events
// when asked) and the OpenAI Responses API (`POST /v1/responses`, streamed), on loopback. The test
// scripts answers, each waiting for a request whose last turn mentions its trigger; every other
// request gets the default text. Every request is recorded.
class ScriptedModelServer {
 public:
  ScriptedModelServer();
  ScriptedModelServer(const ScriptedModelServer&) = delete;
  ScriptedModelServer& operator=(const ScriptedModelServer&) = delete;

  std::string baseURL() const { return api_.baseURL(); }

  // The answer to the first request to come whose last turn holds `trigger`.
  void script(const std::string& trigger, ModelAnswer answer);
  void setDefaultText(std::string text);

  std::vector<ModelRequest> requests() const;
  // Waits until a recorded request satisfies `condition`; the first that does.
  std::optional<ModelRequest> waitFor(const std::function<bool(const ModelRequest&)>& condition,
                                      std::chrono::milliseconds limit = std::chrono::seconds(240)) const;
  // Scripted answers not taken yet.
  std::size_t pending() const;

 private:
  void answerMessages(const httplib::Request& request, httplib::Response& response);
  void answerResponses(const httplib::Request& request, httplib::Response& response);
  // The answer for a request, recorded with it.
  ModelAnswer choose(const std::string& path, const json& body, std::size_t& index);

  struct Scripted {
    std::string trigger;
    ModelAnswer answer;
  };

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Scripted> script_;
  std::vector<ModelRequest> requests_;
  std::string defaultText_ = "Hecho.";
  int messages_ = 0;
  CorvaneTesting::LoopbackModelAPI api_;  // last: serves once the rest is built, stops first
};

// The real tools on a device: Claude Code's and Codex's cache folders at <device>/tools/<name>
// (mounted where the device's home hides the real home, which holds the cache; else a link),
// `claude` and `codex` on its PATH as the real launchers, the model APIs of the stand-ins, and
// Claude Code's first-start answers in the device's home.
class RealTools {
 public:
  static constexpr const char* anthropicKey = "sk-ant-api03-corvane-stand-in-key-0123456789abcdef";
  static constexpr const char* openAIKey = "sk-corvane-stand-in-openai-key";

  RealTools(ToolInstallation claude, std::optional<ToolInstallation> codex);

  // Before anything of the device runs: the mounts, the environment and the seeded configuration.
  // The fake assistants stay where they are; `useRealClaude` and `useRealCodex` put the real
  // launchers in their place.
  void prepare(Device& device, const ScriptedModelServer& model) const;
  void useRealClaude(const Device& device) const;
  void useRealCodex(const Device& device) const;
  // Her interactive `codex` is the real one; she registers the server as the connection prompt tells
  // her, and has trusted her folder. Codex gives a server only an allow-listed environment: the
  // device's own folders (and the sanitizers' report files) are named in the entry. `settings` are
  // more top-level keys of her configuration. Empty when done, else why not.
  std::string registerWithInteractiveCodex(const Device& device, const std::string& settings = {}) const;
  // Why the real headless Codex cannot get its stand-in provider here (empty when it can).
  static std::string headlessCodexUnavailableReason();
  std::filesystem::path claudeLauncher(const Device& device) const;
  std::filesystem::path codexLauncher(const Device& device) const;
  static std::filesystem::path workspace(const Device& device) { return device.root() / "work"; }

 private:
  ToolInstallation claude_;
  std::optional<ToolInstallation> codex_;
};

// An assistant's interactive program on a device, in a detached tmux session of a private tmux
// server, started in the device's namespace (its home over the database's, its tools mounted).
class AssistantTerminal {
 public:
  AssistantTerminal(const Device& device, const std::vector<std::string>& command,
                    const std::vector<std::string>& environment);
  virtual ~AssistantTerminal();
  AssistantTerminal(const AssistantTerminal&) = delete;
  AssistantTerminal& operator=(const AssistantTerminal&) = delete;

  pid_t pid() const { return pid_; }
  bool alive() const;
  std::string screen() const;
  // Types a prompt and submits it once the prompt box shows it.
  void submit(const std::string& text) const;
  // Presses one key (a tmux key name: "Enter", "Escape", …).
  void press(const std::string& key) const;
  // Ends the program as closing its terminal does.
  void close();

 protected:
  std::string tmux(const std::vector<std::string>& arguments) const;

  const Device& device_;

 private:
  std::filesystem::path socket_;
  pid_t pid_ = 0;
  bool closed_ = false;
};

// An interactive Claude Code session of a device.
class ClaudeTerminal : public AssistantTerminal {
 public:
  ClaudeTerminal(const Device& device, const RealTools& tools, const std::vector<std::string>& environment);

  // The session's registry record once it names a live messaging socket; its session id.
  std::string waitUntilReady() const;
  // The session's transcript as Claude Code wrote it so far.
  std::string transcript(const std::string& sessionID) const;
  // Whether the session's transcript ends with a finished answer.
  bool idle(const std::string& sessionID) const;
};

// The interactive `codex` of a device, as a person starts it in a terminal (its threads hosted by
// Codex's shared app-server daemon), in the device's workspace.
class CodexTerminal : public AssistantTerminal {
 public:
  CodexTerminal(const Device& device, const RealTools& tools, const std::vector<std::string>& environment);
  // `codex` with these words, as `codex resume <thread id>`.
  CodexTerminal(const Device& device, const RealTools& tools, const std::vector<std::string>& environment,
                const std::vector<std::string>& arguments);
  // `codex` as another installation's launcher starts it (a copy of Codex installed elsewhere).
  CodexTerminal(const Device& device, const std::filesystem::path& launcher, const std::vector<std::string>& environment);

  // Once the prompt box is shown.
  void waitUntilReady() const;
  // Types a prompt and submits it once the prompt box shows it. Codex drops what is typed while it
  // still sets up its terminal, after its prompt box is drawn: a prompt that does not show is cleared
  // and typed again.
  void submit(const std::string& text) const;
};

// What a stand-in was asked, one line a request (for failure messages).
std::string summary(const ScriptedModelServer& model);
// Each turn the device's nodes took, by engine, with the states it went through (for failure
// messages: a turn parked as AMBIGUOUS is one whose delivery nothing confirmed).
std::string turns(const Device& device);
// Whether the relay has deliveries, every one COMPLETED, and no envelope left.
bool allDeliveriesCompleted(const json& state);
// The thread whose rollout in the device's Codex home holds the text (a person's prompt); "" when none.
std::string threadWithPrompt(const Device& device, const std::string& text);
// Answers a question an assistant asks on its screen (`asking`) with `press`, until the question is
// gone; false when it still showed after `limit`. A key pressed while the question is still being
// drawn is lost: the key is pressed again while the question still shows 9 s after it (a key taken on a
// busy machine may take seconds to close the question, and a second one would answer what comes next).
bool answerWhileAsked(const std::function<bool()>& asking, const std::function<void()>& press,
                      std::chrono::milliseconds limit = std::chrono::seconds(60));

}  // namespace EndToEnd
