#pragma once

// The world of one end-to-end case: the standalone relay double as a process, an installed prefix
// (a copy of the executable beside its data folder, whose Info.json names the double), and devices,
// each a fresh home of its own with private data, configuration and runtime folders and a private
// folder of fake assistants (trusted scripts named `codex` and `claude`).

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "EndToEndProcesses.hpp"
#include "TestSupport/TemporaryDirectory.hpp"

namespace EndToEnd {

using nlohmann::json;

class Device;

// The Claude Code session in which Bruno's Claude assistant works, when it does.
extern const std::string claudeSessionID;

// Standard Base64 of a text (the connection prompt's dizevu name).
std::string base64(const std::string& text);
// A fresh request id: 32 lower-case hex digits.
std::string freshRequestID();
// Where a device keeps the joins of its AIs that wait for their admission.
std::filesystem::path joinsFile(const Device& device);
// The registrations in a profile's catalog file.
json catalogRegistrations(const Device& device, const std::string& profile = "codex");

// The relay double program (corvane-relay-double) as a child, with its control commands.
class RelayDoubleProcess {
 public:
  explicit RelayDoubleProcess(const std::filesystem::path& folder);

  // "https://127.0.0.1:<port>/api/v1": the value Info.json carries.
  const std::string& address() const { return address_; }
  const std::string& host() const { return host_; }
  const std::filesystem::path& caFile() const { return caFile_; }
  pid_t pid() const { return process_->pid(); }
  // Where the double writes its sanitizer reports (the library code it runs is instrumented), one
  // file a report.
  const std::filesystem::path& sanitizerReports() const { return sanitizerReports_; }

  // One control command and its answer; a refused command fails the test.
  json command(const json& request, std::chrono::milliseconds answerLimit = std::chrono::seconds(60));
  json state() { return command({{"command", "state"}}); }
  json requests() { return command({{"command", "requests"}}).at("requests"); }
  // The recorded requests with this method whose operation path matches the pattern.
  std::vector<json> requestsMatching(const std::string& method, const std::string& pattern,
                                     const std::optional<std::string>& device = std::nullopt);
  // Waits until at least `count` such requests are recorded; false after the limit.
  bool waitForRequests(const std::string& method, const std::string& pattern, std::size_t count,
                       const std::optional<std::string>& device = std::nullopt,
                       std::chrono::milliseconds limit = std::chrono::seconds(60));
  // With `device`, only that device's requests are refused.
  void fail(const std::string& method, const std::string& pattern, int status, const std::string& code,
            const std::string& retry = "EXACT_REQUEST", bool rotateNonce = false, int count = 1,
            const std::optional<std::string>& device = std::nullopt);
  void hold(const std::string& method, const std::string& pattern);
  bool waitHeld(std::chrono::milliseconds limit = std::chrono::seconds(60));
  void release();
  // The held request is carried out, and its connection cut before any answer.
  void releaseWithoutAnswer();
  // SIGTERM, then its exit status.
  std::optional<int> terminate();
  // Ends it as a test's end does, through SIGTERM, so that a sanitizer build's leak check runs: what
  // was wrong with that end (a status other than 0, with its log), or nothing. Its reports are then
  // in `sanitizerReports()`.
  std::string finish();

 private:
  std::filesystem::path log_;
  std::filesystem::path sanitizerReports_;
  std::unique_ptr<ChildProcess> process_;
  std::string address_;
  std::string host_;
  std::filesystem::path caFile_;
};

// <root>/bin/RadedazAvu (a copy of the built executable) and <root>/share/corvane-zedi (a copy of
// the build's data folder) with Info.json naming the relay.
class InstalledPrefix {
 public:
  InstalledPrefix(const std::filesystem::path& root, const std::string& relayAddress);
  const std::filesystem::path& executable() const { return executable_; }
  const std::filesystem::path& accountHelper() const { return accountHelper_; }
  std::filesystem::path dataFolder() const { return root_ / "share" / "corvane-zedi"; }

 private:
  std::filesystem::path root_;
  std::filesystem::path executable_;
  std::filesystem::path accountHelper_;
};

// One person's computer: its own home, data, configuration and runtime folders, and a folder of
// fake assistants that is the first entry of PATH.
class Device {
 public:
  Device(const std::filesystem::path& root, const InstalledPrefix& prefix, const RelayDoubleProcess& relay);

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path home() const { return root_ / "home"; }
  // The path at which the device's processes see `home()` (their HOME): the password database's
  // home where devices mount their home over it, else `home()` itself.
  std::filesystem::path processHome() const { return devicesMountTheirHome() ? databaseHome() : home(); }
  std::filesystem::path data() const { return root_ / "data"; }
  std::filesystem::path config() const { return root_ / "config"; }
  std::filesystem::path assistants() const { return root_ / "assistants"; }
  std::filesystem::path logs() const { return root_ / "logs"; }
  // Where the device's processes write their sanitizer reports, one file a process.
  std::filesystem::path sanitizerReports() const { return root_ / "sanitizer"; }
  std::filesystem::path codex() const { return assistants() / "codex"; }
  std::filesystem::path claude() const { return assistants() / "claude"; }
  std::filesystem::path profile(const std::string& name) const { return data() / "Corvane" / "profiles" / name; }
  const std::filesystem::path& executable() const { return prefix_.executable(); }

