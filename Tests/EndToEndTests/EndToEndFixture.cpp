/*
 * Drives end-to-end tests by running the real executable, a relay double and fake assistants as
 * separate processes and watching them through pipes, files, signals and exit statuses. The relay
 * double starts first, since its address goes into the installed copy of the program and its CA
 * file into the environment of the devices. Each device has a private folder, and the processes it
 * starts get their environment from one place, so that they share its data and logs. Because the
 * nodes work in the background, the helpers wait by polling the relay's recorded requests and the
 * files the nodes write, not by fixed sleeps. The case joins these parts into ready scenes, such
 * as two people connected to one dizevu, and at its end turns a failed relay exit or a sanitizer
 * finding into a test failure.
 */
#include "EndToEndFixture.hpp"

#include "CorvaneRaveded/DeviceCredential.hpp"
#include "CorvaneRaveded/WireCrypto.hpp"
#include "TestSupport/ExecutableRun.hpp"
#include "TestSupport/LeakChecking.hpp"
#include "TestSupport/LeftoverSweep.hpp"

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace EndToEnd {

namespace fs = std::filesystem;

// These five paths are macros that the build must define when it compiles this file, so the tests
// run the programs of that same build.
std::filesystem::path builtExecutable() { return CORVANE_E2E_EXECUTABLE; }
std::filesystem::path builtAccountHelper() { return CORVANE_E2E_ACCOUNT_HELPER; }
std::filesystem::path builtDataFolder() { return CORVANE_E2E_DATA_FOLDER; }
std::filesystem::path relayDoubleProgram() { return CORVANE_E2E_RELAY_DOUBLE; }
std::filesystem::path fakeAssistantScript() { return CORVANE_E2E_FAKE_ASSISTANT; }

namespace {

void makePrivateFolder(const fs::path& folder) {
  // Folders that are made on the way to the last one keep the mode the umask gives them; just the
  // last is narrowed to its owner, and that also when it existed before.
  fs::create_directories(folder);
  ::chmod(folder.c_str(), 0700);
}

}  // namespace

// Replaces the whole file. The parent folder must exist already, as an output stream creates none
// and the call would then throw.
void writeFile(const fs::path& file, const std::string& text, fs::perms mode) {
  std::ofstream stream(file, std::ios::binary | std::ios::trunc);
  stream << text;
  // A short text may stay in the stream's buffer until here, so a full disk can show first at the
  // close; the check has to come after it.
  stream.close();
  if (!stream) throw std::runtime_error("cannot write " + file.string());
  // The mode is set exactly, whatever the umask left: a script written with 0700 becomes
  // executable here, and no earlier.
  fs::permissions(file, mode, fs::perm_options::replace);
}

// Whole-buffer copy: it also reads /proc files of processes that may end meanwhile, where a
// character iterator would throw.
std::string readFile(const fs::path& file) {
  // A file that cannot be opened gives an empty string and no error. Callers rely on it: a log or
  // a list that no process has written yet reads as empty.
  std::ifstream stream(file, std::ios::binary);
  std::ostringstream whole;
  whole << stream.rdbuf();
  return whole.str();
}

// The one session id that the helpers below write to session.json before a fake Claude connects,
// so that tests can compare against a known value.
const std::string claudeSessionID = "6f1d2a4e-7b3c-4d5e-9f80-1a2b3c4d5e6f";

// Encodes the bytes as they stand, so accented UTF-8 names pass unchanged. "Equipo", six bytes,
// becomes the eight characters RXF1aXBv.
std::string base64(const std::string& text) {
  return CorvaneRaveded::CanonicalBase64::encode(
      CorvaneRaveded::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// Sixteen random bytes give 32 hexadecimal characters, so two calls do not repeat an id in
// practice.
std::string freshRequestID() { return CorvaneRaveded::Hex::encode(CorvaneRaveded::WireCrypto::secureRandom(16)); }

// A missing, half-written or malformed catalog counts as one without registrations: the parse is
// told not to throw, and a discarded value is no object. Callers therefore have to check the size
// before they index.
json catalogRegistrations(const Device& device, const std::string& profile) {
  const json catalog =
      json::parse(readFile(device.profile(profile) / "v1" / "registration" / "mcp-registration-catalog.json"), nullptr,
                  false);
  return catalog.is_object() ? catalog.value("registrations", json::array()) : json::array();
}

// Polls the condition until it holds or the limit passes, and returns whether it held. The
// condition is checked before the deadline is, so it runs at least once even with a limit of zero,
// and an exception it throws ends the wait.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + limit;
  while (true) {
    const auto began = std::chrono::steady_clock::now();
    if (condition()) return true;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    // Every check is load taken from the processes it waits for: a read of the relay double's
    // state is work for it, a check that starts processes (an assistant's one-shot command) a
    // second or more of a core in a sanitizer build. What is awaited comes at the nodes' looks,
    // seconds apart: the pause after a check is twice as long as the check was, and grows with the
    // wait to a tenth of it, up to a second, so that a long wait costs few checks and ends at most
    // a tenth later than what it waits for.
    const std::chrono::steady_clock::duration least = std::chrono::milliseconds(20);
    const std::chrono::steady_clock::duration most = std::chrono::seconds(1);
    // With an instant check, 50 ms into the wait the pause is the least, 20 ms; at 4 s it is 400
    // ms; at 15 s a tenth would be 1.5 s and is cut to 1 s. A check that itself took 800 ms is
    // followed by 1.6 s. All three values need the same duration type for std::max, which is why
    // the bounds are declared as steady_clock durations.
    const auto pause = std::max({least, 2 * (now - began), std::min(most, (now - start) / 10)});
    // The last pause is cut at the deadline, so that one more check is made there and a change in
    // the final stretch is still seen.
    std::this_thread::sleep_for(std::min(pause, deadline - now));
  }
}

// MARK: Relay double

RelayDoubleProcess::RelayDoubleProcess(const fs::path& folder)
    : log_(folder / "relay.log"), sanitizerReports_(folder / "sanitizer") {
  // Both folders have to exist before the child starts: its log and its sanitizer reports are
  // opened inside them.
  makePrivateFolder(folder);
  makePrivateFolder(sanitizerReports_);
  ChildOptions options;
  options.program = relayDoubleProgram();
  options.arguments = {"--ca-file", (folder / "ca.pem").string()};
  // Its reports go to files of their own, which the test reads at its end, not into its log.
  options.environment = {"PATH=/usr/bin:/bin", "ASAN_OPTIONS=log_path=" + (sanitizerReports_ / "asan").string(),
                         "UBSAN_OPTIONS=print_stacktrace=1:log_path=" + (sanitizerReports_ / "ubsan").string()};
  options.standardErrorFile = log_;
  process_ = std::make_unique<ChildProcess>(options);
  // The first line on the double's output tells that it is up and where it listens. The
  // constructor blocks for it, so whoever holds this object can already use its address, host and
  // CA file.
  const auto line = process_->readLine(std::chrono::seconds(30));
  if (!line) throw std::runtime_error("the relay double did not start");
  const json ready = json::parse(*line);
  address_ = ready.at("address").get<std::string>();
  host_ = ready.at("host").get<std::string>();
  caFile_ = ready.at("ca_file").get<std::string>();
}

// One line out, one line back: dump() without indentation escapes line breaks inside strings, so a
// request stays on a single line. The next request must wait for this answer, which also means
// that two threads must not use it at once.
json RelayDoubleProcess::command(const json& request, std::chrono::milliseconds answerLimit) {
  process_->write(request.dump() + "\n");
  const auto line = process_->readLine(answerLimit);
  if (!line) throw std::runtime_error("the relay double did not answer " + request.dump());
  json answer = json::parse(*line);
  // An answer without a true "ok" counts as a refusal and throws, so callers can read the other
  // fields without checking it again.
  if (!answer.value("ok", false)) throw std::runtime_error("the relay double refused " + request.dump() + ": " + *line);
  return answer;
}

// Method and pattern are both regular expressions and must match the whole text: "/envelopes" does
// not match "/envelopes/7", while "GET|POST" takes either method. Without a device, the requests
// of all devices count.
std::vector<json> RelayDoubleProcess::requestsMatching(const std::string& method, const std::string& pattern,
                                                       const std::optional<std::string>& device) {
  // Built once for the whole list: a check reads every request the test's relay has recorded so far.
  const std::regex methods(method);
  const std::regex expression(pattern);
  std::vector<json> matching;
  for (const auto& record : requests()) {
    // The plain comparison of the device comes first, so that the regular expressions run just on
    // the records that can still match.
    if (device && record.at("device") != *device) continue;
    if (!std::regex_match(record.at("method").get<std::string>(), methods) ||
        !std::regex_match(record.at("path").get<std::string>(), expression)) continue;
    matching.push_back(record);
  }
  return matching;
}

// The count is a total over all that the relay has recorded, not over what arrives from now on. To
// wait for something new, take the current number first and ask for more: after 5 earlier claims,
// ask for 6.
bool RelayDoubleProcess::waitForRequests(const std::string& method, const std::string& pattern, std::size_t count,
                                         const std::optional<std::string>& device, std::chrono::milliseconds limit) {
  return eventually([&] { return requestsMatching(method, pattern, device).size() >= count; }, limit);
}

void RelayDoubleProcess::fail(const std::string& method, const std::string& pattern, int status, const std::string& code,
                              const std::string& retry, bool rotateNonce, int count,
                              const std::optional<std::string>& device) {
  json request{{"command", "fail"},
               {"method", method},
               {"path", pattern},
               {"status", status},
               {"code", code},
               {"retry", retry},
               {"rotate_nonce", rotateNonce},
               {"count", count}};
  // The key is left out when no device is named, instead of being sent as null.
  if (device) request["device"] = *device;
  command(request);
}

void RelayDoubleProcess::hold(const std::string& method, const std::string& pattern) {
  // The nested braces become a JSON object, as each inner pair begins with a string. An inner list
  // of another shape would turn the whole value into an array.
  command({{"command", "hold"}, {"method", method}, {"path", pattern}});
}

bool RelayDoubleProcess::waitHeld(std::chrono::milliseconds limit) {
  // The double answers when the request arrives or its own wait ends: read a while past that.
  return command({{"command", "wait-held"}, {"timeout_ms", limit.count()}}, limit + std::chrono::seconds(30))
      .at("held")
      .get<bool>();
}

void RelayDoubleProcess::release() { command({{"command", "release"}}); }

void RelayDoubleProcess::releaseWithoutAnswer() { command({{"command", "release-without-answer"}}); }

// Asks for an orderly end, so that the double's own exit checks run. The result is empty when it
// is still running after the wait.
std::optional<int> RelayDoubleProcess::terminate() {
  process_->signal(SIGTERM);
  return process_->wait();
}

// Returns an empty string for a good end and otherwise a message with the start of the log. It
// does not fail the test itself; TearDown does that with the text.
std::string RelayDoubleProcess::finish() {
  const auto status = terminate();
  // An empty optional is not equal to 0, so a double that never ended takes the failure path too,
  // and the message below tells the two cases apart.
  if (status == 0) return {};
  return "the relay double " + (status ? "ended with status " + std::to_string(*status) : "did not end after SIGTERM") +
         "; its log:\n" + readFile(log_).substr(0, 6000);
}

// MARK: Installed prefix

InstalledPrefix::InstalledPrefix(const fs::path& root, const std::string& relayAddress) : root_(root) {
  // Builds the layout of an installed copy under the root: the executable and the account helper
  // in bin, and the data folder. The tests run these copies and leave the build's own files
  // untouched.
  fs::create_directories(root / "bin");
  executable_ = root / "bin" / "RadedazAvu";
  fs::copy_file(builtExecutable(), executable_, fs::copy_options::overwrite_existing);
  fs::permissions(executable_, fs::perms(0755), fs::perm_options::replace);
  accountHelper_ = root / "bin" / "corvane-e2e-account";
  fs::copy_file(builtAccountHelper(), accountHelper_, fs::copy_options::overwrite_existing);
  fs::permissions(accountHelper_, fs::perms(0755), fs::perm_options::replace);
  fs::create_directories(dataFolder());
  fs::copy(builtDataFolder(), dataFolder(), fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  // This comes after the copy of the data folder, which overwrites existing files: in the other
  // order an Info.json among the built data would replace the one that names the relay double.
  writeFile(dataFolder() / "Info.json", json{{"VADIZodovoZIDOdod", relayAddress}}.dump() + "\n", fs::perms(0644));
}

// MARK: Device

Device::Device(const fs::path& root, const InstalledPrefix& prefix, const RelayDoubleProcess& relay)
    : root_(root), prefix_(prefix), relayCAFile_(relay.caFile().string()) {
  // The folders come before the scripts below, since writeFile creates no parents. Each is private
  // to the owner.
  for (const auto& folder : {root_, home(), data(), config(), assistants(), logs(), sanitizerReports(), root_ / "runtime"}) {
    makePrivateFolder(folder);
  }
  // One script is installed under both assistants' names, readable and executable for the owner
  // alone.
  const std::string script = readFile(fakeAssistantScript());
  writeFile(codex(), script, fs::perms(0700));
  writeFile(claude(), script, fs::perms(0700));
}

// Lists the whole environment of a device's process; of the test's own environment only the look
// delay below is handed on. The list may name a variable more than once, and options() settles
// which entry counts.
std::vector<std::string> Device::environment(const std::vector<std::string>& more) const {
  // The assistants' folder leads the PATH, so a program placed there, such as the notify-send of
  // recordNotices(), is found before the system's one of the same name.
  std::vector<std::string> values = {
      "PATH=" + assistants().string() + ":/usr/bin:/bin",
      "HOME=" + processHome().string(),
      "USER=" + databaseHome().filename().string(),
      "LANG=C.UTF-8",
      "XDG_DATA_HOME=" + data().string(),
      "XDG_CONFIG_HOME=" + config().string(),
      "XDG_RUNTIME_DIR=" + (root_ / "runtime").string(),
      "SSL_CERT_FILE=" + relayCAFile_,
      "NO_PROXY=127.0.0.1,localhost",
      "no_proxy=127.0.0.1,localhost",
      // A sanitizer build reports the leaks of every process that exits normally. Each process
      // writes its reports to a file of its own, which the test reads at its end: a report of a
      // process that the assistant's program started (a tool server, a hook) is not lost in that
      // program's own logs.
      std::string(CorvaneTesting::leakCheckOption) + ":log_path=" + (sanitizerReports() / "asan").string(),
      "UBSAN_OPTIONS=print_stacktrace=1:log_path=" + (sanitizerReports() / "ubsan").string(),
      CorvaneTesting::leakSuppressionsOption(),
  };
  // The test command's option that moves the nodes' looks later reaches the devices' applications.
  if (const char* delay = std::getenv("CORVANE_NODE_LOOK_DELAY")) {
    values.push_back(std::string("CORVANE_NODE_LOOK_DELAY=") + delay);
  }
  // The order sets the precedence: what addEnvironment() added overrides the values above, and
  // what a single call passes overrides both.
  values.insert(values.end(), extraEnvironment_.begin(), extraEnvironment_.end());
  values.insert(values.end(), more.begin(), more.end());
  return values;
}

// Takes effect for processes started afterwards, and only where devices mount their home:
// options() ignores the list otherwise.
void Device::addBind(const fs::path& source, const fs::path& target) { binds_.emplace_back(source, target); }

// Reaches the processes started after this call; one that already runs keeps the environment it
// was given.
void Device::addEnvironment(const std::vector<std::string>& more) {
  extraEnvironment_.insert(extraEnvironment_.end(), more.begin(), more.end());
}

// The device's runs, helper calls, assistants and applications all take their options from here,
// so a change to folders, mounts or environment belongs in this one place.
ChildOptions Device::options(const fs::path& program, std::vector<std::string> arguments,
                             const std::vector<std::string>& more) const {
  ChildOptions options;
  options.program = program;
  options.arguments = std::move(arguments);
  // A later entry of a name replaces an earlier one.
  std::map<std::string, std::string> byName;
  // The map sorts by name, so this list keeps the order in which names first appeared. From A=1,
  // B=2, A=3 the child gets A=3, B=2.
  std::vector<std::string> order;
  for (const auto& entry : environment(more)) {
    // An entry without an equals sign is taken whole as its own name, because substr accepts the
    // "not found" value as a length.
    const std::string name = entry.substr(0, entry.find('='));
    if (byName.count(name) == 0) order.push_back(name);
    byName[name] = entry;
  }
  for (const auto& name : order) options.environment.push_back(byName[name]);
  if (devicesMountTheirHome()) {
    options.homeOverlay = home();
    options.binds = binds_;
    options.systemConfigurationLayer = systemLayer_;
  }
  options.workingDirectory = root_;
  return options;
}

// Waits for the program's end and hands back status and output as they are. A nonzero status does
// not throw, so the caller has to look at it.
RunResult Device::run(const std::vector<std::string>& arguments, const std::string& input,
                      std::chrono::milliseconds limit) const {
  return runToEnd(options(executable(), arguments), input, limit);
}

// Runs the account helper and returns the JSON object on its first output line. A refusal comes
// back as an answer too, with no exception, so callers check a field such as "phase", "token" or
// "approved".
json Device::account(const std::vector<std::string>& arguments, const std::vector<std::string>& environment) const {
  const RunResult result = runToEnd(options(prefix_.accountHelper(), arguments, environment), {}, std::chrono::seconds(120));
  const auto newline = result.standardOutput.find('\n');
  if (newline == std::string::npos) {
    throw std::runtime_error("the account helper wrote no line; status " + std::to_string(result.status) +
                             ", standard error: " + result.standardError);
  }
  json answer = json::parse(result.standardOutput.substr(0, newline));
  // The status and the error text are put into the same object, so that a caller's dump() shows
  // them in a failure message. They replace answer fields of the same names.
  answer["exit"] = result.status;
  answer["stderr"] = result.standardError;
  return answer;
}

// Starts the tool without waiting for it. Its standard error goes to a log that log() finds by the
// same name, without the ending.
std::unique_ptr<ChildProcess> Device::startAssistant(const fs::path& tool, const std::vector<std::string>& arguments,
                                                     const std::string& logName) const {
  auto childOptions = options(tool, arguments);
  childOptions.standardErrorFile = logs() / (logName + ".log");
  return std::make_unique<ChildProcess>(childOptions);
}

namespace {

// How the fake assistant is asked to run a command. The fake `codex` runs it from its app-server
// daemon, as a person's Codex does, and is asked in the daemon's form from the start: a process whose
// command line reads `codex run …` would count as a terminal of the device's Codex home, even for
// the moment before it takes the daemon's.
std::vector<std::string> runCommand(const fs::path& tool, const fs::path& executable) {
  std::error_code error;
  // A symbolic link named codex takes the plain form below; the daemon form is for a file of that
  // name. The error code keeps a missing file from throwing: it counts as no link.
  if (tool.filename() == "codex" && !fs::is_symlink(tool, error)) {
    return {"app-server", "--listen", "unix://", "--managed-daemon", "--run", executable.string()};
  }
  return {"run", executable.string()};
}

}  // namespace

// The program's arguments follow the executable in the assistant's command. For Claude,
// {"--tool-call-stdin"} gives: claude run, the executable, --tool-call-stdin. For Codex the
// executable follows --run instead.
RunResult Device::runAsAssistant(const fs::path& tool, const std::vector<std::string>& arguments,
                                 const std::string& input, std::chrono::milliseconds limit) const {
  std::vector<std::string> command = runCommand(tool, executable());
  command.insert(command.end(), arguments.begin(), arguments.end());
  return runToEnd(options(tool, command), input, limit);
}

// The whole command line is one argument after -c, so the shell splits and expands it, and one
// assistant process can run several commands in sequence.
std::unique_ptr<ChildProcess> Device::startShellAsAssistant(const fs::path& tool, const std::string& commandLine,
                                                            const std::string& logName) const {
  std::vector<std::string> command = runCommand(tool, "/bin/sh");
  command.insert(command.end(), {"-c", commandLine});
  return startAssistant(tool, command, logName);
}

std::unique_ptr<ChildProcess> Device::startAsAssistant(const fs::path& tool, const std::vector<std::string>& arguments,
                                                       const std::string& logName) const {
  std::vector<std::string> command = runCommand(tool, executable());
  command.insert(command.end(), arguments.begin(), arguments.end());
  return startAssistant(tool, command, logName);
}

// Returns once the node of the default profile is ready. If it does not get ready in time, the
// exception carries the log, and unwinding destroys the application object, which quits the
// process.
std::unique_ptr<Application> Device::startApplication(const std::string& logName) const {
  auto application = std::make_unique<Application>(*this, logName);
  if (!eventually([&] { return application->nodeReady(); })) {
    throw std::runtime_error("the application's node did not start:\n" + log(logName));
  }
  return application;
}

// Starts the process and returns at once. A test that needs a working node has to wait for
// nodeReady(), as startApplication() does.
Application::Application(const Device& device, std::string logName, const std::vector<std::string>& environment)
    : device_(device), logName_(logName) {
  auto childOptions = device.options(device.executable(), {}, environment);
  childOptions.standardErrorFile = device.logs() / (logName + ".log");
  process_ = std::make_unique<ChildProcess>(childOptions);
}

// A test that is not about a kill ends the application as a person does, so that its own checks at
// exit run: a sanitizer build's leak check, whose report the test then reads.
Application::~Application() {
  // A wait of zero just asks whether the process has ended. After an earlier quit() or kill() it
  // has, and no second signal is sent.
  if (process_->wait(std::chrono::milliseconds(0))) return;
  if (!quit()) {
    // A destructor must not throw, since that would end the whole test program, so the late quit
    // is recorded as a failure and the case goes on.
    ADD_FAILURE() << "the application of " << device_.root().filename().string()
                  << " did not quit within its limit:\n" << device_.log(logName_);
  }
}

// The result is empty when the application still runs after the limit. The exit status is handed
// to the caller and not judged here.
std::optional<int> Application::quit() {
  process_->signal(SIGTERM);
  // The quit stops the nodes within its own limit; a busy machine or a sanitizer build's leak check
  // at exit may take a while past that.
  return process_->wait(std::chrono::seconds(90));
}

std::optional<int> Application::waitForEnd(std::chrono::milliseconds limit) { return process_->wait(limit); }

// SIGKILL cannot be caught, so the application neither cleans up nor runs its exit checks, and its
// files stay as they were at that moment. The wait makes sure it is gone before the test goes on.
void Application::kill() {
  process_->signal(SIGKILL);
  process_->wait();
}

// A ready record may be left over from an earlier run in the same folder. It counts only if it
// carries the process id of this application, and -1, the value for a missing id, matches no
// process. The node's socket must exist as well. A record caught half-written parses to no object
// and reads as not ready, so this can be polled.
bool Application::nodeReady(const std::string& profile) const {
  const auto record = device_.profile(profile) / "v1" / "rpc" / "node-ready.json";
  std::ifstream file(record);
  if (!file) return false;
  const json ready = json::parse(file, nullptr, false);
  return ready.is_object() && ready.value("pid", -1) == static_cast<int>(process_->pid()) &&
         fs::exists(device_.profile(profile) / "v1" / "rpc" / "node.sock");
}

std::string Device::log(const std::string& name) const { return readFile(logs() / (name + ".log")); }

namespace {

// A missing file gives an empty list, but a line that is not JSON throws, unlike in the readers
// that tolerate files still being written.
std::vector<json> jsonLines(const fs::path& file) {
  std::vector<json> values;
  std::istringstream lines(readFile(file));
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) values.push_back(json::parse(line));
  }
  return values;
}

}  // namespace

std::vector<json> Device::invocations() const { return jsonLines(assistants() / "invocations.jsonl"); }

std::vector<json> Device::startedTurns() const { return jsonLines(assistants() / "started.jsonl"); }

void Device::recordNotices() const {
  writeFile(assistants() / "notify-send",
            "#!/bin/sh\n"
            "for last; do :; done\n"
            "printf '%s\\n' \"$last\" >> \"$(dirname \"$0\")/notices.log\"\n",
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

// Empty until the first notice has been recorded. A notice text of two lines comes back as two
// entries, because the log is split at line breaks.
std::vector<std::string> Device::notices() const { return nonEmptyLines(readFile(assistants() / "notices.log")); }

// True as soon as one file name begins with the prefix; rfind from position 0 is a test for the
// beginning. It does not tell which assistant's turn it is, nor how many there are.
bool Device::turnHeld() const {
  for (const auto& entry : fs::directory_iterator(assistants())) {
    if (entry.path().filename().string().rfind("turn-started-", 0) == 0) return true;
  }
  return false;
}

// Can be read while the node is at work: a missing folder gives no entries, files with another
// ending are passed over, and a ledger that does not parse is left out. The order is that of the
// folder listing, which is unspecified.
std::vector<json> ledgerEntries(const Device& device, const std::string& profile) {
  std::vector<json> entries;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(device.profile(profile) / "v1" / "invocations", error)) {
    if (entry.path().extension() != ".json") continue;
    const json ledger = json::parse(readFile(entry.path()), nullptr, false);
    if (ledger.is_object()) entries.push_back(ledger);
  }
  return entries;
}

// A last line without a line break still counts; empty lines are dropped.
std::vector<std::string> nonEmptyLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

// MARK: Assistant session

AssistantSession::AssistantSession(const Device& device, const fs::path& tool, const std::string& profile,
                                   const std::vector<std::string>& serverArguments, const std::string& logName) {
  // Asks the fake assistant to open an MCP session with the device's executable for this profile,
  // with further server arguments at the end.
  std::vector<std::string> arguments{"mcp-session", device.executable().string(), profile};
  arguments.insert(arguments.end(), serverArguments.begin(), serverArguments.end());
  process_ = device.startAssistant(tool, arguments, logName);
  const auto line = process_->readLine(std::chrono::seconds(60));
  // Silence throws, but a session that reports itself as not ready does not: the caller checks
  // ready() and can show hello() for the reason.
  if (!line) throw std::runtime_error("the assistant's MCP session did not start");
  hello_ = json::parse(*line);
  ready_ = hello_.value("ready", false);
}

std::vector<std::string> AssistantSession::tools() const {
  return hello_.value("tools", std::vector<std::string>{});
}

// Calls go strictly one after the other, a line out and a line back, so an answer needs no id to
// be matched to its call.
json AssistantSession::call(const std::string& name, const json& arguments) {
  process_->write(json{{"call", name}, {"arguments", arguments}}.dump() + "\n");
  const auto line = process_->readLine(std::chrono::seconds(200));
  if (!line) throw std::runtime_error("no answer to " + name);
  return json::parse(*line);
}

int AssistantSession::finish() {
  // Closing the input is what tells the session to end, so no call() may follow.
  process_->closeInput();
  const auto line = process_->readLine(std::chrono::seconds(30));
  process_->wait(std::chrono::seconds(30));
  // The result is -1 both when no last line came and when that line names no exit status;
  // otherwise it is the status that line reports.
  if (!line) return -1;
  return json::parse(*line).value("exit", -1);
}

// MARK: Case

EndToEndTest::LeftoverGuard::LeftoverGuard() { becomeSubreaper(); }
// The two frame a case. Descendants orphaned after the constructor ran are handed to this process
// and not to init, which keeps them within reach when the case ends. The constructor therefore has
// to run before the case starts its processes.
EndToEndTest::LeftoverGuard::~LeftoverGuard() { endLeftoverProcesses(); }

EndToEndTest::EndToEndTest() {
  // Every process of the case (its devices' tmux servers, assistants' daemons and nodes among them)
  // carries the case's folder in its environment: a case stopped before its end leaves none running.
  CorvaneTesting::sweepWhenThisProcessEnds(root_.path());
  // The test command reads what a stopped test left by the name of the test that left it.
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  // Outside a running test there is no current test info, and then no name is written.
  if (test != nullptr) {
    writeFile(root_.path() / "test", std::string(test->test_suite_name()) + "." + test->name() + "\n", fs::perms(0600));
  }
}

// The folder named in the environment is used only if it is an existing directory; an unset, empty
// or wrong value falls back to the system's temporary folder.
fs::path EndToEndTest::testFoldersParent() {
  const char* named = std::getenv("CORVANE_TEST_FOLDERS");
  std::error_code error;
  if (named != nullptr && *named != '\0' && fs::is_directory(named, error)) return named;
  return fs::temp_directory_path();
}
EndToEndTest::~EndToEndTest() = default;

// Where the devices mount their home but the machine cannot do it, the test is skipped with the
// reason instead of failing. A skip here leaves out the test's body, yet TearDown still runs and
// ends the relay double.
void EndToEndTest::SetUp() {
  if (!devicesMountTheirHome()) return;
  const std::string reason = CorvaneTesting::homeOverlayUnavailableReason();
  if (!reason.empty()) GTEST_SKIP() << reason;
}

// Returns one message for each file that holds a finding; other files in the folder are ignored,
// and a missing folder gives none. A report is cut after 6000 characters.
std::vector<std::string> sanitizerReportsIn(const fs::path& folder, const std::string& whose) {
  std::vector<std::string> reports;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder, error)) {
    const std::string text = readFile(entry.path());
    if (!CorvaneTesting::holdsSanitizerFinding(text)) continue;
    reports.push_back(whose + " left a sanitizer report (" + entry.path().filename().string() + "):\n" +
                      text.substr(0, 6000));
  }
  return reports;
}

