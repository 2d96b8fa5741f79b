// The relay double as a program of its own, so that real processes of the executable can talk to
// it: a loopback HTTPS server on an ephemeral port of 127.0.0.1 with a test CA made at start.
//
//   corvane-relay-double [--ca-file PATH]
//
// It writes the CA certificate (PEM) to PATH, or to "ca.pem" in a private temporary folder of its
// own, and prints one line on standard output:
//   {"address":"https://127.0.0.1:<port>/api/v1","ca_file":"<path>","host":"127.0.0.1:<port>","pid":<pid>}
// The address is what the installed Info.json carries; a client trusts the CA through
// SSL_CERT_FILE. It runs until SIGTERM, SIGINT or SIGHUP (or SIGKILL) ends it; a sanitizer build
// checks for leaks at that end, as at a normal exit.
//
// Standard input carries optional control commands, one JSON object a line, each answered by one
// JSON line on standard output ({"ok":true,...} or {"ok":false,"error":"..."}); the end of standard
// input only ends the commands. Paths in commands are ECMAScript patterns over the whole operation
// path below "/api/v1":
//   {"command":"fail","method":"POST","path":"/dizevus/[0-9a-f]{32}/envelopes","status":503,
//    "code":"TEMPORARY_UNAVAILABLE","retry":"EXACT_REQUEST","rotate_nonce":false,"count":1}
//       the next `count` matching requests get that error envelope instead of their route's answer;
//       with "rotate_nonce" the caller's session gets a fresh nonce, as a stale-nonce refusal does;
//       with "device":ID only requests of that device's session match
//   {"command":"hold","method":"DELETE","path":"/envelopes/[0-9a-f]{32}"}
//   {"command":"wait-held","timeout_ms":10000}  -> {"ok":true,"held":true|false}
//   {"command":"release"}
//   {"command":"release-without-answer"}
//       the held request is carried out, and its connection is then cut before any answer
//   {"command":"requests"}                       -> {"ok":true,"requests":[{method,path,status,refusal,device}]}
//   {"command":"clear-requests"}
//   {"command":"state"}                          -> {"ok":true,"envelopes":[...],"deliveries":[...],...}
//   {"command":"copy-envelope","envelope_id":ID,"to_device":ID}
//       a relay that misbehaves: the envelope's package queued once more, for another device
//   {"command":"ping"}

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>

#include "TestSupport/LeakChecking.hpp"
#include "TestSupport/RelayDouble.hpp"