  // The environment of every process of this device: the private folders, the relay's CA through
  // SSL_CERT_FILE, the fake assistants first on PATH, no proxy.
  std::vector<std::string> environment(const std::vector<std::string>& more = {}) const;

  // The executable in a mode, to its end, with `input` on standard input.
  RunResult run(const std::vector<std::string>& arguments, const std::string& input = {},
                std::chrono::milliseconds limit = std::chrono::seconds(60)) const;
  // The account helper (what a person does in the windows), to its end; its one JSON line. Later
  // entries of `environment` replace earlier ones of the same name.
  json account(const std::vector<std::string>& arguments, const std::vector<std::string>& environment = {}) const;
  // A fake assistant's own command (for example `codex mcp-session ...`), standard error logged.
  std::unique_ptr<ChildProcess> startAssistant(const std::filesystem::path& tool, const std::vector<std::string>& arguments,
                                               const std::string& logName) const;
  // The executable in a mode, run by a fake assistant as its own child (as an assistant runs the
  // skill's commands), to its end.
  RunResult runAsAssistant(const std::filesystem::path& tool, const std::vector<std::string>& arguments,
                           const std::string& input = {},
                           std::chrono::milliseconds limit = std::chrono::seconds(120)) const;
  // A shell command line (`/bin/sh -c`), run by a fake assistant as its own child, as an assistant
  // runs the command of a prompt that was pasted into it; left running.
  std::unique_ptr<ChildProcess> startShellAsAssistant(const std::filesystem::path& tool, const std::string& commandLine,
                                                      const std::string& logName) const;
  // The same, left running.
  std::unique_ptr<ChildProcess> startAsAssistant(const std::filesystem::path& tool,
                                                 const std::vector<std::string>& arguments,
                                                 const std::string& logName) const;
  // The tray application, its own node ready.
  std::unique_ptr<class Application> startApplication(const std::string& logName = "application") const;
  // What a log file of this device holds so far (for failure messages).
  std::string log(const std::string& name) const;

  // The headless turns the fake assistants ran, in order (lines of invocations.jsonl).
  std::vector<json> invocations() const;
  // The headless turns that started (a killed one included).
  std::vector<json> startedTurns() const;
  // Whether a fake tool of this device is holding a turn now ("hold-turns" exists).
  bool turnHeld() const;
  // From now on the device's notices are recorded: a `notify-send` in the fake assistants' folder,
  // first on PATH, writes each notice's text as a line of notices.log there; `notices` reads them.
  void recordNotices() const;
  std::vector<std::string> notices() const;

  // Every later process of this device also gets these folders mounted (source over target, in its
  // private namespace) and this read-only layer over /etc: the real assistants' installation and
  // their system-wide configuration. Only where devices mount their home (devicesMountTheirHome).
  void addBind(const std::filesystem::path& source, const std::filesystem::path& target);
  void setSystemConfigurationLayer(const std::filesystem::path& layer) { systemLayer_ = layer; }
  // More environment for every later process of this device (an assistant's model API, its key).
  void addEnvironment(const std::vector<std::string>& more);

 // Options of a process of this device: its environment (later entries of `environment` replace
  // earlier ones of the same name), its home as "~", its folder as working directory.
  ChildOptions options(const std::filesystem::path& program, std::vector<std::string> arguments,
                       const std::vector<std::string>& environment = {}) const;

 private:

  std::filesystem::path root_;
  const InstalledPrefix& prefix_;
  std::string relayCAFile_;
  std::vector<std::pair<std::filesystem::path, std::filesystem::path>> binds_;
  std::optional<std::filesystem::path> systemLayer_;
  std::vector<std::string> extraEnvironment_;
};

// The tray application (the executable without a mode, on Qt's offscreen platform unless
// `environment` names another display): it resumes the stored authority and runs the in-process
// profile nodes. `start` returns once its node of `profile` has written its ready record.
class Application {
 public:
  Application(const class Device& device, std::string logName,
              const std::vector<std::string>& environment = {"QT_QPA_PLATFORM=offscreen"});
  // Quits it (as `quit`) when it still runs; one that does not end fails the test.
  ~Application();
  pid_t pid() const { return process_->pid(); }
  // Ends it as a logout does (SIGTERM), and waits; its exit status (128 + the signal when one ended
  // it), nothing when it still ran after the wait.
  std::optional<int> quit();
  // Waits for an end the application comes to by itself (a quit a person chose): its exit status,
  // nothing when it still runs after the limit.
  std::optional<int> waitForEnd(std::chrono::milliseconds limit);
  // Ends it at once (SIGKILL), and waits.
  void kill();
  // Whether the node of `profile` answers with this process's ready record.
  bool nodeReady(const std::string& profile = "codex") const;

