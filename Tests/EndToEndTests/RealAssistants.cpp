/*
 * Runs the installed Claude Code and Codex command line tools in tests against a scripted model
 * server, so that the tools are real and only the model's answers are made up. The lookups find an
 * installation in the cache, RealTools::prepare places it in a device and writes the settings that
 * point both tools at the server, and a terminal object then starts a tool inside tmux. Each model
 * request goes through ScriptedModelServer::choose, which records it and picks an answer, and an
 * answer method then puts that answer into the form of the endpoint called. The server's handlers
 * and the test share the script and the request list under one mutex, and a condition variable
 * announces changes. prepare has to run before a launcher path is used, and a terminal has to be
 * ready before text is submitted to it.
 */
#include "RealAssistants.hpp"

#include <algorithm>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace EndToEnd {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// The cache folder of the install script, by the script's own rule.
fs::path toolCache() {
  // A variable that is set but empty counts as unset. This one names the cache folder itself,
  // while XDG_CACHE_HOME=/c leads to /c/corvane-zedi.
  if (const char* tools = std::getenv("CORVANE_TOOL_CACHE"); tools != nullptr && *tools != '\0') return tools;
  if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache != nullptr && *cache != '\0') {
    return fs::path(cache) / "corvane-zedi";
  }
  // A missing or relative HOME is not used, since the result would depend on the working
  // directory; databaseHome() takes its place.
  const char* home = std::getenv("HOME");
  const fs::path base = home != nullptr && *home == '/' ? fs::path(home) : databaseHome();
  return base / ".cache" / "corvane-zedi";
}

// Fills one of the three members of the result: the installation when it is complete, the text of
// the note when the tool is marked unavailable, or else a message saying how to install it. The
// installation is checked first, so a note left beside a complete one has no effect.
ToolLookup lookUp(const std::string& name, const std::string& version, const fs::path& executable,
                  const std::string& launcher) {
  const fs::path folder = toolCache() / (name + "-" + version);
  std::error_code error;
  // Both the program and its launcher must be there, so a half-finished install does not count.
  // The error_code overloads turn an unreadable path into "not found" instead of an exception.
  if (fs::is_regular_file(folder / executable, error) && fs::exists(folder / "node_modules" / ".bin" / launcher, error)) {
    // The folder has its symbolic links resolved because it becomes the source of a mount or a
    // link. The launcher stays relative, so that it can be joined to the tool's folder inside a
    // device.
    return {ToolInstallation{fs::canonical(folder), fs::path("node_modules") / ".bin" / launcher}, {}, {}};
  }
  // The note lies beside the folder, not in it: the suffix is added to the folder's whole name, as
  // in "codex-<version>.unavailable".
  const fs::path note = folder.string() + ".unavailable";
  if (fs::exists(note, error)) return {std::nullopt, readFile(note), {}};
  return {std::nullopt, {}, name + " " + version + " is not installed at " + folder.string() +
                                "; run scripts/install-claude-cli.sh"};
}

// The turns after the model's last answer: what it is asked now.
json lastTurnOf(const json& body) {
  json turn = json::array();
  const json* items = nullptr;
  if (body.contains("messages") && body["messages"].is_array()) items = &body["messages"];
  // "messages" is the list of the Messages API and "input" that of the Responses API; should a
  // body hold both, "input" wins. A body that did not parse has neither and gives an empty turn.
  if (body.contains("input") && body["input"].is_array()) items = &body["input"];
  if (items == nullptr) return turn;
  for (const auto& item : *items) {
    // A tool call in the Responses form is an item with a type and no assistant role, so both
    // marks are checked.
    const bool byModel = item.value("role", "") == "assistant" || item.value("type", "") == "function_call";
    if (byModel) {
      // Each item of the model empties the list, so only what follows the last one is left. For
      // user, assistant, tool result, the turn is just the tool result.
      turn = json::array();
    } else {
      turn.push_back(item);
    }
  }
  return turn;
}

// The blank line ends the event. dump() without an indent escapes line breaks inside strings, so
// the data stays on its single line.
std::string sse(const std::string& event, const json& data) { return "event: " + event + "\ndata: " + data.dump() + "\n\n"; }

}  // namespace

ToolLookup findClaudeCode() {
  // The program inside the package and the launcher in .bin are checked separately; only the
  // launcher's path is handed on.
  return lookUp("claude-code", CORVANE_CLAUDE_CODE_VERSION,
                fs::path("node_modules") / "@anthropic-ai" / "claude-code" / "bin" / "claude.exe", "claude");
}

ToolLookup findCodex() {
  return lookUp("codex", CORVANE_CODEX_VERSION, fs::path("node_modules") / "@openai" / "codex" / "bin" / "codex.js",
                "codex");
}

// MARK: Model answers and requests

ModelAnswer ModelAnswer::say(std::string text) {
  ModelAnswer answer;
  answer.text = std::move(text);
  return answer;
}

ModelAnswer ModelAnswer::sayWithoutTools(std::string text) {
  ModelAnswer answer = say(std::move(text));
  // Without this flag choose() holds the answer back until a request offers tools.
  answer.evenWithoutTools = true;
  return answer;
}

