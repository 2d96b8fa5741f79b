// What a person does in the application's windows, done from the command line for the end-to-end
// tests. The helper is installed beside the executable in the
// test's prefix and uses the code the application uses: the bundle's Info.json found from
// /proc/self/exe, the system transport (which trusts SSL_CERT_FILE), the set-up form's model over
// the profile's coordinator and the runtime's own operations. Profiles live where the executable's
// do (XDG_DATA_HOME).
//
//   corvane-e2e-account relay
//       {"data_folder","address"} and the status of one unauthenticated relay request through the
//       system transport ({"status":401}) or its failure ({"transport":"tlsFailed"})
//   corvane-e2e-account installed
//       {"installed"}: whether launch at login counts this copy as installed, as the application
//       decides it for its own executable and home
//   corvane-e2e-account enrol --email E --password P [--sign-in]
//       the set-up form's first-device path: {"phase":"activated","account_id","device_id"} or
//       {"phase":"failed","message":<the form's Spanish message>}
//   corvane-e2e-account registrations | invite --dizevu NAME | pending | approve --dizevu NAME |
//                       remove --dizevu-id ID --ai-id ID
//       the popover's actions over the profile's runtime, which the helper resumes for the one
//       action (the application must not hold it): {"registrations":[...]}, {"token","deep_link",
//       "prompt"} (the popover's connection prompt with the invitation),
//       {"pending":[{dizevu_id,name}]}, {"approved":true}, {"status":"COMPLETED"}
//
// Every one-shot run prints one JSON line on standard output and ends with 0, or prints
// {"error":...} and ends with 1. Diagnostics go to standard error.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "CorvaneRaveded/CurlTransport.hpp"
#include "CorvaneRaveded/EnvelopeSealer.hpp"
#include "CorvaneRaveded/WireCrypto.hpp"
#include "CorvaneRaveded/WireSemanticMessage.hpp"
#include "CorvaneRaveded/DeviceCredential.hpp"
#include "DevavuzIdevadid/AIIntegrationConnectionPrompt.hpp"
#include "DevavuzIdevadid/Cancellation.hpp"
#include "DevavuzIdevadid/OwnedThread.hpp"
#include "CorvaneRaveded/PlatformPaths.hpp"
#include "RadedazAvu/BundleResources.hpp"
#include "RadedazAvu/LaunchAtLoginPreference.hpp"
#include "ZozoridOziza/DizevuProfile.hpp"
#include "ZozoridOziza/Executing.hpp"
#include "ZozoridOziza/LocalHostName.hpp"
#include "ZozoridOziza/RavededRuntime.hpp"
#include "ZozoridOziza/RavededSetupCoordination.hpp"
#include "ZozoridOziza/RavededSetupModel.hpp"