 private:
  const class Device& device_;
  std::string logName_;
  std::unique_ptr<ChildProcess> process_;
};

// An assistant that started `RadedazAvu --mcp-stdio` and speaks MCP to it through the fake
// assistant's own client (Python's standard library, not the project's MCP code).
class AssistantSession {
 public:
  AssistantSession(const Device& device, const std::filesystem::path& tool, const std::string& profile,
                   const std::vector<std::string>& serverArguments = {}, const std::string& logName = "assistant");

  bool ready() const { return ready_; }
  const json& hello() const { return hello_; }
  std::vector<std::string> tools() const;
  // One tool call: {"isError","text","structured"} or {"error"}.
  json call(const std::string& name, const json& arguments);
  // Ends the session; the MCP server's exit status.
  int finish();

 private:
  std::unique_ptr<ChildProcess> process_;
  json hello_;
  bool ready_ = false;
};

// Every case: a fresh temporary root, the relay double, the installed prefix, and any devices.
class EndToEndTest : public ::testing::Test {
 protected:
  EndToEndTest();
  ~EndToEndTest() override;
  // Skips the case where the machine cannot give a process a private mount namespace (every device
  // process runs in one, with the device's home over the user's), saying why.
  void SetUp() override;
  void TearDown() override;

  Device& addDevice(const std::string& name);
  // A device whose copy is its own, installed in its home as `cmake --install --prefix ~/.local`
  // lays it out (<home>/.local/bin/RadedazAvu), instead of the shared prefix's.
  Device& addDeviceWithItsOwnCopy(const std::string& name);

  // The sanitizer reports that the relay double and every device's processes have left so far, each
  // with whose it is and its opening text.
  std::vector<std::string> sanitizerReports() const;

  // Ana and Bruno, two people with one device each, enrolled through the set-up form, their
  // applications running, and their Codex assistants in one dizevu: Ana's created it by connecting,
  // Bruno's joined with Ana's invitation, which Ana admitted.
  struct Meeting {
    Device* ana = nullptr;
    Device* bruno = nullptr;
    std::unique_ptr<Application> anaApp;
    std::unique_ptr<Application> brunoApp;
    std::string dizevuID;
    std::string anaDevice;
    std::string brunoDevice;
    std::string anaAI;
    std::string brunoAI;
  };
  // With `brunoUsesClaude` Bruno's assistant is his Claude Code (`claude`), served by his
  // application's "claude" node.
  Meeting meetInOneDizevu(const std::string& dizevuName = "Equipo", bool brunoUsesClaude = false);
  // The same with Ana's assistant a Claude Code too when `anaUsesClaude`, and `prepare` run on each
  // device before anything of it starts.
  Meeting meetInOneDizevu(const std::string& dizevuName, bool brunoUsesClaude, bool anaUsesClaude,
                          const std::function<void(Device&)>& prepare);

  // The openings of the join tests.
  // A person enrolled through the set-up form as "<device's folder name>@example.com"; the device id.
  static std::string enrol(const Device& device);
  // Ana and Bruno (devices "ana" and "bruno") enrolled, their applications running, and Ana's
  // assistant's dizevu of that name, made by connecting. With `brunosOwnCopy` Bruno's device runs a
  // copy installed in his own home (addDeviceWithItsOwnCopy).
  struct TwoPeople {
    Device* ana = nullptr;
    Device* bruno = nullptr;
    std::unique_ptr<Application> anaApp;
    std::unique_ptr<Application> brunoApp;
    std::string anaDevice;
    std::string brunoDevice;
  };
  TwoPeople enrolTwoAndCreate(const std::string& dizevuName = "Equipo", bool brunosOwnCopy = false);
  // An invitation to the inviter's dizevu of that name, made as her popover makes it: her application
  // quits first, for the helper to hold the runtime. Its token.
  static std::string invite(const Device& inviter, std::unique_ptr<Application>& inviterApp,
                            const std::string& dizevuName);
  // The connect command's arguments of an invitation's prompt.
  static std::vector<std::string> joinPrompt(const std::string& dizevuName, const std::string& token);
  // The invitee's assistant (its Codex, or its Claude Code from an open session of its own) runs the
  // prompt, left running once its acceptance is in: the first read of the acceptance state tells that
  // the invitation is unused, the second follows the acceptance.
  std::unique_ptr<ChildProcess> startJoin(const Device& invitee, const std::filesystem::path& tool,
                                          const std::string& dizevuName, const std::string& token,
                                          const std::string& logName = "join");
  // The invitee's Codex joins the inviter's dizevu of that name, and its application quits while the
  // join waits, which ends the wait with the join kept. The prompt's arguments.
  std::vector<std::string> joinLeftWaiting(const Device& inviter, std::unique_ptr<Application>& inviterApp,
                                           const Device& invitee, std::unique_ptr<Application>& inviteeApp,
                                           const std::string& dizevuName);
  // The inviter admits the AIs that wait for her dizevu of that name (her popover's "Aceptar"), then
  // starts her application again under that log name.
  static void approve(const Device& inviter, std::unique_ptr<Application>& inviterApp, const std::string& dizevuName,
                      const std::string& logName = "application");