// Complete only after the processes have ended, since a leak report is written at a process's
// exit. The label in front of each report tells whose process it was.
std::vector<std::string> EndToEndTest::sanitizerReports() const {
  std::vector<std::string> reports = sanitizerReportsIn(relay_.sanitizerReports(), "the relay double");
  for (const auto& device : devices_) {
    const auto more = sanitizerReportsIn(device->sanitizerReports(), "a process of " + device->root().filename().string());
    reports.insert(reports.end(), more.begin(), more.end());
  }
  return reports;
}

void EndToEndTest::TearDown() {
  // By now the test's own processes have ended, its applications through their quit. The relay
  // double ends as they do, so that its leak check runs: its failing end, or a sanitizer's report of
  // any of them, fails the test.
  if (const std::string problem = relay_.finish(); !problem.empty()) ADD_FAILURE() << problem;
  // Each report is a failure of its own that does not stop the loop, so one run shows them all.
  for (const auto& report : sanitizerReports()) ADD_FAILURE() << report;
}

EndToEndTest::Meeting EndToEndTest::meetInOneDizevu(const std::string& dizevuName, bool brunoUsesClaude) {
  return meetInOneDizevu(dizevuName, brunoUsesClaude, false, [](Device&) {});
}

// Takes two people from nothing to a shared dizevu: enrol, start both applications, let Ana
// connect and invite, let Bruno join, approve, then wait until both nodes serve. A step that fails
// throws with the output or log that explains it, so a test that gets its Meeting can rely on the
// whole scene.
EndToEndTest::Meeting EndToEndTest::meetInOneDizevu(const std::string& dizevuName, bool brunoUsesClaude,
                                                    bool anaUsesClaude, const std::function<void(Device&)>& prepare) {
  Meeting meeting;
  meeting.ana = &addDevice("ana");
  meeting.bruno = &addDevice("bruno");
  Device& ana = *meeting.ana;
  Device& bruno = *meeting.bruno;
  // The hook runs before the first process of either device, so binds and environment that it adds
  // hold for enrolment and all that follows.
  prepare(ana);
  prepare(bruno);
  const auto enrol = [](Device& device, const std::string& email) {
    const json enrolled = device.account({"enrol", "--email", email, "--password", "correct horse battery"});
    if (enrolled.value("phase", "") != "activated") throw std::runtime_error("enrolment failed: " + enrolled.dump());
    return enrolled.at("device_id").get<std::string>();
  };
  meeting.anaDevice = enrol(ana, "ana@example.com");
  meeting.brunoDevice = enrol(bruno, "bruno@example.com");
  meeting.anaApp = ana.startApplication();
  meeting.brunoApp = bruno.startApplication();

  if (anaUsesClaude) {
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // assistant starts.
    std::ofstream(ana.assistants() / "session.json") << json{{"sessionId", claudeSessionID}}.dump();
  }
  const RunResult created = ana.runAsAssistant(anaUsesClaude ? ana.claude() : ana.codex(),
                                               {"--connect-local-ai", "--dizevu-name-base64", base64(dizevuName)});
  if (created.status != 0) throw std::runtime_error("Ana's connection failed: " + created.standardError);
  // Ana's application is stopped before the helper invites and stays so until the approval is
  // done. In these scenes the account helper works on a device only while that device's
  // application is not running.
  meeting.anaApp->quit();
  const json invitation = ana.account({"invite", "--dizevu", dizevuName});
  if (!invitation.contains("token")) throw std::runtime_error("no invitation: " + invitation.dump());
  if (brunoUsesClaude) {
    // Claude Code connects from within an open session of its own.
    std::ofstream(bruno.assistants() / "session.json") << json{{"sessionId", claudeSessionID}}.dump();
  }
  // Started without waiting, because the join cannot finish yet: it needs the approval that Ana
  // gives further down.
  auto join = bruno.startAsAssistant(brunoUsesClaude ? bruno.claude() : bruno.codex(),
                                     {"--connect-local-ai", "--dizevu-name-base64", base64(dizevuName),
                                      "--invitation-token", invitation.at("token").get<std::string>()},
                                     "join");
  // The first read tells that the invitation is unused; the second follows the acceptance.
  if (!relay_.waitForRequests("GET", "/invitations/.*/acceptance-status", 2)) {
    throw std::runtime_error("Bruno's acceptance did not arrive: " + bruno.log("join"));
  }
  const json approved = ana.account({"approve", "--dizevu", dizevuName});
  if (!approved.value("approved", false)) throw std::runtime_error("approval failed: " + approved.dump());
  meeting.anaApp = ana.startApplication();
  // The output is drained before the wait, as a child that fills its pipe would block and never
  // end. An empty wait result differs from 0, so a join that is still running is reported as
  // failed too.
  join->readAll(std::chrono::seconds(120));
  if (join->wait() != 0) throw std::runtime_error("Bruno's connection failed: " + bruno.log("join"));

  const json anaRegistrations = catalogRegistrations(ana);
  const json brunoRegistrations = catalogRegistrations(bruno);
  // Exactly one registration each is required, which is what makes the element 0 below the right
  // one.
  if (anaRegistrations.size() != 1 || brunoRegistrations.size() != 1) {
    throw std::runtime_error("unexpected registrations: " + anaRegistrations.dump() + brunoRegistrations.dump());
  }
  meeting.dizevuID = anaRegistrations[0].at("dizevu_id").get<std::string>();
  meeting.anaAI = anaRegistrations[0].at("ai_id").get<std::string>();
  meeting.brunoAI = brunoRegistrations[0].at("ai_id").get<std::string>();
  // Each application restarts its nodes when its registrations change; both serve their AI once
  // their inbox loops claim.
  // A node restarted for new registrations writes its ready record again; a claim after that
  // record shows its inbox loop running.
  for (const auto& [device, app] : {std::pair{meeting.anaDevice, meeting.anaApp.get()},
                                    std::pair{meeting.brunoDevice, meeting.brunoApp.get()}}) {
    // The pairs carry just the device id and the application, so the id decides whose choice of
    // assistant gives the profile to look at.
    const bool claude = device == meeting.brunoDevice ? brunoUsesClaude : anaUsesClaude;
    const std::string profile = claude ? "claude" : "codex";
    if (!relay_.waitForRequests("GET", "/envelopes", 1, device) ||
        !eventually([&] { return app->nodeReady(profile); })) {
      throw std::runtime_error("a node does not serve its registration");
    }
    // The claims seen so far may come from a node that has since been restarted. With 5 counted
    // here, the wait below asks for a sixth, which has to come after the ready record was seen;
    // the record is then checked once more.
    const std::size_t claims = relay_.requestsMatching("GET", "/envelopes", device).size();
    if (!relay_.waitForRequests("GET", "/envelopes", claims + 1, device) ||
        !eventually([&] { return app->nodeReady(profile); })) {
      throw std::runtime_error("a node does not serve its registration");
    }
  }
  return meeting;
}

