/*
 * Decides whether a provider's command-line tool can be used now by finding its file, checking its
 * code signature against a fixed identity and running a version and a login probe on it.
 * `providerIsAvailable` joins the steps: a young enough cache entry answers at once, otherwise the
 * result of `measure` passes through `record`, which stores it and logs a change for the worse.
 * The cache has no lock, so the methods that use it belong on one thread, while `measure` reads
 * only the environment.
 */
#include "RadedazAvu/ProviderAvailabilityProbe.hpp"

#include <unistd.h>

#include <cstdlib>

#include "CorvaneProcessRunner/RealProcessRunner.hpp"
#include "CorvaneProcessRunner/RunningCodeSignature.hpp"
#include "CorvaneRaveded/UnicodeText.hpp"
#include "DevavuzIdevadid/ClaudeAuthProbe.hpp"
#include "RadedazAvu/CodexLoginRequirement.hpp"
#include "RadedazAvu/NodeCommands.hpp"
#include "RadedazAvu/NodeDiagnostics.hpp"
#include "RadedazAvu/TrustedWorkerRuntime.hpp"

namespace RadedazAvu {

using CorvaneProcessRunner::RealProcessRunner;
using CorvaneRaveded::AIProvider;

namespace {

const char* commandName(AIProvider provider) {
  switch (provider) {
    case AIProvider::claude: return "claude";
    case AIProvider::codex: return "codex";
    case AIProvider::ollamaBeta: return nullptr;
  }
  return nullptr;
}

// A run that returned, or nothing when it did not start, timed out (asked again) or was refused.
std::optional<DevavuzIdevadid::ProcessResult> runQuietly(DevavuzIdevadid::ProcessRunning& runner,
                                                        const DevavuzIdevadid::ProcessRequest& request,
                                                        std::stop_token stop) {
  // Any exception becomes an empty result, which `measure` treats as a probe without an answer. A
  // tool that ran and exited with an error still gives a result, and `saysLoggedOut` depends on
  // that.
  try {
    return TrustedWorkerRuntime::runProbe(runner, request, std::move(stop));
  } catch (...) {
    return std::nullopt;
  }
}

// Whether a login probe's answer says that no one is logged in (as opposed to a probe that failed in
// another way). Codex prints "Not logged in" on standard error and exits 1; Claude prints its status
// with "loggedIn" false and exits 1.
bool saysLoggedOut(AIProvider provider, const DevavuzIdevadid::ProcessResult& login) {
  if (provider == AIProvider::claude) {
    if (!login.standardOutputIsValidUTF8) return false;
    // Claude is judged by its parsed status alone, not by its exit code. Output that does not
    // parse counts as a failed probe, not as logged out.
    const auto status = DevavuzIdevadid::ClaudeAuthenticationStatus::parse(login.standardOutput);
    return status && !status->loggedIn;
  }
  if (login.exitCode == 0) return false;
  // Both streams are searched, whichever one carries the phrase. The newline keeps the end of one
  // and the start of the other from forming it together.
  std::string text = login.standardError + "\n" + login.standardOutput;
  for (char& character : text) {
    // Only ASCII letters are lowered, so the match does not depend on the locale.
    if (character >= 'A' && character <= 'Z') character = static_cast<char>(character - 'A' + 'a');
  }
  return text.find("not logged in") != std::string::npos;
}

}  // namespace

std::string ProviderAvailabilityProbe::loginInstruction(AIProvider provider) {
  switch (provider) {
    case AIProvider::claude:
      return "Claude no ha iniciado sesión en este equipo. Ejecuta `claude auth login` en una terminal.";
    case AIProvider::codex:
      return "Codex no ha iniciado sesión en este equipo. Ejecuta `codex login` en una terminal.";
    case AIProvider::ollamaBeta:
      break;
  }
  return "Ollama no está disponible en este equipo.";
}

ProviderAvailabilityProbe::Environment ProviderAvailabilityProbe::standardEnvironment(std::filesystem::path home) {
  Environment environment;
  environment.home = std::move(home);
  if (const char* path = std::getenv("PATH")) environment.searchPath = path;
  // An empty CODEX_HOME counts as unset, which leaves `codexHome` without a value.
  if (const char* codexHome = std::getenv("CODEX_HOME"); codexHome && *codexHome) environment.codexHome = codexHome;
  return environment;
}

ProviderAvailabilityProbe::ProviderAvailabilityProbe(Environment environment) : environment_(std::move(environment)) {
  // Filling the gaps here lets the other methods call the runner, the log and the clock without
  // checking them first.
  if (!environment_.runner) {
    environment_.runner = std::make_shared<RealProcessRunner>(RealProcessRunner::Configuration::standard());
  }
  if (!environment_.log) environment_.log = writeStandardErrorLine;
  if (!environment_.now) environment_.now = [] { return std::chrono::steady_clock::now(); };
}

std::optional<DevavuzIdevadid::ProcessCodeIdentity> ProviderAvailabilityProbe::expectedIdentity(AIProvider provider) {
  switch (provider) {
    case AIProvider::claude: return DevavuzIdevadid::ProcessCodeIdentity{"Q6L2SF6YDW", "com.anthropic.claude-code", std::nullopt};
    case AIProvider::codex: return DevavuzIdevadid::ProcessCodeIdentity{"2DC432GLL2", "codex", std::nullopt};
    case AIProvider::ollamaBeta: return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> ProviderAvailabilityProbe::providerCommand(AIProvider provider) const {
  const char* name = commandName(provider);
  if (!name) return std::nullopt;
  // The order decides which copy wins: one in the home's folder hides those in the fixed
  // directories, and the search path is consulted only when none of these resolves.
  std::vector<std::filesystem::path> candidates{environment_.home / ".local" / "bin" / name};
  for (const auto& directory : environment_.fixedDirectories) candidates.push_back(directory / name);
  for (const auto& candidate : candidates) {
    if (auto resolved = RealProcessRunner::resolveExecutable(candidate.string(), {})) return resolved;
  }
  const auto searchPath = NodeCommands::searchPath(environment_.searchPath);
  return RealProcessRunner::resolveExecutable(name, searchPath);
}

ProviderAvailabilityProbe::Measurement ProviderAvailabilityProbe::measure(AIProvider provider) const {
  const auto command = providerCommand(provider);
  const auto trusted = expectedIdentity(provider);
  // Leaving with an empty measurement keeps `probed` false, so `record` stores the provider as
  // unavailable but logs nothing.
  if (!command || !trusted) return {};
  const auto identity = CorvaneProcessRunner::RunningCodeSignature::authenticatedIdentity(*command, *trusted);
  if (!identity) return {};

  const auto request = [&](std::vector<std::string> arguments) {
    DevavuzIdevadid::ProcessRequest made;
    made.argv.push_back(command->string());
    for (auto& argument : arguments) made.argv.push_back(std::move(argument));
    made.timeout = probeTimeoutSeconds;
    // Both probes carry the identity obtained from this very file, not the general one it was
    // checked against.
    made.expectedCodeIdentity = identity;
    return made;
  };
  const auto version = runQuietly(*environment_.runner, request({"--version"}), environment_.stop);
  const auto login = runQuietly(*environment_.runner,
                                provider == AIProvider::claude ? request({"auth", "status", "--json"})
                                                               : request({"login", "status"}),
                                environment_.stop);
  // A stopped probe looks just like a failed one here, because `runQuietly` returns nothing for
  // both. Without this test a quit would be recorded and logged as an unavailable tool.
  if (environment_.stop.stop_requested()) return {};

  Measurement measurement;
  measurement.probed = true;
  if (version) measurement.version = CorvaneRaveded::UnicodeText::trimWhitespaceAndNewlines(version->standardOutput);
  // `measurement.version` is set whenever `version` is, so testing `version` first makes the
  // dereference at the end valid.
  const bool versionHolds = version && version->exitCode == 0 && version->standardOutputIsValidUTF8 &&
                            !measurement.version->empty();
  if (versionHolds && login) measurement.loggedOut = saysLoggedOut(provider, *login);
  // "Not logged in" says nothing of a Codex whose provider asks for no login: it runs as it is.
  if (provider == AIProvider::codex && measurement.loggedOut &&
      !CodexLoginRequirement::loginNeeded(CodexLoginRequirement::filesOf(
          environment_.home, environment_.codexHome, environment_.systemCodexConfiguration))) {
    // Returning here matters: the login probe of a logged-out Codex exited with an error, and the
    // exit code test below would leave it unavailable.
    measurement.loggedOut = false;
    measurement.available = true;
    return measurement;
  }
  if (!versionHolds || !login || login->exitCode != 0) return measurement;
  if (provider == AIProvider::codex) {
    // For Codex a zero exit code is enough, while Claude must also print a status that says it is
    // logged in.
    measurement.available = true;
  } else if (login->standardOutputIsValidUTF8) {
    const auto status = DevavuzIdevadid::ClaudeAuthenticationStatus::parse(login->standardOutput);
    measurement.available = status && status->loggedIn;
  }
  return measurement;
}

std::optional<bool> ProviderAvailabilityProbe::cachedAnswer(AIProvider provider) const {
  const auto found = cache_.find(CorvaneRaveded::rawValue(provider));
  if (found == cache_.end()) return std::nullopt;
  // An entry aged exactly `cacheLifetime` is already stale. It stays in the map, so `record` can
  // still compare the next measurement with it.
  if (environment_.now() - found->second.checkedAt >= cacheLifetime) return std::nullopt;
  return found->second.available;
}

bool ProviderAvailabilityProbe::record(AIProvider provider, const Measurement& measurement) {
  const std::string key(CorvaneRaveded::rawValue(provider));
  std::optional<Entry> previous;
  // The old entry is copied before the next line overwrites it, since the decision to log compares
  // the two.
  if (const auto found = cache_.find(key); found != cache_.end()) previous = found->second;
  cache_[key] = Entry{environment_.now(), measurement.available, measurement.version, measurement.loggedOut};
  // A tool logged out at version "1.2" is logged once, and the same result after the cache expires
  // stays silent. A change to "1.3", or from logged out to another failure, is logged again.
  if (measurement.probed && !measurement.available &&
      (!previous || previous->available || previous->version != measurement.version ||
       previous->loggedOut != measurement.loggedOut)) {
    environment_.log("worker unavailable provider=" + key + " expected=valid " + key + " vendor signature found=" +
                     measurement.version.value_or("unreadable") + (measurement.loggedOut ? " reason=not-logged-in" : ""));
  }
  return measurement.available;
}

bool ProviderAvailabilityProbe::providerIsAvailable(AIProvider provider) {
  if (const auto cached = cachedAnswer(provider)) return *cached;
  return record(provider, measure(provider));
}

// Unlike `cachedAnswer`, this ignores age, so the entry may be stale; `checkedAt` tells how old it
// is.
std::optional<ProviderAvailabilityProbe::Entry> ProviderAvailabilityProbe::entry(AIProvider provider) const {
  const auto found = cache_.find(CorvaneRaveded::rawValue(provider));
  if (found == cache_.end()) return std::nullopt;
  return found->second;
}

}  // namespace RadedazAvu