namespace {

// The streamed events of one content block at `index`: a "text", "thinking" or "tool_use" block.
std::vector<std::string> blockEvents(int index, const json& block) {
  // Returns the frames in the order a client needs: start, deltas, stop, all with the same index.
  const auto frame = [](const std::string& event, const json& data) {
    return "event: " + event + "\ndata: " + data.dump() + "\n\n";
  };
  const std::string type = block.value("type", "");
  // The start event carries the block with its content emptied, because the client builds the
  // content by adding up the deltas. Leaving it in would make the content appear twice.
  json opened = block;
  std::vector<json> deltas;
  if (type == "tool_use") {
    opened["input"] = json::object();
    // A tool's input travels as JSON text, which the client joins and parses at the end of the
    // block; here the whole input is one piece.
    deltas.push_back({{"type", "input_json_delta"}, {"partial_json", block["input"].dump()}});
  } else if (type == "thinking") {
    opened["thinking"] = "";
    opened["signature"] = "";
    deltas.push_back({{"type", "thinking_delta"}, {"thinking", block.value("thinking", "")}});
    deltas.push_back({{"type", "signature_delta"}, {"signature", block.value("signature", "")}});
  } else {
    opened["text"] = "";
    deltas.push_back({{"type", "text_delta"}, {"text", block.value("text", "")}});
  }
  std::vector<std::string> frames;
  frames.push_back(frame("content_block_start", {{"type", "content_block_start"}, {"index", index}, {"content_block", opened}}));
  for (const json& delta : deltas) {
    frames.push_back(frame("content_block_delta", {{"type", "content_block_delta"}, {"index", index}, {"delta", delta}}));
  }
  frames.push_back(frame("content_block_stop", {{"type", "content_block_stop"}, {"index", index}}));
  return frames;
}

}  // namespace

ModelAnswer ModelAnswer::call(std::string tool, json input, std::string toolUseID) {
  ModelAnswer answer;
  answer.toolName = std::move(tool);
  answer.toolInput = std::move(input);
  answer.toolUseID = std::move(toolUseID);
  return answer;
}

// Entries without a string name are left out, so the list can be shorter than the body's "tools".
std::vector<std::string> ModelRequest::tools() const {
  std::vector<std::string> names;
  for (const auto& tool : body.value("tools", json::array())) {
    if (tool.contains("name") && tool["name"].is_string()) names.push_back(tool["name"].get<std::string>());
  }
  return names;
}

std::string ModelRequest::lastTurn() const { return lastTurnOf(body).dump(); }

// Searches the whole conversation, not just the last turn. The search runs over serialized JSON,
// so quotes, backslashes and line breaks must be given in escaped form: a"b is found only as a\"b.
// Script triggers are matched in the same way.
bool ModelRequest::mentions(const std::string& text) const {
  return body.value("messages", json::array()).dump().find(text) != std::string::npos ||
         body.value("input", json::array()).dump().find(text) != std::string::npos;
}

namespace {

const json* toolResultItem(const json& body, const std::string& toolUseID) {
  // Pointers into `body` itself: the caller reads the item while `body` lives.
  if (!body.is_object()) return nullptr;
  // In the Messages form a result is a block inside a message's content, tied to its call by
  // "tool_use_id".
  if (const auto messages = body.find("messages"); messages != body.end() && messages->is_array()) {
    for (const auto& message : *messages) {
      if (!message.is_object() || !message.contains("content") || !message["content"].is_array()) continue;
      for (const auto& block : message["content"]) {
        if (block.is_object() && block.value("type", "") == "tool_result" && block.value("tool_use_id", "") == toolUseID) {
          return &block;
        }
      }
    }
  }
  // In the Responses form it is an item of its own at the top level, tied to its call by
  // "call_id".
  if (const auto input = body.find("input"); input != body.end() && input->is_array()) {
    for (const auto& item : *input) {
      if (item.is_object() && item.value("type", "") == "function_call_output" && item.value("call_id", "") == toolUseID) {
        return &item;
      }
    }
  }
  return nullptr;
}

}  // namespace

// Returns an empty string both when there is no result for the call and when the result holds no
// text, so a caller cannot tell the two apart by this method alone.
std::string ModelRequest::toolResult(const std::string& toolUseID) const {
  const json* item = toolResultItem(body, toolUseID);
  if (item == nullptr) return "";
  // "content" belongs to the Messages form and "output" to the Responses form. Either may be a
  // plain string or a list of parts.
  const json content = item->contains("content") ? (*item)["content"] : item->value("output", json());
  if (content.is_string()) return content.get<std::string>();
  std::string text;
  // Text parts are joined with nothing between them and other parts are skipped. A value that is
  // neither string nor list, such as null, gives an empty text.
  for (const auto& part : content.is_array() ? content : json::array()) {
    if (part.contains("text") && part["text"].is_string()) text += part["text"].get<std::string>();
  }
  return text;
}

bool ModelRequest::toolResultIsError(const std::string& toolUseID) const {
  const json* item = toolResultItem(body, toolUseID);
  // A missing result gives false, as does one without the flag, so false alone does not show that
  // the tool ran.
  return item != nullptr && item->value("is_error", false);
}

// Reads the "status" of a JSON object at the end of the result's text. Words before the first
// brace are skipped: from 'ok {"status":"COMPLETED"}' it parses the part from the brace on and
// returns COMPLETED. Text after the object makes the parse fail and gives an empty string.
std::string ModelRequest::toolResultStatus(const std::string& toolUseID) const {
  const std::string text = toolResult(toolUseID);
  const auto start = text.find('{');
  if (start == std::string::npos) return "";
  // With exceptions turned off a failed parse yields a discarded value, which is_object() then
  // rejects.
  const json answer = json::parse(text.substr(start), nullptr, false);
  if (!answer.is_object() || !answer.contains("status") || !answer["status"].is_string()) return "";
  return answer["status"].get<std::string>();
}

// MARK: Scripted model server

ScriptedModelServer::ScriptedModelServer()
    : api_({{"/v1/messages",
             [this](const httplib::Request& request, httplib::Response& response) { answerMessages(request, response); }},
            {"/v1/responses", [this](const httplib::Request& request, httplib::Response& response) {
               // Both handlers hold `this`, so the server object must stay where it is while
               // requests can arrive.
               answerResponses(request, response);
             }}}) {}