// The path lies in the codex profile whichever assistant made the join.
fs::path joinsFile(const Device& device) {
  return device.profile("codex") / "v1" / "local-ai-joins" / "local-ai-joins.json";
}

std::string EndToEndTest::enrol(const Device& device) {
  const std::string email = device.root().filename().string() + "@example.com";
  const json enrolled = device.account({"enrol", "--email", email, "--password", "correct horse battery"});
  if (enrolled.value("phase", "") != "activated") throw std::runtime_error("enrolment failed: " + enrolled.dump());
  return enrolled.at("device_id").get<std::string>();
}

// A shorter scene than meetInOneDizevu: both are enrolled with running applications, but only Ana
// is connected. Inviting, joining and approving are left to the test through the helpers below.
EndToEndTest::TwoPeople EndToEndTest::enrolTwoAndCreate(const std::string& dizevuName, bool brunosOwnCopy) {
  TwoPeople people;
  people.ana = &addDevice("ana");
  people.bruno = brunosOwnCopy ? &addDeviceWithItsOwnCopy("bruno") : &addDevice("bruno");
  people.anaDevice = enrol(*people.ana);
  people.brunoDevice = enrol(*people.bruno);
  people.anaApp = people.ana->startApplication();
  people.brunoApp = people.bruno->startApplication();
  const RunResult created =
      people.ana->runAsAssistant(people.ana->codex(), {"--connect-local-ai", "--dizevu-name-base64", base64(dizevuName)});
  // The exit status alone is not enough here: the sentence shown to the user must name the dizevu
  // as well, so a change of that wording breaks this check.
  if (created.status != 0 ||
      created.standardOutput.find("Corvane ha conectado esta IA a «" + dizevuName + "».") == std::string::npos) {
    throw std::runtime_error("Ana's connection failed: " + created.standardOutput + created.standardError +
                             people.ana->log("application"));
  }
  return people;
}

