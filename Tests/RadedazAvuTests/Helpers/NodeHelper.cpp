// A profile node or a session watcher as a process of its own, for the tests that kill them or run
// two of them at once. SIGTERM or SIGINT stop either.
//   node-helper node DATA PROFILE CA_FILE HOME
//       DizevuNode::run() for the profile under the data root, its relay trusted through the CA file,
//       its command-line tools looked up from HOME and PATH; prints "serving" once its RPC is up
//   node-helper watcher DATA HOME CONVERSATION
//       DizevuNode::runClaudeSessionWatcher for the "claude" profile, its conversation looked up in
//       the Claude session registry of HOME; a watcher that finds another one serving the
//       conversation ends at once with exit status 0 and says nothing, as the "--session-watcher"
//       mode does; any other end is exit status 1 with one line naming the error's type

#include <signal.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

#include "CorvaneRaveded/CurlTransport.hpp"
#include "DevavuzIdevadid/OwnedThread.hpp"
#include "CorvaneRaveded/RavededClient.hpp"
#include "DevavuzIdevadid/Cancellation.hpp"
#include "RadedazAvu/DizevuNode.hpp"
#include "RadedazAvu/DizevuNodeError.hpp"
#include "RadedazAvu/SafeRuntimeError.hpp"

#include "SignalWaiter.hpp"

namespace {

int ended(const std::exception_ptr& error, const char* what) {
  std::fprintf(stderr, "%s ended error_type=%s\n", what, RadedazAvu::errorTypeName(error).c_str());
  return 1;
}

int node(const std::string& data, const std::string& profileName, const std::string& caFile, const std::string& home) {
  RadedazAvu::DizevuNodeEnvironment environment;
  environment.commands.home = home;
  environment.runtimeOptions.clientFactory = [caFile](const CorvaneRaveded::RavededEndpoint& endpoint) {
    CorvaneRaveded::CurlTransport::Options options;
    options.caFile = caFile;
    options.useEnvironmentProxy = false;
    return std::make_shared<CorvaneRaveded::RavededClient>(endpoint,
                                                          std::make_shared<CorvaneRaveded::CurlTransport>(options));
  };
  environment.server.serving = [] { std::cout << "serving" << std::endl; };
  const RadedazAvu::DizevuNode node(ZozoridOziza::DizevuProfile(profileName, data), home, environment);
  std::stop_source stop;
  auto waiter = signalWaiter(stop);
  waiter.detach();
  try {
    node.run(stop.get_token());
  } catch (const DevavuzIdevadid::CancellationError&) {
    return 0;
  } catch (...) {
    return ended(std::current_exception(), "node");
  }
}

int watcher(const std::string& data, const std::string& home, const std::string& conversation) {
  RadedazAvu::DizevuNodeEnvironment environment;
  environment.commands.home = home;
  environment.detection = [home] {
    auto context = ZozoridOziza::ConversationDetectionContext::current();
    context.home = home;
    return context;
  };
  const RadedazAvu::DizevuNode node(ZozoridOziza::DizevuProfile("claude", data), home, environment);
  std::stop_source stop;
  auto waiter = signalWaiter(stop);
  waiter.detach();
  try {
    node.runClaudeSessionWatcher(conversation, stop.get_token());
  } catch (const DevavuzIdevadid::CancellationError&) {
    return 0;
  } catch (...) {
    return ended(std::current_exception(), "session watcher");
  }
}

}  // namespace

static int run(int argc, char** argv) {
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  if (arguments.size() == 5 && arguments[0] == "node") return node(arguments[1], arguments[2], arguments[3], arguments[4]);
  if (arguments.size() == 4 && arguments[0] == "watcher") return watcher(arguments[1], arguments[2], arguments[3]);
  std::cerr << "usage: node-helper node DATA PROFILE CA_FILE HOME | watcher DATA HOME CONVERSATION" << std::endl;
  return 2;
}

int main(int argc, char** argv) {
  const int status = run(argc, argv);
  // The helper ends as the application does, once no thread of it runs: a thread that ended during
  // the process's exit would find OpenSSL's cleanup already done and leave its per-thread state
  // (error queue, random generators) as a leak report under the sanitizers.
  DevavuzIdevadid::OwnedThread::awaitEveryOtherThread();
  return status;
}