// An entry answers one request and is then gone. choose() goes through the entries in the order
// they were added, so two with the same trigger are used one after the other, and a broad trigger
// added early can take a request meant for a later entry.
void ScriptedModelServer::script(const std::string& trigger, ModelAnswer answer) {
  std::lock_guard lock(mutex_);
  script_.push_back({trigger, std::move(answer)});
}

// This text answers whatever no entry matches, and it is not used up.
void ScriptedModelServer::setDefaultText(std::string text) {
  std::lock_guard lock(mutex_);
  defaultText_ = std::move(text);
}

// Returns a copy, so the caller can read it without the lock. A request in it may still be waiting
// for its answer, with answeredWith and answered not yet filled.
std::vector<ModelRequest> ScriptedModelServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

// Zero means that the scripted answers have been taken, not that the client has received them.
std::size_t ScriptedModelServer::pending() const {
  std::lock_guard lock(mutex_);
  return script_.size();
}

// The condition is tried before the first wait, so requests recorded earlier count too, and the
// earliest match is returned. It runs with the mutex held: it should look only at the request it
// is given and not call the server's own locking methods. The result is a copy from the moment of
// the match, or empty once the limit has passed.
std::optional<ModelRequest> ScriptedModelServer::waitFor(const std::function<bool(const ModelRequest&)>& condition,
                                                         std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  std::optional<ModelRequest> found;
  changed_.wait_for(lock, limit, [&] {
    for (const auto& request : requests_) {
      if (condition(request)) {
        found = request;
        return true;
      }
    }
    return false;
  });
  return found;
}

bool offersNamespace(const json& body, const std::string& name) {
  if (!body.is_object() || !body.contains("tools") || !body["tools"].is_array()) return false;
  return std::any_of(body["tools"].begin(), body["tools"].end(), [&](const json& tool) {
    return tool.is_object() && tool.value("type", "") == "namespace" && tool.value("name", "") == name;
  });
}

// Matching, removing the entry and recording the request happen under one lock, so two requests
// arriving together cannot take the same entry. `index` tells the caller which record is its own.
ModelAnswer ScriptedModelServer::choose(const std::string& path, const json& body, std::size_t& index) {
  // Triggers are sought in the last turn only. A prompt that fired once stays in the history of
  // later requests, and searching all of it would fire the next entry with the same trigger too
  // early.
  const std::string turn = lastTurnOf(body).dump();
  // A request that offers no tools takes only entries marked evenWithoutTools, so a side request
  // quoting the prompt does not use up an entry meant for the turn itself.
  const bool offersTools = body.is_object() && body.contains("tools") && body["tools"].is_array() && !body["tools"].empty();
  ModelAnswer answer;
  bool scripted = false;
  {
    std::lock_guard lock(mutex_);
    for (auto it = script_.begin(); it != script_.end(); ++it) {
      // A model calls only a tool it is offered: Codex leaves a tool server that is still starting
      // out of the turn.
      if (!it->answer.toolNamespace.empty() && !offersNamespace(body, it->answer.toolNamespace)) continue;
      if ((offersTools || it->answer.evenWithoutTools) && turn.find(it->trigger) != std::string::npos) {
        // The answer is moved out before the erase, which destroys the entry. The loop must stop
        // after that, as the iterator is no longer valid.
        answer = std::move(it->answer);
        script_.erase(it);
        scripted = true;
        break;
      }
    }
    if (!scripted) answer = ModelAnswer::say(defaultText_);
    ModelRequest recorded;
    recorded.path = path;
    recorded.body = body;
    recorded.received = Clock::now();
    recorded.scripted = scripted;
    // For a failure's post-mortem: every request, one line each, in files named by this prefix.
    if (const char* debug = std::getenv("CORVANE_E2E_MODEL_LOG")) {
      std::ofstream(std::string(debug) + "-" + std::to_string(api_.port()) + ".jsonl", std::ios::app)
          << json{{"path", path}, {"scripted", scripted}, {"turn", turn}, {"tools", recorded.tools()}}.dump() << "\n";
    }
    requests_.push_back(std::move(recorded));
    // A position is kept rather than a pointer, because a later push_back may move the records in
    // memory.
    index = requests_.size() - 1;
    ++messages_;
  }
  // Received is seen at once: an answer may take its time (a model still thinking).
  changed_.notify_all();
  // Runs without the lock, as it may take long or wait for something in the test, and other
  // requests must still get through. What it returns replaces the whole answer, pauses and extra
  // blocks included.
  if (answer.respond) answer = answer.respond(body);
  {
    std::lock_guard lock(mutex_);
    // Filled in only now, since respond may have turned a text into a tool call or the other way
    // round. It is set before the reply goes out.
    requests_[index].answeredWith = answer.toolName.empty() ? "text" : answer.toolName;
  }
  changed_.notify_all();
  return answer;
}