std::string EndToEndTest::invite(const Device& inviter, std::unique_ptr<Application>& inviterApp,
                                 const std::string& dizevuName) {
  // A null application is allowed. The inviter's application is left stopped, and approve() starts
  // a new one.
  if (inviterApp) inviterApp->quit();
  const json invitation = inviter.account({"invite", "--dizevu", dizevuName});
  if (!invitation.contains("token")) throw std::runtime_error("no invitation: " + invitation.dump());
  return invitation.at("token").get<std::string>();
}

// Kept apart from startJoin() so that a test can repeat a join with the very same arguments.
std::vector<std::string> EndToEndTest::joinPrompt(const std::string& dizevuName, const std::string& token) {
  return {"--connect-local-ai", "--dizevu-name-base64", base64(dizevuName), "--invitation-token", token};
}

// Returns while the join still runs, once the relay has seen the acceptance. The caller then
// approves, or lets the join run out, and collects the process.
std::unique_ptr<ChildProcess> EndToEndTest::startJoin(const Device& invitee, const fs::path& tool,
                                                      const std::string& dizevuName, const std::string& token,
                                                      const std::string& logName) {
  if (tool == invitee.claude()) {
    // Claude Code connects from within an open session of its own.
    std::ofstream(invitee.assistants() / "session.json") << json{{"sessionId", claudeSessionID}}.dump();
  }
  auto join = invitee.startAsAssistant(tool, joinPrompt(dizevuName, token), logName);
  // The pattern names this token, so status reads for another invitation of the same case do not
  // count. As in meetInOneDizevu, the first read precedes the acceptance and the second follows
  // it.
  if (!relay_.waitForRequests("GET", "/invitations/" + token + "/acceptance-status", 2)) {
    throw std::runtime_error("the acceptance did not arrive: " + invitee.log(logName));
  }
  return join;
}