  // One "corvane.message.send" from `from`'s assistant (a fresh MCP session) to `recipientAI`; the
  // tool result ({"isError","text","structured"}). A given request id repeats a send.
  json send(const Device& from, const std::string& dizevuID, const std::string& recipientAI, const std::string& body,
            const std::string& requestID = freshRequestID());
  // The delivery states of a sent event by recipient AI, as the sender's assistant reads them with a
  // one-shot command (none when they cannot be read).
  static std::map<std::string, std::string> deliveryStates(const Device& sender, const std::string& eventID);
  // The state of an event sent to one AI ("" when it cannot be read or names other than one delivery).
  static std::string deliveryState(const Device& sender, const std::string& eventID);
  // The states of the entries of a device's Codex invocation ledger.
  static std::vector<std::string> ledgerStates(const Device& device);

  static std::filesystem::path testFoldersParent();

  struct LeftoverGuard {
    LeftoverGuard();
    ~LeftoverGuard();
  };
  LeftoverGuard guard_;  // first member: ends what is left only after everything else is gone
  // Under the folder that the test command names for the tests' folders, when it names one: a test
  // stopped before its end (its time limit) leaves its devices' sanitizer reports there, and the
  // test command reads them.
  CorvaneTesting::TemporaryDirectory root_{"corvane-e2e", testFoldersParent()};
  RelayDoubleProcess relay_{root_.path() / "relay"};
  InstalledPrefix prefix_{root_.path() / "prefix", relay_.address()};
  std::vector<std::unique_ptr<InstalledPrefix>> ownPrefixes_;
  std::vector<std::unique_ptr<Device>> devices_;
};

// Checks `condition` until it holds or the limit passes, and once more at the limit; its last answer.
// The pause after a check is twice as long as the check took, and grows with the wait to a tenth of
// it (at most a second): a check is load on the processes it waits for.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(60));

// How long a check waits for what the node writes at a later look at an input it queued into a
// person's Codex thread: the looks come every 5 s, and up to a minute apart while Codex does not
// answer; each look may take an exchange's 15 s, and the test command can move every look later.
inline constexpr std::chrono::seconds queuedInputLookLimit{150};

// Every report that a sanitizer wrote into `folder` (one file a report), each headed by `whose` it
// is and the file's name, with its opening text.
std::vector<std::string> sanitizerReportsIn(const std::filesystem::path& folder, const std::string& whose);

// A whole file as it is ("" when it cannot be read), and a file written whole with the given
// permissions (throws when it cannot be written).
std::string readFile(const std::filesystem::path& file);
void writeFile(const std::filesystem::path& file, const std::string& text, std::filesystem::perms mode);

// The entries of a device's Codex invocation ledger, and a text's lines that are not empty.
std::vector<json> ledgerEntries(const Device& device, const std::string& profile = "codex");
std::vector<std::string> nonEmptyLines(const std::string& text);

// Paths of the build, set by CMake.
std::filesystem::path builtExecutable();
std::filesystem::path builtAccountHelper();
std::filesystem::path builtDataFolder();
std::filesystem::path relayDoubleProgram();
std::filesystem::path fakeAssistantScript();

// Ana's Claude Code joins the dizevu of the meeting beside her Codex, from an open session of its own;
// her nodes serve both once it returns, her Claude's turns are held, and each of her assistants answers
// in its own words. The new AI's id.
std::string joinAnasClaudeBesideHerCodex(Device& ana, const Application& anaApp, const std::string& anaDevice,
                                         const std::string& anaAI, RelayDoubleProcess& relay);

}  // namespace EndToEnd