void ScriptedModelServer::answerMessages(const httplib::Request& request, httplib::Response& response) {
  // A body that is not JSON does not throw here. It fails the is_object() checks below, so it gets
  // the default model name and an answer in one piece.
  const json body = json::parse(request.body, nullptr, false);
  std::size_t index = 0;
  const ModelAnswer answer = choose("/v1/messages", body, index);
  const std::string model = body.is_object() ? body.value("model", "claude-stand-in") : "claude-stand-in";
  // Both endpoints number their answers by the shared request list, so an id also tells the
  // request's place in it: index 0 gives msg_standin1.
  const std::string id = "msg_standin" + std::to_string(index + 1);
  const bool tool = !answer.toolName.empty();
  const json block = tool ? json{{"type", "tool_use"}, {"id", answer.toolUseID}, {"name", answer.toolName},
                                 {"input", answer.toolInput}}
                          : json{{"type", "text"}, {"text", answer.text}};
  const std::string stop = tool ? "tool_use" : "end_turn";
  // Takes `this` and the index by value because the streaming callback below runs after this
  // method has returned.
  const auto finish = [this, index] {
    std::lock_guard lock(mutex_);
    requests_[index].answered = Clock::now();
  };
  // The unstreamed reply holds the main block alone; the pauses and the blocks before and after it
  // shape only the stream.
  if (!(body.is_object() && body.value("stream", false))) {
    response.set_content(CorvaneTesting::messagesAnswer(id, model, block, stop).dump(), "application/json");
    finish();
    changed_.notify_all();
    return;
  }
  std::vector<std::string> frames;
  // The frame after which the answer pauses for `endPause`: the end of the text or tool use's block.
  std::size_t pauseAfter = 0;
  if (answer.before.empty() && answer.after.empty()) {
    frames = CorvaneTesting::messagesAnswerEvents(id, model, block, stop);
    // The frame at index 3 is taken as the end of the single block, after the message start, the
    // block start and one delta. This depends on the order in which messagesAnswerEvents returns
    // its frames.
    pauseAfter = 3;
  } else {
    // Only the outer frames of this list are used: the first and the last two. The block's own
    // frames are built again below, since blocks placed before it shift its index.
    const std::vector<std::string> whole = CorvaneTesting::messagesAnswerEvents(id, model, block, stop);
    frames.push_back(whole.front());  // message_start
    // Counts content blocks and hides the request's index of the same name, which `finish` has
    // already copied.
    int index = 0;
    for (const json& extra : answer.before) {
      for (auto& frame : blockEvents(index++, extra)) frames.push_back(std::move(frame));
    }
    for (auto& frame : blockEvents(index++, block)) frames.push_back(std::move(frame));
    // With one thinking block before a text there are 1 + 4 frames, then 3 for the text: 8 in all,
    // so the pause follows frame 7, the text block's stop.
    pauseAfter = frames.size() - 1;
    for (const json& extra : answer.after) {
      for (auto& frame : blockEvents(index++, extra)) frames.push_back(std::move(frame));
    }
    frames.push_back(whole[whole.size() - 2]);  // message_delta
    frames.push_back(whole.back());              // message_stop
  }
  response.set_chunked_content_provider(
      "text/event-stream",
      [this, frames = std::move(frames), finish, pauseAfter, first = answer.firstPause, each = answer.eventPause,
       end = answer.endPause](std::size_t, httplib::DataSink& sink) {
        // One event per write, as a streaming API sends them.
        std::this_thread::sleep_for(first);
        for (std::size_t at = 0; at < frames.size(); ++at) {
          if (at > 0) std::this_thread::sleep_for(each);
          // A failed write means the client has gone. Returning false ends the stream without
          // calling finish(), so `answered` stays unset for an answer that was cut off.
          if (!sink.write(frames[at].data(), frames[at].size())) return false;
          if (at == pauseAfter) std::this_thread::sleep_for(end);
        }
        sink.done();
        // The time is stamped once the last event has been written, and the notify comes after it,
        // so that a waitFor() condition on `answered` sees the new value.
        finish();
        changed_.notify_all();
        return true;
      });
}

// Sends the answer as three events in one piece. The pauses and extra blocks of a ModelAnswer are
// used only by answerMessages.
void ScriptedModelServer::answerResponses(const httplib::Request& request, httplib::Response& response) {
  const json body = json::parse(request.body, nullptr, false);
  std::size_t index = 0;
  const ModelAnswer answer = choose("/v1/responses", body, index);
  const std::string id = "resp_standin" + std::to_string(index + 1);
  // The content's nested braces make a list holding one object. A call's arguments are sent as a
  // string of JSON, not as an object: {"a":1} becomes "{\"a\":1}".
  json item = answer.toolName.empty()
                  ? json{{"type", "message"},
                         {"role", "assistant"},
                         {"id", "msg_" + std::to_string(index + 1)},
                         {"content", {{{"type", "output_text"}, {"text", answer.text}}}}}
                  : json{{"type", "function_call"},
                         {"id", "fc_" + std::to_string(index + 1)},
                         {"call_id", answer.toolUseID},
                         {"name", answer.toolName},
                         {"arguments", answer.toolInput.dump()}};
  // Names the tool server the call belongs to. choose() takes an entry with a namespace only when
  // the request offered it.
  if (!answer.toolNamespace.empty()) item["namespace"] = answer.toolNamespace;
  std::string stream = sse("response.created", {{"type", "response.created"}, {"response", {{"id", id}}}});
  stream += sse("response.output_item.done", {{"type", "response.output_item.done"}, {"item", item}});
  stream += sse("response.completed",
                {{"type", "response.completed"},
                 {"response",
                  {{"id", id},
                   {"usage",
                    {{"input_tokens", 1},
                     {"input_tokens_details", nullptr},
                     {"output_tokens", 1},
                     {"output_tokens_details", nullptr},
                     {"total_tokens", 2}}}}}});
  response.set_content(stream, "text/event-stream");
  {
    std::lock_guard lock(mutex_);
    // Stamped when the reply is handed to the HTTP library, which sends it after this handler
    // returns.
    requests_[index].answered = Clock::now();
  }
  changed_.notify_all();
}

// MARK: Real tools