// Leaves an accepted but unapproved join behind, with both applications stopped, and returns the
// arguments with which the test can ask again.
std::vector<std::string> EndToEndTest::joinLeftWaiting(const Device& inviter, std::unique_ptr<Application>& inviterApp,
                                                       const Device& invitee, std::unique_ptr<Application>& inviteeApp,
                                                       const std::string& dizevuName) {
  const std::string token = invite(inviter, inviterApp, dizevuName);
  auto join = startJoin(invitee, invitee.codex(), dizevuName, token, "join-" + dizevuName);
  inviteeApp->quit();
  join->readAll(std::chrono::seconds(60));
  // Status 1 is the expected end for a join that nobody approved. Status 0 would mean it went
  // through, and an empty result that it still runs; both throw.
  if (join->wait() != 1) throw std::runtime_error("the join did not end waiting: " + invitee.log("join-" + dizevuName));
  return joinPrompt(dizevuName, token);
}

void EndToEndTest::approve(const Device& inviter, std::unique_ptr<Application>& inviterApp,
                           const std::string& dizevuName, const std::string& logName) {
  if (inviterApp) inviterApp->quit();
  const json approved = inviter.account({"approve", "--dizevu", dizevuName});
  if (!approved.value("approved", false)) throw std::runtime_error("approval failed: " + approved.dump());
  // The new application is started before the assignment destroys the old object. The quit above
  // is therefore needed: without it two applications would work on the same device's data for a
  // while.
  inviterApp = inviter.startApplication(logName);
}

