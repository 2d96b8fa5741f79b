#pragma once

// Profiles that enrol through the coordinator against the relay double: a fresh profile in a
// temporary application data root whose coordinator records its diagnostic lines, and helpers that
// enrol it, so that runtime operations run on devices the double enrolled itself.

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <typeinfo>
#include <vector>

#include "CorvaneRaveded/StrictJSON.hpp"
#include "RuntimeTestSupport.hpp"
#include "TestSupport/RelayDouble.hpp"
#include "TestSupport/TemporaryDirectory.hpp"
#include "ZozoridOziza/DizevuProfile.hpp"
#include "ZozoridOziza/RavededRuntime.hpp"

namespace ZozoridOziza::EnrolmentTesting {

using CorvaneRaveded::Bytes;
using Mode = RavededRuntimeCoordinator::PasswordEnrolmentMode;

inline const std::string password = "correct horse battery";

using RuntimeTesting::failureOf;

inline std::string hexOf(const CorvaneRaveded::Bytes& bytes) { return CorvaneRaveded::Hex::encode(bytes); }

inline std::string fileText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline mode_t permissionsOf(const std::filesystem::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

// A profile with no stored identity, whose coordinator records every diagnostic line.
struct FreshProfile {
  TestSupport::RelayDouble& relay;
  CorvaneTesting::TemporaryDirectory temp{"corvane-enrol"};
  DizevuProfile profile;
  std::shared_ptr<UserDefaults> defaults = std::make_shared<UserDefaults>(temp.path() / "preferences.json");
  std::shared_ptr<std::mutex> linesMutex = std::make_shared<std::mutex>();
  std::shared_ptr<std::vector<std::string>> lines = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<RavededRuntimeCoordinator> coordinator;

  explicit FreshProfile(TestSupport::RelayDouble& relayDouble, const std::string& profileName = "codex")
      : relay(relayDouble), profile(profileName, temp.path() / "data") {
    coordinator = std::make_shared<RavededRuntimeCoordinator>(fields());
  }

  // The profile's composed fields with a recording sink, for tests that wrap a store.
  RavededRuntimeCoordinator::Fields fields() const {
    auto sink = [mutex = linesMutex, recorded = lines](const std::string& line) {
      std::lock_guard lock(*mutex);
      recorded->push_back(line);
    };
    return profile.coordinator(sink, {RuntimeTesting::relayClients(relay), defaults, {}})->fields();
  }

  std::vector<std::string> diagnosticLines() const {
    std::lock_guard lock(*linesMutex);
    return *lines;
  }

  std::string baseURI() const { return relay.origin(); }
  std::filesystem::path credential(const char* name) const { return profile.credentialsRoot() / name; }

  ActiveRavededRuntime enrol(const std::string& email, Mode mode = Mode::registerAccount) {
    coordinator->beginEnrolment(baseURI(), email, password, "1", "Test Mac", mode);
    return coordinator->completePasswordEnrolment();
  }
};

// The session state of the account registered for `email` at the double.
inline TestSupport::RelayDoubleRegisteredAccount registeredAccount(TestSupport::RelayDouble& relay,
                                                                  const std::string& email) {
  return relay.withState([&](TestSupport::RelayDoubleState& state) { return state.registeredAccounts.at(email); });
}

// Registers an account at the double directly, as if created earlier.
inline void registerAccount(TestSupport::RelayDouble& relay, const std::string& email, const std::string& accountID) {
  relay.withState([&](TestSupport::RelayDoubleState& state) {
    state.registeredAccounts[email] = {email, password, accountID, "1", TestSupport::relayDoubleRandomToken()};
  });
}

// A relay answer body of an account session for the account id as given.
inline std::string accountSessionBody(const std::string& accountID) {
  return "{\"access_token\":\"" + TestSupport::relayDoubleRandomToken() + "\",\"account_id\":\"" + accountID +
         "\",\"account_session_id\":\"" + TestSupport::relayDoubleRandomHex(16) +
         "\",\"contract_version\":1,\"expires_at\":1800000900,\"scope\":\"PAIRING_ONLY\"}";
}

inline std::string operationBody(const std::string& status, const std::optional<std::string>& resourceID = {}) {
  return "{\"contract_version\":1,\"reason\":\"NONE\",\"request_id\":\"" + TestSupport::relayDoubleRandomHex(16) +
         "\"" + (resourceID ? ",\"resource_id\":\"" + *resourceID + "\"" : std::string()) + ",\"status\":\"" + status +
         "\"}";
}

// The JSON body a request carried, parsed.
inline CorvaneRaveded::JSONValue::Object bodyOf(const TestSupport::RecordedRelayRequest& record) {
  return CorvaneRaveded::StrictJSON::parseObject(CorvaneRaveded::viewOf(record.request.body));
}

// The same runtime, reading a join's acceptance state every `interval`.
inline ActiveRavededRuntime withAdmissionPoll(const ActiveRavededRuntime& runtime,
                                              std::chrono::steady_clock::duration interval) {
  auto fields = runtime.fields();
  fields.admissionPollInterval = interval;
  return ActiveRavededRuntime(std::move(fields));
}

// Two devices of two accounts, each enrolled through its own profile's coordinator against one
// relay double: Ana's and Bruno's.
struct TwoDevices {
  TestSupport::RelayDouble relay;
  FreshProfile anaProfile{relay};
  FreshProfile brunoProfile{relay};
  ActiveRavededRuntime ana = anaProfile.enrol("ana@example.com");
  ActiveRavededRuntime bruno = withAdmissionPoll(brunoProfile.enrol("bruno@example.com"), std::chrono::milliseconds(1));

  // The acceptance-state path of an invitation token.
  static std::string statusPath(const std::string& token) { return "/invitations/" + token + "/acceptance-status"; }

  std::size_t count(std::string_view method, std::string_view path) const {
    return relay.requestsTo(method, path).size();
  }
  // Requests that may change something at the relay: every one but a GET.
  std::size_t writes() const {
    const auto records = relay.requests();
    return static_cast<std::size_t>(std::count_if(records.begin(), records.end(),
                                                  [](const auto& record) { return record.request.method != "GET"; }));
  }
  // Requests whose path starts with `prefix`.
  std::size_t countUnder(std::string_view method, std::string_view prefix) const {
    std::size_t found = 0;
    for (const auto& record : relay.requests()) {
      if (record.request.method == method && record.request.operationPath.rfind(prefix, 0) == 0) ++found;
    }
    return found;
  }
};

}  // namespace ZozoridOziza::EnrolmentTesting