RealTools::RealTools(ToolInstallation claude, std::optional<ToolInstallation> codex)
    : claude_(std::move(claude)), codex_(std::move(codex)) {}

// The path is the same whether prepare() mounted the tool or linked it, so callers need not know
// which it was.
fs::path RealTools::claudeLauncher(const Device& device) const {
  return device.root() / "tools" / "claude-code" / claude_.launcher;
}

fs::path RealTools::codexLauncher(const Device& device) const {
  // Without an installed Codex this is only the tools/codex folder, so callers must make sure that
  // there is one before running it.
  return device.root() / "tools" / "codex" / (codex_ ? codex_->launcher : fs::path());
}

void RealTools::prepare(Device& device, const ScriptedModelServer& model) const {
  const bool mounted = devicesMountTheirHome();
  // The mount points, and the folders on the way to them, as the code identity check wants them:
  // not writable by group or others.
  std::vector<fs::path> folders = {device.root() / "tools", workspace(device), device.root() / "tmp"};
  // A mount needs an existing folder to lie on. Without mounts these two names must stay free,
  // because links are made there below and creating a link fails where something exists; for the
  // same reason prepare() can then run only once for a device.
  if (mounted) {
    for (const char* tool : {"claude-code", "codex"}) folders.push_back(device.root() / "tools" / tool);
  }
  for (const fs::path& folder : folders) {
    fs::create_directories(folder);
    // The mode is set explicitly because create_directories obeys the umask: under 002 a new
    // folder would be 0775, writable by the group.
    fs::permissions(folder, fs::perms(0755), fs::perm_options::replace);
  }
  // Narrowed again after the loop, which has just set it to 0755 with the others.
  fs::permissions(device.root() / "tmp", fs::perms(0700), fs::perm_options::replace);
  if (mounted) {
    device.addBind(claude_.folder, device.root() / "tools" / "claude-code");
    if (codex_) device.addBind(codex_->folder, device.root() / "tools" / "codex");
    // The interactive `codex` finds its app-server daemon through a lock and a socket in
    // /tmp/codex-daemon-<uid>, named after its Codex home's path, which is the same on every device
    // (their homes lie over the same folder): each device gets a folder of its own there, or one
    // device's terminal would join another's daemon, of another home, in another test.
    // Made with its mode at once: Codex refuses that folder unless it is 0700, and one left 0755 by a
    // test stopped between a make and a chmod made every later `codex sandbox` of the user refuse to
    // run (and the sandbox test skip).
    const fs::path daemonFolder = fs::path("/tmp") / ("codex-daemon-" + std::to_string(::geteuid()));
    if (::mkdir(daemonFolder.c_str(), 0700) != 0 && errno != EEXIST) {
      throw std::runtime_error("cannot make " + daemonFolder.string() + ": " + std::strerror(errno));
    }
    fs::create_directories(device.root() / "codex-daemon");
    fs::permissions(device.root() / "codex-daemon", fs::perms(0700), fs::perm_options::replace);
    device.addBind(device.root() / "codex-daemon", daemonFolder);
  } else {
    // The cache in the real home is in sight: the same paths lead to it. Each device's Codex home
    // has a path of its own, and so its own daemon.
    fs::create_directory_symlink(claude_.folder, device.root() / "tools" / "claude-code");
    if (codex_) fs::create_directory_symlink(codex_->folder, device.root() / "tools" / "codex");
  }
  // Claude Code adds /v1/messages to its base address itself, while Codex adds only /responses; so
  // the address here has no /v1 and the base_url for Codex below does.
  device.addEnvironment({
      "ANTHROPIC_BASE_URL=" + model.baseURL(),
      std::string("ANTHROPIC_API_KEY=") + anthropicKey,
      "DISABLE_AUTOUPDATER=1",
      "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1",
      std::string("OPENAI_API_KEY=") + openAIKey,
      "TMPDIR=" + (device.root() / "tmp").string(),
  });

  // What a person has once Claude Code's first start is behind them: onboarding done, the key of
  // the environment approved (it keeps the last 20 characters), the working folder trusted.
  const std::string key = anthropicKey;
  // The key must have at least 20 characters, or the subtraction wraps round and substr throws. A
  // key of 24 characters is cut from position 4.
  writeFile(device.home() / ".claude.json",
            json{{"hasCompletedOnboarding", true},
                 {"customApiKeyResponses", {{"approved", {key.substr(key.size() - 20)}}, {"rejected", json::array()}}},
                 {"projects", {{workspace(device).string(), {{"hasTrustDialogAccepted", true}}}}}}
                .dump(2),
            fs::perms(0600));

  // Codex: an API key login in its home, and the stand-in as its model provider. The headless turn
  // runs with "--ignore-user-config", which skips ~/.codex/config.toml; the system layer
  // (/etc/codex/config.toml, overlaid in the device's namespace) still counts. Without that
  // namespace the provider is the user's configuration, which the interactive `codex` reads.
  const fs::path codexHome = device.home() / ".codex";
  fs::create_directories(codexHome);
  fs::permissions(codexHome, fs::perms(0700), fs::perm_options::replace);
  writeFile(codexHome / "auth.json", json{{"auth_mode", "apikey"}, {"OPENAI_API_KEY", openAIKey}}.dump(2),
            fs::perms(0600));
  // The two top-level keys come first because TOML counts every key after a table header as part
  // of that table. For the same reason this text goes in front of the [mcp_servers.corvane] table
  // when both share one file.
  const std::string provider = "model_provider = \"standin\"\n"
                               "model = \"stand-in\"\n"
                               "[model_providers.standin]\n"
                               "name = \"Stand-in\"\n"
                               "base_url = \"" + model.baseURL() + "/v1\"\n"
                               "env_key = \"OPENAI_API_KEY\"\n"
                               "wire_api = \"responses\"\n"
                               "supports_websockets = false\n";
  // The tool server as a person registers it ("codex mcp add corvane -- ..."), and one thing more:
  // Codex starts a server with a cleared environment, so the sanitizer options that send its reports
  // to the device's folder are forwarded by name.
  writeFile(codexHome / "config.toml",
            (mounted ? std::string() : provider) +
            "[mcp_servers.corvane]\n"
            "command = " + json(device.executable().string()).dump() + "\n"
            "args = [\"--mcp-stdio\", \"--profile\", \"codex\"]\n"
            "env_vars = [\"ASAN_OPTIONS\", \"LSAN_OPTIONS\", \"UBSAN_OPTIONS\"]\n",
            fs::perms(0600));
  // Without a mount namespace nothing can be laid over /etc, and the provider already stands in
  // the user's config.toml.
  if (!mounted) return;
  const fs::path layer = device.root() / "etc-layer";
  fs::create_directories(layer / "codex");
  writeFile(layer / "codex" / "config.toml", provider, fs::perms(0644));
  device.setSystemConfigurationLayer(layer);
}