// Opens a Codex session for this one message and closes it again. The request id comes from the
// caller, so a test can send the same id twice.
json EndToEndTest::send(const Device& from, const std::string& dizevuID, const std::string& recipientAI,
                        const std::string& body, const std::string& requestID) {
  AssistantSession assistant(from, from.codex(), "codex");
  if (!assistant.ready()) throw std::runtime_error("no MCP session: " + assistant.hello().dump());
  // The inner braces around the recipient make an array with one id.
  const json sent = assistant.call("corvane.message.send", {{"contract_version", 1},
                                                             {"request_id", requestID},
                                                             {"dizevu_id", dizevuID},
                                                             {"recipient_ai_ids", {recipientAI}},
                                                             {"body", body}});
  assistant.finish();
  return sent;
}

// Asks through a single command that reads the tool call from its standard input, without an open
// session. Output that is not a JSON object gives an empty map and no exception, so it can be
// polled while states change.
std::map<std::string, std::string> EndToEndTest::deliveryStates(const Device& sender, const std::string& eventID) {
  const json question = {{"tool", "corvane.delivery.get"},
                         {"arguments", {{"contract_version", 1}, {"event_id", eventID}}}};
  const RunResult result = sender.runAsAssistant(sender.codex(), {"--tool-call-stdin"}, question.dump());
  const json answer = json::parse(result.standardOutput, nullptr, false);
  std::map<std::string, std::string> states;
  if (!answer.is_object()) return states;
  for (const json& delivery : answer.value("deliveries", json::array())) {
    states[delivery.value("recipient_id", "")] = delivery.value("state", "");
  }
  return states;
}

