#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "CorvaneRaveded/AIProvider.hpp"
#include "DevavuzIdevadid/ProcessContract.hpp"
#include "RadedazAvu/NodeCommands.hpp"

namespace RadedazAvu {

// Whether a provider's assistant can take a message now: its command-line tool is found, is a
// trusted file of its vendor's tool, answers its version and is logged in. Answers are kept for 15
// seconds per provider, so the participant refresh every 2 seconds starts at most two short probes
// per provider in that time (a probe that runs out of time on a busy machine is asked once more,
// with a longer limit). A provider that turns unavailable is reported once on standard error.
//
// The cache lives on the main thread (`cachedAnswer`, `record`); `measure` blocks on the probes and
// may run on any thread, as it reads nothing the main thread changes.
class ProviderAvailabilityProbe {
 public:
  static constexpr std::chrono::seconds cacheLifetime{15};
  static constexpr double probeTimeoutSeconds = 5;

  struct Entry {
    std::chrono::steady_clock::time_point checkedAt;
    bool available = false;
    std::optional<std::string> version;  // the version output, trimmed; none when no version run returned
    // The tool runs but says that no one is logged in to it.
    bool loggedOut = false;
    bool operator==(const Entry&) const = default;
  };

  struct Measurement {
    bool available = false;
    std::optional<std::string> version;
    // Whether the probes ran: a missing command or a file that failed the check is stored without
    // being reported.
    bool probed = false;
    // The tool answered its version and its login probe says that no one is logged in: `codex login
    // status` exits 1 printing "Not logged in" on standard error; `claude auth status --json` exits 1
    // printing a status whose "loggedIn" is false. A Codex whose configuration selects a model
    // provider that needs no OpenAI login (CodexLoginRequirement) is not logged out, whatever that
    // probe says, and is available.
    bool loggedOut = false;
    bool operator==(const Measurement&) const = default;
  };

  struct Environment {
    // The user's home: its ".local/bin" is the first place looked at.
    std::filesystem::path home;
    // Looked at after the home's ".local/bin", in order.
    std::vector<std::filesystem::path> fixedDirectories = systemToolDirectories();
    // The application's PATH; when absent, "/usr/bin:/bin".
    std::optional<std::string> searchPath;
    // Runs the probes; by default a RealProcessRunner with the standard configuration.
    std::shared_ptr<DevavuzIdevadid::ProcessRunning> runner;
    // One standard-error line; by default written to standard error.
    std::function<void(std::string_view)> log;
    // Dates the entries; by default the steady clock.
    std::function<std::chrono::steady_clock::time_point()> now;
    // Codex's folder when CODEX_HOME names one (else "<home>/.codex"), and the system-wide
    // configuration: together they tell whether Codex needs its login at all.
    std::optional<std::filesystem::path> codexHome;
    std::filesystem::path systemCodexConfiguration{"/etc/codex/config.toml"};
    // The application's quit: a probe under way then stops its tool (the whole process group) and
    // measures nothing, so that no quit waits for a tool that is slow to answer.
    std::stop_token stop;
  };

  // The environment of this process: the given home, PATH, the real runner, standard error, the
  // steady clock.
  static Environment standardEnvironment(std::filesystem::path home);

  explicit ProviderAvailabilityProbe(Environment environment);

  // The provider's command: home/.local/bin/<cmd>, the fixed directories, then the first match on
  // the search path, each resolved to an executable file without links. None for Ollama.
  std::optional<std::filesystem::path> providerCommand(CorvaneRaveded::AIProvider provider) const;

  // Finds the command, checks that it is the vendor's tool, and runs the version and login probes
  // of exactly that file. Blocks; never fails. A provider without a command or whose file fails the
  // check is unavailable without any process started, and with no version; so is one whose probes
  // the environment's stop cut short (not probed: nothing is reported of it).
  Measurement measure(CorvaneRaveded::AIProvider provider) const;

  // The cached answer while it is less than 15 seconds old.
  std::optional<bool> cachedAnswer(CorvaneRaveded::AIProvider provider) const;
  // Stores the measurement, dated now, and returns its answer. An unavailable answer of a probe that
  // ran is reported when the provider had no entry, was available, or its version output changed.
  bool record(CorvaneRaveded::AIProvider provider, const Measurement& measurement);
  // The cached answer, or a fresh measurement recorded; blocks on the probes.
  bool providerIsAvailable(CorvaneRaveded::AIProvider provider);

  // The provider health cache, by the provider's raw value ("CODEX", "CLAUDE", "OLLAMA_BETA").
  std::optional<Entry> entry(CorvaneRaveded::AIProvider provider) const;

  // What the person must do when a provider's tool is logged out: the tool's own login command,
  // named in Spanish ("Codex no ha iniciado sesión en este equipo. Ejecuta `codex login` …").
  static std::string loginInstruction(CorvaneRaveded::AIProvider provider);

  // The identity a provider's tool must carry (team and signing identifiers); none for Ollama.
  static std::optional<DevavuzIdevadid::ProcessCodeIdentity> expectedIdentity(CorvaneRaveded::AIProvider provider);

 private:
  Environment environment_;
  std::map<std::string, Entry, std::less<>> cache_;
};

}  // namespace RadedazAvu