// An empty string means that the headless turn can run; otherwise the text is the reason to give
// for skipping it.
std::string RealTools::headlessCodexUnavailableReason() {
  if (devicesMountTheirHome()) return {};
  return "the headless Codex turn (codex exec --ignore-user-config) takes its model provider only from "
         "/etc/codex/config.toml, which the tests lay over /etc in a private mount namespace; only root "
         "gets one without a user namespace, in which root's files appear owned by nobody and the code "
         "identity check refuses the node (run as root to cover it)";
}

void RealTools::useRealClaude(const Device& device) const {
  // What stands at this path has to go first, because create_symlink fails on an existing name.
  // Removing a path that is not there is no error.
  fs::remove(device.claude());
  fs::create_symlink(claudeLauncher(device), device.claude());
}

void RealTools::useRealCodex(const Device& device) const {
  fs::remove(device.codex());
  fs::create_symlink(codexLauncher(device), device.codex());
}

// Returns an empty string on success and the command's output on failure. It needs the files
// prepare() wrote, and it leaves the device's codex path pointing at the real tool.
std::string RealTools::registerWithInteractiveCodex(const Device& device, const std::string& settings) const {
  useRealCodex(device);
  std::vector<std::string> add = {"mcp", "add", "corvane"};
  for (const std::string& variable : device.environment()) {
    const std::string name = variable.substr(0, variable.find('='));
    // Codex starts a tool server with a cleared environment, so the variables the server needs are
    // registered with it. The second test matches ASAN_OPTIONS, LSAN_OPTIONS and UBSAN_OPTIONS
    // alike. The whole NAME=value pair is passed on.
    if (name.rfind("XDG_", 0) == 0 || name.find("SAN_OPTIONS") != std::string::npos) {
      add.insert(add.end(), {"--env", variable});
    }
  }
  add.insert(add.end(), {"--", device.executable().string(), "--mcp-stdio", "--profile", "codex"});
  const RunResult added = runToEnd(device.options(codexLauncher(device), add), {}, std::chrono::seconds(120));
  if (added.status != 0) return "codex mcp add: " + added.standardOutput + added.standardError;
  // Top-level keys go before the tables `codex mcp add` wrote.
  const fs::path config = device.home() / ".codex" / "config.toml";
  // `settings` goes in front of the old file as it is, so it must hold top-level keys only and end
  // with a line break. A table in it would swallow the top-level keys that follow. The old content
  // is read before the file is written anew.
  writeFile(config,
            "check_for_update_on_startup = false\n" + settings + readFile(config) + "\n[projects.\"" +
                workspace(device).string() + "\"]\ntrust_level = \"trusted\"\n",
            fs::perms(0600));
  return {};
}

// MARK: Terminals

AssistantTerminal::AssistantTerminal(const Device& device, const std::vector<std::string>& command,
                                     const std::vector<std::string>& environment)
    : device_(device), socket_(device.root() / "tmux.sock") {
  // A tmux server of its own for each terminal open on the device at once.
  for (int n = 2; fs::exists(socket_); ++n) socket_ = device.root() / ("tmux-" + std::to_string(n) + ".sock");
  std::vector<std::string> more = {"TERM=xterm-256color"};
  more.insert(more.end(), environment.begin(), environment.end());
  // "-f /dev/null" keeps the user's tmux settings out, "-d" lets the command return while the
  // session runs on, and the fixed size makes the screen the same on each machine.
  std::vector<std::string> arguments = {"-S", socket_.string(), "-f", "/dev/null", "new-session", "-d", "-s", "zedi",
                                        "-x", "200", "-y", "50", "-c", RealTools::workspace(device).string()};
  // A command of one word goes through `env`: tmux starts a command of several words itself, but one
  // word through the login shell, which stays as the pane's process where that shell is a `sh` that
  // does not replace itself (Debian's default for a new user), and the pane's process must be the
  // assistant's.
  if (command.size() == 1) arguments.push_back("/usr/bin/env");
  arguments.insert(arguments.end(), command.begin(), command.end());
  const RunResult started = runToEnd(device.options("/usr/bin/tmux", arguments, more), {}, std::chrono::seconds(30));
  if (started.status != 0) {
    throw std::runtime_error("tmux did not start: " + started.standardOutput + started.standardError);
  }
  // `env` replaces itself with the command, so this process id is the assistant's own. alive() and
  // ClaudeTerminal::waitUntilReady() both rely on that.
  const std::string pane = tmux({"display-message", "-p", "-t", "zedi", "#{pane_pid}"});
  pid_ = std::atoi(pane.c_str());
  // atoi gives 0 for an empty or unreadable answer. Such a value must not reach kill(), where 0
  // means the caller's whole process group, and 1 is the init process.
  if (pid_ <= 1) throw std::runtime_error("no terminal process: " + pane);
}