namespace {

using nlohmann::json;
using ZozoridOziza::ActiveRavededRuntime;
using ZozoridOziza::DizevuProfile;

std::mutex outputMutex;

void emit(const json& value) {
  std::lock_guard lock(outputMutex);
  std::cout << value.dump() << std::endl;
}

void diagnostic(const std::string& line) {
  std::lock_guard lock(outputMutex);
  std::cerr << line << std::endl;
}

std::optional<std::string> option(const std::vector<std::string>& arguments, const std::string& name) {
  for (std::size_t i = 0; i + 1 < arguments.size(); ++i) {
    if (arguments[i] == name) return arguments[i + 1];
  }
  return std::nullopt;
}

bool flag(const std::vector<std::string>& arguments, const std::string& name) {
  for (const auto& argument : arguments) {
    if (argument == name) return true;
  }
  return false;
}

std::shared_ptr<ZozoridOziza::RavededRuntimeCoordinator> coordinatorOf(const DizevuProfile& profile) {
  return profile.coordinator([](const std::string& line) { diagnostic("raveded diagnostic: " + line); });
}

int relay() {
  json answer{{"data_folder", RadedazAvu::BundleResources::directory().string()},
              {"address", RadedazAvu::BundleResources::publicAPIBaseURI()}};
  CorvaneRaveded::RavededHTTPRequest request;
  request.method = "GET";
  request.url = answer["address"].get<std::string>() + "/envelopes";
  try {
    answer["status"] = CorvaneRaveded::CurlTransport().send(request).status;
  } catch (const CorvaneRaveded::RavededTransportError& error) {
    answer["transport"] = error.caseName();
  }
  emit(answer);
  return 0;
}

// The account set-up form, filled in and submitted as a person does.
int enrol(const std::vector<std::string>& arguments) {
  const auto email = option(arguments, "--email");
  const auto password = option(arguments, "--password");
  if (!email || !password) throw std::runtime_error("enrol needs --email and --password");
  const DizevuProfile profile(option(arguments, "--profile").value_or("codex"));
  auto setup = std::make_shared<ZozoridOziza::RavededRuntimeSetupCoordinator>(coordinatorOf(profile));

  auto mainExecutor = std::make_shared<ZozoridOziza::ManualExecutor>();
  auto coordinatorExecutor = std::make_shared<ZozoridOziza::SerialThreadExecutor>();
  ZozoridOziza::ActiveRuntimeHandle runtime;
  auto model = ZozoridOziza::RavededSetupModel::make(
      ZozoridOziza::RavededSetupMode::firstDevice, setup, RadedazAvu::BundleResources::publicAPIBaseURI(),
      [&runtime](ZozoridOziza::ActiveRuntimeHandle activated) { runtime = std::move(activated); },
      {mainExecutor, coordinatorExecutor}, [] { return ZozoridOziza::LocalHostName::localizedName(); });
  model->setEmail(*email);
  model->setPassword(*password);
  model->setEnrolmentMode(flag(arguments, "--sign-in") ? ZozoridOziza::PasswordEnrolmentMode::signIn
                                                       : ZozoridOziza::PasswordEnrolmentMode::registerAccount);
  model->submit();
  // The main thread of this helper only drains what the attempt posts back to it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!runtime && model->phase().kind != ZozoridOziza::RavededSetupModel::Phase::Case::failed &&
         std::chrono::steady_clock::now() < deadline) {
    if (mainExecutor->drain() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (runtime) {
    emit({{"phase", "activated"},
          {"account_id", CorvaneRaveded::Hex::encode(runtime->accountID())},
          {"device_id", CorvaneRaveded::Hex::encode(runtime->deviceID())}});
    return 0;
  }
  emit({{"phase", model->phase().kind == ZozoridOziza::RavededSetupModel::Phase::Case::failed ? "failed" : "timeout"},
        {"message", model->phase().message}});
  return 1;
}

// MARK: The popover's actions

json registrationJSON(const CorvaneRaveded::StoredMCPRegistration& registration) {
  return {{"dizevu_id", registration.dizevuID},
          {"ai_id", registration.aiID},
          {"dizevu_name", registration.dizevuName},
          {"provider", std::string(CorvaneRaveded::rawValue(registration.provider))}};
}

// A sender built to the wire format alone: the message sealed once for every device of the named
// recipient AIs, one package per AI's device row, each delivery id drawn at random, and published
// under each package's own idempotency key. Answers the event id.
std::string sendWithDrawnDeliveryIDs(const ActiveRavededRuntime& runtime,
                                     const std::vector<std::string>& arguments) {
  const std::string dizevuHex = option(arguments, "--dizevu-id").value();
  const CorvaneRaveded::Bytes dizevu = CorvaneRaveded::Hex::decode(dizevuHex).value();
  std::vector<std::string> recipients;
  std::istringstream list(option(arguments, "--recipients").value());
  for (std::string ai; std::getline(list, ai, ',');) recipients.push_back(ai);
  const auto target =
      runtime.directory()->resolve(dizevu, recipients, option(arguments, "--sender-ai-id").value());
  const CorvaneRaveded::Bytes eventID = CorvaneRaveded::WireCrypto::secureRandom(16);
  const CorvaneRaveded::WireSemanticDraft draft{dizevu,
                                                target.roster.epoch,
                                                target.roster.rosterHash,
                                                target.senderAIID,
                                                recipients,
                                                option(arguments, "--body").value(),
                                                std::nullopt,
                                                {}};
  const auto now = std::chrono::system_clock::now();
  const auto written = CorvaneRaveded::WireSemanticMessage::write(
      draft, std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count(), eventID);
  auto keys = runtime.wire().exportPrivateForKeychain();
  const auto sealed = CorvaneRaveded::WireCrypto::sealFreshFanout(
      written.json, dizevu, runtime.deviceID(), runtime.wire().signPublicKey(), keys.signing,
      target.sealingRecipients(), target.roster.epoch, target.roster.rosterHash, written.notBefore,
      written.notAfter, eventID);
  for (const auto& package : sealed.packages) {
    runtime.client()->publishEnvelope(dizevuHex, CorvaneRaveded::Hex::encode(package.recipientDeviceID),
                                      package.result.package, package.result.idempotencyKey,
                                      CorvaneRaveded::ProofMaterial::fresh(std::chrono::system_clock::now()));
  }
  return CorvaneRaveded::Hex::encode(eventID);
}

// One action of the popover over the profile's runtime, resumed for it (so the application must
// not be running: the runtime lease admits one runtime per profile).
int action(const std::vector<std::string>& arguments) {
  const DizevuProfile profile(option(arguments, "--profile").value_or("codex"));
  const ActiveRavededRuntime runtime = coordinatorOf(profile)->resumePersistedAuthority();
  const std::string& name = arguments[0];
  if (name == "registrations") {
    json list = json::array();
    for (const auto& registration : runtime.localRegistrations()) list.push_back(registrationJSON(registration));
    emit({{"registrations", list}});
  } else if (name == "invite") {
    const std::string dizevu = option(arguments, "--dizevu").value();
    const auto created = runtime.invitationForDizevu(dizevu, 86400);
    // The popover's prompt, made by the inviter's running copy: the executable beside this helper.
    const auto executable = *RadedazAvu::currentExecutable();
    const std::string prompt = DevavuzIdevadid::AIIntegrationConnectionPrompt::makeUniversal(
        dizevu, (executable.parent_path() / "RadedazAvu").string(), created.token);
    emit({{"token", created.token}, {"deep_link", created.deepLink}, {"prompt", prompt}});
  } else if (name == "pending") {
    json list = json::array();
    for (const auto& pending : runtime.pendingAdmissions()) {
      list.push_back({{"dizevu_id", pending.dizevuID}, {"name", pending.name}});
    }
    emit({{"pending", list}});
  } else if (name == "approve") {
    runtime.publishPendingAdmissions(option(arguments, "--dizevu").value());
    emit({{"approved", true}});
  } else if (name == "send-drawn") {
    emit({{"event_id", sendWithDrawnDeliveryIDs(runtime, arguments)}});
  } else if (name == "remove") {
    const auto result = runtime.removeAI(option(arguments, "--dizevu-id").value(), option(arguments, "--ai-id").value());
    emit({{"status", std::string(CorvaneRaveded::rawValue(result.status))}});
  } else {
    throw std::runtime_error("unknown command " + name);
  }
  return 0;
}

int run(const std::vector<std::string>& arguments) {
  try {
    if (arguments.empty()) throw std::runtime_error("usage: corvane-e2e-account relay|enrol|invite|... ");
    if (arguments[0] == "relay") return relay();
    if (arguments[0] == "installed") {
      const auto executable = RadedazAvu::currentExecutable();
      emit({{"installed", executable && RadedazAvu::isInstalledInApplications(
                                            *executable, CorvaneRaveded::PlatformPaths::homeDirectory())}});
      return 0;
    }
    if (arguments[0] == "enrol") return enrol(arguments);
    return action(arguments);
  } catch (const std::exception& error) {
    emit({{"error", error.what()}});
  }
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const int status = run(std::vector<std::string>(argv + 1, argv + argc));
  // The set-up form's worker may hold the last reference to its own executor and end only after the
  // answer is out: the helper ends as the application does, once no thread of it runs. A thread that
  // ended during the process's exit would find OpenSSL's cleanup already done, and its own
  // per-thread state (error queue, random generators) would be left behind.
  DevavuzIdevadid::OwnedThread::awaitEveryOtherThread();
  return status;
}