namespace {

using nlohmann::json;
using TestSupport::RelayDouble;

std::mutex outputMutex;

void writeLine(const json& value) {
  std::lock_guard lock(outputMutex);
  std::cout << value.dump() << '\n' << std::flush;
}

json stateOf(RelayDouble& relay) {
  return relay.withState([](TestSupport::RelayDoubleState& state) {
    json envelopes = json::array();
    for (const auto& envelope : state.envelopes) {
      envelopes.push_back({{"id", envelope.id},
                           {"dizevu_id", envelope.dizevuID},
                           {"from_device", envelope.fromDevice},
                           {"to_device", envelope.toDevice},
                           {"payload_hash", envelope.payloadHash},
                           {"delivery_id", envelope.deliveryID},
                           {"claimed", envelope.claimed}});
    }
    json deliveries = json::array();
    for (const auto& [id, delivery] : state.deliveries) {
      deliveries.push_back({{"delivery_id", id},
                            {"envelope_id", delivery.envelopeID},
                            {"state", delivery.state},
                            {"outcome_hash", delivery.outcomeHash ? json(*delivery.outcomeHash) : json(nullptr)}});
    }
    json dizevus = json::array();
    for (const auto& [id, dizevu] : state.dizevus) {
      std::size_t epochs = 0;
      if (auto found = state.rosters.find(id); found != state.rosters.end()) epochs = found->second.size();
      dizevus.push_back({{"dizevu_id", id}, {"name", dizevu.name}, {"ai_ids", dizevu.aiIDs}, {"rosters", epochs}});
    }
    json devices = json::array();
    for (const auto& [id, device] : state.devices) {
      devices.push_back({{"device_id", id}, {"account_id", device.accountID}, {"refreshes", device.refreshCount}});
    }
    json agents = json::array();
    for (const auto& [id, agent] : state.agents) {
      agents.push_back({{"ai_id", id}, {"device_id", agent.deviceID}, {"provider", agent.provider}});
    }
    return json{{"envelopes", envelopes},
                {"envelopes_published", state.envelopesPublished},
                {"deliveries", deliveries},
                {"dizevus", dizevus},
                {"devices", devices},
                {"agents", agents}};
  });
}

json requestsOf(RelayDouble& relay) {
  json list = json::array();
  for (const auto& record : relay.requests()) {
    list.push_back({{"method", record.request.method},
                    {"path", record.request.operationPath},
                    {"status", record.status},
                    {"refusal", record.refusal ? json(*record.refusal) : json(nullptr)},
                    {"device", record.deviceID ? json(*record.deviceID) : json(nullptr)}});
  }
  return list;
}

json handle(RelayDouble& relay, const json& command) {
  const std::string name = command.value("command", "");
  if (name == "ping") return {{"ok", true}};
  if (name == "fail") {
    const std::string method = command.at("method").get<std::string>();
    const std::string path = command.at("path").get<std::string>();
    (void)std::regex(path);  // a bad pattern is refused here, not at the next request
    const int status = command.at("status").get<int>();
    const int count = command.value("count", 1);
    for (int i = 0; i < count; ++i) {
      TestSupport::RelayDoubleScript script;
      script.method = method;
      script.operationPath = path;
      script.operationPathIsPattern = true;
      script.answer = command.contains("body")
                          ? TestSupport::RelayDoubleAnswer::json(status, command.at("body").get<std::string>())
                          : TestSupport::RelayDoubleAnswer::error(status, command.value("code", "TEMPORARY_UNAVAILABLE"),
                                                                  command.value("retry", "EXACT_REQUEST"));
      script.rotateNonce = command.value("rotate_nonce", false);
      if (command.contains("device")) script.deviceID = command.at("device").get<std::string>();
      relay.enqueueScript(std::move(script));
    }
    return {{"ok", true}};
  }
  if (name == "hold") {
    const std::string path = command.at("path").get<std::string>();
    (void)std::regex(path);
    relay.holdNextMatching(command.at("method").get<std::string>(), path);
    return {{"ok", true}};
  }
  if (name == "wait-held") {
    const bool held = relay.waitUntilHeld(std::chrono::milliseconds(command.value("timeout_ms", 10000)));
    return {{"ok", true}, {"held", held}};
  }
  if (name == "release") {
    relay.releaseHeld();
    return {{"ok", true}};
  }
  if (name == "release-without-answer") {
    relay.releaseHeldWithoutAnswer();
    return {{"ok", true}};
  }
  if (name == "copy-envelope") {
    // A relay that misbehaves: the same sealed package queued for another device as well.
    const std::string source = command.at("envelope_id").get<std::string>();
    const std::string target = command.at("to_device").get<std::string>();
    const auto copied = relay.withState([&](TestSupport::RelayDoubleState& state) -> std::optional<std::string> {
      for (const auto& envelope : state.envelopes) {
        if (envelope.id != source) continue;
        TestSupport::RelayDoubleEnvelope copy = envelope;
        copy.id = TestSupport::relayDoubleRandomHex(16);
        copy.deliveryID = copy.id;
        copy.toDevice = target;
        copy.claimed = false;
        state.deliveries[copy.deliveryID] = {copy.deliveryID, copy.id, "WAITING", std::nullopt};
        state.envelopes.push_back(copy);
        return copy.id;
      }
      return std::nullopt;
    });
    if (!copied) return {{"ok", false}, {"error", "no such envelope"}};
    return {{"ok", true}, {"envelope_id", *copied}};
  }
  if (name == "requests") return {{"ok", true}, {"requests", requestsOf(relay)}};
  if (name == "clear-requests") {
    relay.clearRequests();
    return {{"ok", true}};
  }
  if (name == "state") {
    json answer = stateOf(relay);
    answer["ok"] = true;
    return answer;
  }
  return {{"ok", false}, {"error", "unknown command"}};
}

void serveCommands(RelayDouble& relay) {
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.empty()) continue;
    json answer;
    try {
      answer = handle(relay, json::parse(line));
    } catch (const std::exception& error) {
      answer = {{"ok", false}, {"error", error.what()}};
    }
    writeLine(answer);
  }
}

[[noreturn]] void usage() {
  std::fputs("usage: corvane-relay-double [--ca-file PATH]\n", stderr);
  std::_Exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  std::filesystem::path caFile;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--ca-file" && i + 1 < argc) {
      caFile = argv[++i];
    } else {
      usage();
    }
  }

  // The signals that end the program are taken by sigwait below; they are blocked before any
  // thread starts so that every thread inherits the mask and none of them is killed by one.
  sigset_t endings;
  sigemptyset(&endings);
  sigaddset(&endings, SIGTERM);
  sigaddset(&endings, SIGINT);
  sigaddset(&endings, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &endings, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  std::filesystem::path ownFolder;
  if (caFile.empty()) {
    std::string pattern = (std::filesystem::temp_directory_path() / "corvane-relay-double-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      std::perror("mkdtemp");
      return 1;
    }
    ownFolder = pattern;
    caFile = ownFolder / "ca.pem";
  }

  RelayDouble relay;
  // Clients stamp their proofs, packages and invitations with the real time; the double's clock
  // follows it, and invitations end at their expiry on it.
  relay.withState([](TestSupport::RelayDoubleState& state) {
    state.followsSystemClock = true;
    state.invitationsExpire = true;
  });
  {
    std::ofstream file(caFile, std::ios::binary | std::ios::trunc);
    file << relay.caCertificatePEM();
    if (!file) {
      std::fprintf(stderr, "corvane-relay-double: cannot write %s\n", caFile.c_str());
      return 1;
    }
  }

  writeLine({{"address", relay.origin()},
             {"ca_file", std::filesystem::absolute(caFile).string()},
             {"host", relay.host()},
             {"pid", static_cast<long>(::getpid())}});

  std::thread commands([&relay] { serveCommands(relay); });
  commands.detach();

  int signal = 0;
  sigwait(&endings, &signal);
  std::error_code ignored;
  if (!ownFolder.empty()) std::filesystem::remove_all(ownFolder, ignored);
  // The command thread may sit in a read of standard input and the server in its accept loop:
  // neither holds anything that must be handed back, so the process ends here, after the leak check
  // that a normal exit would have run (a leak ends it with LeakSanitizer's status).
  std::_Exit(CorvaneTesting::statusAfterLeakCheck(0));
}