AssistantTerminal::~AssistantTerminal() { close(); }

bool AssistantTerminal::alive() const {
  // Signal 0 only asks whether the process exists. A refusal for lack of permission still means
  // that it does, so only ESRCH counts as gone.
  if (::kill(pid_, 0) != 0 && errno == ESRCH) return false;
  // A process that ended but is not reaped yet (the test process is every orphan's subreaper).
  const std::string stat = readFile("/proc/" + std::to_string(pid_) + "/stat");
  // The state letter stands two characters after the name's closing parenthesis, and the last one
  // is sought because the name may contain some itself. In "4242 (node) S 1" it is at 10, and the
  // letter at 12.
  const auto close = stat.rfind(')');
  return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] != 'Z';
}

// Can be called early and again by the destructor. The flag makes the second call do nothing,
// which matters because the process id may belong to another process by then.
void AssistantTerminal::close() {
  if (closed_) return;
  closed_ = true;
  tmux({"kill-server"});
  // The assistant gets 20 seconds to end by itself after its terminal has gone. The wait after the
  // kill keeps the test from moving on while the process may still write to the device's folders.
  if (!eventually([this] { return !alive(); }, std::chrono::seconds(20))) ::kill(pid_, SIGKILL);
  eventually([this] { return !alive(); }, std::chrono::seconds(10));
}

// "-J" joins lines that tmux wrapped, so a long text can be found in one piece.
std::string AssistantTerminal::screen() const { return tmux({"capture-pane", "-p", "-J", "-t", "zedi"}); }

void AssistantTerminal::submit(const std::string& text) const {
  // "-l" types the text as it is; without it tmux would read a text such as "Enter" as the key of
  // that name.
  tmux({"send-keys", "-t", "zedi", "-l", text});
  // Enter is sent only once the text shows, as a tool still drawing its screen may not have taken
  // the typed keys yet. A text that was on the screen before also passes this check.
  if (!eventually([&] { return screen().find(text) != std::string::npos; }, std::chrono::seconds(120))) {
    throw std::runtime_error("the typed prompt did not appear; screen:\n" + screen());
  }
  press("Enter");
}

// Takes tmux's key names, such as "Enter" or "C-u", not text to type.
void AssistantTerminal::press(const std::string& key) const { tmux({"send-keys", "-t", "zedi", key}); }

// Runs as a client outside the device and reaches the terminal's server by its socket file alone.
// The exit status is not reported: a failed call gives whatever it printed, often nothing.
std::string AssistantTerminal::tmux(const std::vector<std::string>& arguments) const {
  ChildOptions options;
  options.program = "/usr/bin/tmux";
  options.arguments = {"-S", socket_.string()};
  options.arguments.insert(options.arguments.end(), arguments.begin(), arguments.end());
  options.environment = {"PATH=/usr/bin:/bin", "LANG=C.UTF-8"};
  return runToEnd(options, {}, std::chrono::seconds(20)).standardOutput;
}

// A person allows this system's tools once; the session asks nothing more.
ClaudeTerminal::ClaudeTerminal(const Device& device, const RealTools& tools, const std::vector<std::string>& environment)
    : AssistantTerminal(device, {tools.claudeLauncher(device).string(), "--allowedTools", "mcp__corvane"}, environment) {}

std::string ClaudeTerminal::waitUntilReady() const {
  // The session's record is named after the process id, so process 4242 is looked up as 4242.json.
  const fs::path record = device_.home() / ".claude" / "sessions" / (std::to_string(pid()) + ".json");
  std::string sessionID;
  const bool ready = eventually(
      [&] {
        // The file may be missing or half written while the tool starts. A failed parse just leads
        // to another try.
        const json value = json::parse(readFile(record), nullptr, false);
        if (!value.is_object() || !value.contains("messagingSocketPath") || !value.contains("sessionId")) return false;
        std::error_code error;
        if (!fs::is_socket(value["messagingSocketPath"].get<std::string>(), error)) return false;
        sessionID = value["sessionId"].get<std::string>();
        // The record and its socket can exist before the input box does, so the prompt sign must
        // show as well.
        return screen().find("\u276f") != std::string::npos;
      },
      std::chrono::seconds(240));
  if (!ready) throw std::runtime_error("the Claude Code session did not become ready; screen:\n" + screen());
  return sessionID;
}

std::string ClaudeTerminal::transcript(const std::string& sessionID) const {
  std::error_code error;
  // The session's project folder is not known here, so all of them are searched. A folder that is
  // missing or cannot be read ends the search, and the result is empty.
  for (auto it = fs::recursive_directory_iterator(device_.home() / ".claude" / "projects", error);
       it != fs::recursive_directory_iterator(); it.increment(error)) {
    if (it->path().filename() == sessionID + ".jsonl") return readFile(it->path());
  }
  return {};
}

// True when the last user or assistant record is an answer that ended its turn. A last record of
// the user is a prompt or tool result still waiting for an answer, and a stop for "tool_use" means
// that the turn goes on. An empty transcript gives false.
bool ClaudeTerminal::idle(const std::string& sessionID) const {
  {
    std::istringstream lines(transcript(sessionID));
    json last;
    for (std::string line; std::getline(lines, line);) {
      // The tool may be writing while this reads, so a last line that is cut short is skipped.
      json record = json::parse(line, nullptr, false);
      if (!record.is_object()) continue;
      const std::string type = record.value("type", "");
      if (type == "user" || type == "assistant") last = std::move(record);
    }
    // The stop reason is compared as a JSON value, because it can be null and reading null as a
    // string would throw.
    return last.is_object() && last.value("type", "") == "assistant" && last.contains("message") &&
           last["message"].is_object() && last["message"].value("stop_reason", json()) == "end_turn";
  }
}

