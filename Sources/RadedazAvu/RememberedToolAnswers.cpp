/*
 * Answers repeated version and login-status questions from memory as long as the files behind them
 * look unchanged. `run` passes other requests straight on; for these it takes a witness of file
 * states, looks in the store for an answer kept with an equal witness, and otherwise runs the tool
 * and takes the witness again before keeping the result. The store is locked per lookup and per
 * write, not across the run, so two threads asking at once may both start the tool.
 */
#include "RadedazAvu/RememberedToolAnswers.hpp"

#include <sys/stat.h>

#include <ctime>

#include "RadedazAvu/CodexThreadLock.hpp"

namespace RadedazAvu {

namespace {

// One file's state, as much of it as a replacement or a rewrite changes.
std::string fileState(const std::filesystem::path& file, bool followingLinks = true) {
  struct stat status {};
  // `lstat` describes a link itself, `stat` what it points to. A failed call gives a state of its
  // own, so a file that appears later no longer matches.
  if ((followingLinks ? ::stat(file.c_str(), &status) : ::lstat(file.c_str(), &status)) != 0) {
    return file.string() + " absent";
  }
  return file.string() + " " + std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino) + " " +
         std::to_string(status.st_size) + " " + std::to_string(status.st_mtim.tv_sec) + "." +
         std::to_string(status.st_mtim.tv_nsec) + " " + std::to_string(status.st_ctim.tv_sec) + "." +
         std::to_string(status.st_ctim.tv_nsec);
}

bool asksLogin(const DevavuzIdevadid::ProcessRequest& request) {
  return request.argv.size() == 3 && request.argv[1] == "login" && request.argv[2] == "status";
}

std::string keyOf(const DevavuzIdevadid::ProcessRequest& request) {
  std::string key;
  // The zero byte after each argument keeps the boundaries apart: `a b` as one argument and `a`,
  // `b` as two give different keys.
  for (const auto& argument : request.argv) key += argument + '\0';
  if (const auto& identity = request.expectedCodeIdentity) {
    key += identity->teamIdentifier + '\0' + identity->signingIdentifier + '\0' + identity->cdHash.value_or("");
  }
  return key;
}

std::string utcNow() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  std::tm parts{};
  ::gmtime_r(&seconds, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  char fraction[8];
  // `strftime` stops at whole seconds; the milliseconds are padded to three digits, so 7 ms ends
  // the text in `.007Z`.
  std::snprintf(fraction, sizeof fraction, ".%03dZ", static_cast<int>(millis));
  return std::string(text) + fraction;
}

}  // namespace

std::optional<DevavuzIdevadid::ProcessResult> RememberedToolAnswers::Store::find(
    const std::string& key, const std::vector<std::string>& witness) const {
  const std::lock_guard lock(mutex_);
  const auto found = kept_.find(key);
  // An outdated answer counts as missing but stays until `keep` overwrites it, so there is at most
  // one per key.
  if (found == kept_.end() || found->second.witness != witness) return std::nullopt;
  return found->second.answer;
}

bool RememberedToolAnswers::Store::keep(const std::string& key, std::vector<std::string> witness,
                                        DevavuzIdevadid::ProcessResult answer) {
  const std::lock_guard lock(mutex_);
  const bool before = kept_.contains(key);
  kept_[key] = Kept{std::move(witness), std::move(answer)};
  return before;
}

std::shared_ptr<RememberedToolAnswers::Store> RememberedToolAnswers::sharedStore() {
  // Initialised once, even when several threads ask first at the same moment.
  static const auto store = std::make_shared<Store>();
  return store;
}

RememberedToolAnswers::RememberedToolAnswers(std::shared_ptr<DevavuzIdevadid::ProcessRunning> runner,
                                             std::shared_ptr<Store> store,
                                             std::optional<std::filesystem::path> codexHome,
                                             NodeDiagnosticSink diagnostics)
    : runner_(std::move(runner)),
      store_(std::move(store)),
      codexHome_(codexHome ? std::move(codexHome) : CodexThreadLock::ownCodexHome()),
      diagnostics_(std::move(diagnostics)) {}

bool RememberedToolAnswers::remembered(const DevavuzIdevadid::ProcessRequest& request) {
  // A name without a slash does not say which file would run, so nothing could stand witness for
  // it: `/opt/x --version` qualifies, `x --version` does not.
  if (request.argv.empty() || request.argv[0].find('/') == std::string::npos) return false;
  // Input would make the answer depend on more than the files.
  if (request.standardInput || request.closeStandardInputAfterOutputContains) return false;
  return (request.argv.size() == 2 && request.argv[1] == "--version") || asksLogin(request);
}

std::vector<std::string> RememberedToolAnswers::witness(const DevavuzIdevadid::ProcessRequest& request) const {
  std::error_code error;
  const auto tool = std::filesystem::canonical(request.argv[0], error);
  // An empty witness means the answer cannot be tied to files; `run` then asks the tool and keeps
  // nothing.
  if (error) return {};
  // The link itself too: pointing it at another install changes the answer as much as the file does.
  std::vector<std::string> states{fileState(request.argv[0], false), fileState(tool)};
  if (asksLogin(request)) {
    if (!codexHome_) return {};
    states.push_back(fileState(*codexHome_ / "auth.json"));
    states.push_back(fileState(*codexHome_ / "config.toml"));
  }
  return states;
}

DevavuzIdevadid::ProcessResult RememberedToolAnswers::run(const DevavuzIdevadid::ProcessRequest& request,
                                                          std::stop_token stop) {
  if (!remembered(request)) return runner_->run(request, std::move(stop));
  const auto before = witness(request);
  if (before.empty()) return runner_->run(request, std::move(stop));
  const std::string key = keyOf(request);
  if (auto kept = store_->find(key, before)) return std::move(*kept);
  // An exception from the runner leaves from here, before anything is kept.
  auto answer = runner_->run(request, std::move(stop));
  // A file that changed while the tool answered may have changed the answer: it is not kept.
  if (witness(request) == before) {
    const bool again = store_->keep(key, before, answer);
    std::string question = std::filesystem::path(request.argv[0]).filename().string();
    for (std::size_t index = 1; index < request.argv.size(); ++index) question += " " + request.argv[index];
    emitDiagnostic(diagnostics_, "tool answer read at=" + utcNow() + " question=\"" + question + "\" reason=" +
                                     (again ? "its files changed" : "first question") +
                                     " exit=" + std::to_string(answer.exitCode));
  }
  return answer;
}

}  // namespace RadedazAvu