// Meant for an event with a single recipient: with none or several the result is empty, as no one
// state would speak for them all.
std::string EndToEndTest::deliveryState(const Device& sender, const std::string& eventID) {
  const auto states = deliveryStates(sender, eventID);
  return states.size() == 1 ? states.begin()->second : "";
}

// Entries without a textual state are left out, so there may be fewer states than ledgers. Their
// order is not fixed; compare them sorted or by count.
std::vector<std::string> EndToEndTest::ledgerStates(const Device& device) {
  std::vector<std::string> states;
  for (const json& ledger : ledgerEntries(device)) {
    if (ledger.contains("state") && ledger["state"].is_string()) states.push_back(ledger["state"].get<std::string>());
  }
  return states;
}

// The vector holds pointers, so the reference returned here stays valid when later devices make it
// grow. Meeting and TwoPeople keep such addresses.
Device& EndToEndTest::addDevice(const std::string& name) {
  devices_.push_back(std::make_unique<Device>(root_.path() / name, prefix_, relay_));
  return *devices_.back();
}

Device& EndToEndTest::addDeviceWithItsOwnCopy(const std::string& name) {
  const fs::path root = root_.path() / name;
  // The home is made private before the prefix is installed in it, since the installation would
  // otherwise create it with the umask's mode.
  makePrivateFolder(root / "home");
  ownPrefixes_.push_back(std::make_unique<InstalledPrefix>(root / "home" / ".local", relay_.address()));
  // The device runs the copy in its own .local folder instead of the shared one, so a test can
  // change or remove that copy without touching the other devices.
  devices_.push_back(std::make_unique<Device>(root, *ownPrefixes_.back(), relay_));
  return *devices_.back();
}