CodexTerminal::CodexTerminal(const Device& device, const RealTools& tools, const std::vector<std::string>& environment)
    : AssistantTerminal(device, {tools.codexLauncher(device).string()}, environment) {}

namespace {
std::vector<std::string> codexCommand(const std::string& launcher, const std::vector<std::string>& arguments) {
  std::vector<std::string> command{launcher};
  command.insert(command.end(), arguments.begin(), arguments.end());
  return command;
}
}  // namespace

CodexTerminal::CodexTerminal(const Device& device, const RealTools& tools, const std::vector<std::string>& environment,
                             const std::vector<std::string>& arguments)
    : AssistantTerminal(device, codexCommand(tools.codexLauncher(device).string(), arguments), environment) {}

CodexTerminal::CodexTerminal(const Device& device, const std::filesystem::path& launcher,
                             const std::vector<std::string>& environment)
    : AssistantTerminal(device, {launcher.string()}, environment) {}

// The sign sought is the one in front of Codex's input box.
void CodexTerminal::waitUntilReady() const {
  if (!eventually([&] { return screen().find("\u203a") != std::string::npos; }, std::chrono::seconds(240))) {
    throw std::runtime_error("the interactive Codex did not become ready; screen:\n" + screen());
  }
}

// Types the text until one more copy of it shows than before, then presses Enter. If an earlier
// prompt left one copy on the screen, the count must reach 2. A try that shows nothing within 10
// seconds is cleared and typed again, and no new try starts after 120 seconds.
void CodexTerminal::submit(const std::string& text) const {
  // The same prompt may already show, submitted before: it shows once more when typed.
  const auto count = [&] {
    const std::string now = screen();
    std::size_t found = 0;
    for (auto at = now.find(text); at != std::string::npos; at = now.find(text, at + text.size())) ++found;
    return found;
  };
  const std::size_t before = count();
  const auto shown = [&] { return count() > before; };
  const Clock::time_point until = Clock::now() + std::chrono::seconds(120);
  bool done = false;
  while (!done && Clock::now() < until) {
    tmux({"send-keys", "-t", "zedi", "-l", text});
    done = eventually(shown, std::chrono::seconds(10));
    // What did show of it, if anything, goes: Ctrl-U clears the prompt box up to the cursor.
    if (!done) press("C-u");
  }
  if (!done) throw std::runtime_error("the typed prompt did not appear; screen:\n" + screen());
  press("Enter");
}

// One line for each request, for a failure message, with the turn cut to 400 characters. An empty
// "answered=" means that the answer's respond function had not returned yet.
std::string summary(const ScriptedModelServer& model) {
  std::string text;
  for (const auto& request : model.requests()) {
    text += request.path + " tools=" + std::to_string(request.tools().size()) + " answered=" + request.answeredWith +
            " turn=" + request.lastTurn().substr(0, 400) + "\n";
  }
  return text;
}

// One line for each ledger entry of both profiles: device, profile, engine and state, then the
// time and target of each transition in turn.
std::string turns(const Device& device) {
  std::string text;
  for (const std::string profile : {"claude", "codex"}) {
    for (const json& turn : ledgerEntries(device, profile)) {
      text += device.root().filename().string() + " " + profile + " " + turn.value("engine_name", "") + ": " +
              turn.value("state", "");
      for (const auto& step : turn.value("transitions", json::array())) {
        text += " " + step.value("at", "") + " " + step.value("to", "");
      }
      text += "\n";
    }
  }
  return text;
}

// Presses again as long as the question stands, since a key sent while the screen is redrawn can
// be lost. The limit is checked only before a press: with 20 seconds, presses come at about 0, 9
// and 18, and false is returned at about 27. If nothing is asked, it returns true without
// pressing.
bool answerWhileAsked(const std::function<bool()>& asking, const std::function<void()>& press,
                      std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (asking()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    press();
    eventually([&] { return !asking(); }, std::chrono::seconds(9));
  }
  return true;
}

bool allDeliveriesCompleted(const json& state) {
  const json deliveries = state.value("deliveries", json::array());
  // all_of is true for an empty list, so a state without deliveries is ruled out first. Envelopes
  // still in the state also mean that the work is not finished.
  if (deliveries.empty() || !state.value("envelopes", json::array()).empty()) return false;
  return std::all_of(deliveries.begin(), deliveries.end(),
                     [](const json& delivery) { return delivery.value("state", "") == "COMPLETED"; });
}

// Finds the session file that contains the text and takes the thread's id from its name. The text
// is compared with the raw JSON lines, so it must be free of characters that JSON escapes.
std::string threadWithPrompt(const Device& device, const std::string& text) {
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(device.home() / ".codex" / "sessions", error);
       it != fs::recursive_directory_iterator(); it.increment(error)) {
    const std::string name = it->path().filename().string();
    // The name ends in a 36-character id and the 6 characters of ".jsonl", 42 together. For a name
    // of 70 characters the id starts at 28. The length check keeps the subtraction from wrapping
    // round.
    if (name.rfind("rollout-", 0) == 0 && name.size() > 42 && readFile(it->path()).find(text) != std::string::npos) {
      return name.substr(name.size() - 42, 36);
    }
  }
  return {};
}

}  // namespace EndToEnd