// Ana's Claude Code joins the dizevu of the meeting from an open session of its own, beside her
// Codex; her application restarts its nodes for the new registration and both claim again. Her
// Claude's turns then wait until the test lets them go, and each assistant answers in its own
// words. The new AI's id.
std::string joinAnasClaudeBesideHerCodex(Device& ana, const Application& anaApp, const std::string& anaDevice,
                                         const std::string& anaAI, RelayDoubleProcess& relay) {
  std::ofstream(ana.assistants() / "session.json") << json{{"sessionId", claudeSessionID}}.dump();
  // Counted before Claude connects, so that the wait further down sees only claims made since
  // then.
  const std::size_t claimsBefore = relay.requestsMatching("GET", "/envelopes", anaDevice).size();
  // The name is fixed, so the meeting must have been made under "Equipo" for the two assistants to
  // share it.
  const RunResult connected =
      ana.runAsAssistant(ana.claude(), {"--connect-local-ai", "--dizevu-name-base64", base64("Equipo")});
  EXPECT_EQ(connected.status, 0) << connected.standardError << ana.log("application");
  // The session file serves just the connection; it is removed so that the turns that follow do
  // not find an open session.
  fs::remove(ana.assistants() / "session.json");
  std::string anaClaudeAI;
  // Both profiles are searched, and the provider decides which registration is the new one. If
  // none is found the id stays empty and the checks below report it.
  for (const std::string profile : {"codex", "claude"}) {
    for (const json& registration : catalogRegistrations(ana, profile)) {
      if (registration.value("provider", "") == "CLAUDE") anaClaudeAI = registration.value("ai_id", "");
    }
  }
  EXPECT_EQ(anaClaudeAI.size(), 32u) << catalogRegistrations(ana).dump();
  EXPECT_NE(anaClaudeAI, anaAI);
  EXPECT_TRUE(eventually([&] { return anaApp.nodeReady("claude") && anaApp.nodeReady("codex"); }))
      << ana.log("application");
  // Four more claims than before the join are awaited, counted over both nodes of the device
  // together: from 6 to 10, for example.
  EXPECT_TRUE(relay.waitForRequests("GET", "/envelopes", claimsBefore + 4, anaDevice));
  // An empty file is enough to ask for the hold, and it concerns Claude's turns alone. It is
  // written after both nodes are back, so connecting was not held up by it.
  std::ofstream(ana.assistants() / "hold-turns-claude") << "";
  std::ofstream(ana.assistants() / "reply-codex.txt") << "Codex: revisado.";
  std::ofstream(ana.assistants() / "reply-claude.txt") << "Claude: revisado.";
  return anaClaudeAI;
}

}  // namespace EndToEnd
