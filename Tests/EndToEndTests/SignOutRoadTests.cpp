// "Cerrar sesión" on the shipped program, on a desktop with a tray (Xvfb and trayer) where a person's
// keys are needed: a sign-out asked for is done even when the application ends before it could
// finish (another process holds the AI registrations' lock), and the next account signed in on the
// computer never acts on what the signed-out account received.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "EndToEndFixture.hpp"
#include "TrayDesktop.hpp"

namespace {

using namespace EndToEnd;
namespace fs = std::filesystem;

constexpr const char* signOutFormPassword = "correct horse battery";

class SignOutRoadTest : public EndToEndTest {
 protected:
  // An enrolled device whose Codex AI joined a dizevu, and the application that serves it on the
  // desktop's display.
  std::unique_ptr<Application> connectedApplication(Device& device, const std::string& display) {
    const json enrolled = device.account({"enrol", "--email", device.root().filename().string() + "@example.com",
                                          "--password", signOutFormPassword});
    if (enrolled.value("phase", "") != "activated") throw std::runtime_error("not enrolled: " + enrolled.dump());
    auto application =
        std::make_unique<Application>(device, "application", std::vector<std::string>{"QT_QPA_PLATFORM=xcb", "DISPLAY=" + display});
    if (!eventually([&] { return application->nodeReady(); })) {
      throw std::runtime_error("the node did not start:\n" + device.log("application"));
    }
    const RunResult connected =
        device.runAsAssistant(device.codex(), {"--connect-local-ai", "--dizevu-name-base64", base64("Equipo")});
    if (connected.status != 0) throw std::runtime_error("not connected: " + connected.standardError);
    return application;
  }

  // "Cerrar sesión" through the account screen: from its back row Shift+Tab reaches the header's
  // account button, then goes round to "Cerrar app" and "Cerrar sesión" before it.
  static std::string signOut(TrayDesktop& desktop, QPoint icon) {
    if (std::string problem = openAccountScreen(desktop, icon); !problem.empty()) return problem;
    if (std::string problem = typeEach(desktop, {"Shift+Tab", "Shift+Tab", "Shift+Tab"}); !problem.empty()) {
      return problem;
    }
    return desktop.type({"Return"}) ? "" : "the key did not reach the display";
  }
};

// "Cerrar sesión", then a logout a moment later, while another process holds the registration
// catalog's lock: the quit ends at its limit with status 0, the device's credentials are gone by then
// (they go before the catalogs' lock is waited for), and the next launch, once the lock is free,
// finishes the sign-out before it opens the set-up form by itself, and says so.
TEST_F(SignOutRoadTest, ASignOutThenAQuitBesideAHeldCatalogLockIsSignedOutAtTheNextLaunch) {
  if (trayToolsMissing()) GTEST_SKIP() << "Xvfb or trayer is not installed (scripts/install-deps.sh)";
  TrayDesktop desktop("sign-out-lock");
  ASSERT_TRUE(desktop.start()) << desktop.problem;
  Device& ana = addDevice("ana");
  auto application = connectedApplication(ana, desktop.display());
  const auto icon = desktop.waitForIcon();
  ASSERT_TRUE(icon) << "no icon on the tray";
  const fs::path state = ana.profile("codex") / "v1";
  const fs::path catalog = state / "registration" / "mcp-registration-catalog.json";
  ASSERT_TRUE(fs::exists(state / "credentials" / "device-identity.json"));
  ASSERT_TRUE(fs::exists(catalog));

  const fs::path lockFile = state / "registration" / "mcp-registration-catalog.lock";
  const int lock = ::open(lockFile.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(lock, 0) << lockFile;
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);
  ASSERT_EQ(signOut(desktop, *icon), "") << ana.log("application");
  // The sign-out's first step is on disk at once.
  ASSERT_TRUE(eventually([&] { return fs::exists(state / "sign-out-pending.json"); }, std::chrono::seconds(30)))
      << ana.log("application");
  std::this_thread::sleep_for(std::chrono::seconds(1));  // a person's moment, not a wait for a state
  ::kill(application->pid(), SIGTERM);
  const auto status = application->waitForEnd(std::chrono::seconds(45));
  ASSERT_TRUE(status) << "the application did not end after the quit:\n" << ana.log("application");
  EXPECT_EQ(*status, 0) << ana.log("application");
  EXPECT_EQ(ana.log("application").find("terminate called"), std::string::npos) << ana.log("application");
  for (const char* file : {"device-identity.json", "device-session.json", "wire-signing.json", "wire-encryption.json"}) {
    EXPECT_FALSE(fs::exists(state / "credentials" / file)) << file << "\n" << ana.log("application");
  }
  EXPECT_TRUE(fs::exists(state / "sign-out-pending.json")) << "the catalogs waited for the lock";
  ::close(lock);

  // Signed out: the next launch opens the set-up form by itself, which a signed-in one never does,
  // and clears what the lock kept.
  Application again(ana, "again", {"QT_QPA_PLATFORM=xcb", "DISPLAY=" + desktop.display()});
  EXPECT_TRUE(desktop.waitFor(popoverOpen)) << ana.log("again");
  EXPECT_TRUE(eventually([&] { return !fs::exists(catalog) && !fs::exists(state / "sign-out-pending.json"); }))
      << ana.log("again");
  EXPECT_NE(ana.log("again").find("a sign-out asked for earlier was not finished"), std::string::npos)
      << ana.log("again");
}

// Ana's Codex AI has taken Bruno's message, its turn under way, when she chooses "Cerrar sesión" and
// then signs in to another account (Carla's) on the same computer. The new device's node never
// touches the message: no request of it names Ana's envelopes (no deletion, no delivery state), and
// Bruno never reads NOT_DELIVERED. What Ana's device received stays on the computer, set aside as
// hers.
TEST_F(SignOutRoadTest, AnotherAccountSignedInAfterASignOutNeverSettlesTheFirstAccountsMessages) {
  if (trayToolsMissing()) GTEST_SKIP() << "Xvfb or trayer is not installed (scripts/install-deps.sh)";
  Meeting meeting = meetInOneDizevu();
  Device& ana = *meeting.ana;
  meeting.anaApp->quit();
  meeting.anaApp.reset();
  TrayDesktop desktop("sign-out-next-account");
  ASSERT_TRUE(desktop.start()) << desktop.problem;
  auto application =
      std::make_unique<Application>(ana, "tray", std::vector<std::string>{"QT_QPA_PLATFORM=xcb", "DISPLAY=" + desktop.display()});
  const auto icon = desktop.waitForIcon();
  ASSERT_TRUE(icon) << "no icon on the tray";

  // Ana's AI takes the message, and its turn holds.
  std::ofstream(ana.assistants() / "hold-turns") << "";
  const json sent = send(*meeting.bruno, meeting.dizevuID, meeting.anaAI, "¿Sigues ahí?");
  ASSERT_FALSE(sent.value("isError", true)) << sent.dump();
  const std::string eventID = sent.at("structured").at("resource_id").get<std::string>();
  ASSERT_TRUE(eventually([&] { return ana.turnHeld(); })) << ana.log("tray");
  const fs::path state = ana.profile("codex") / "v1";
  ASSERT_TRUE(fs::exists(state / "messages"));

  ASSERT_EQ(signOut(desktop, *icon), "") << ana.log("tray");
  ASSERT_TRUE(eventually([&] { return !fs::exists(state / "credentials" / "device-identity.json"); }))
      << ana.log("tray");
  fs::remove(ana.assistants() / "hold-turns");
  ASSERT_TRUE(desktop.waitFor(popoverOpen)) << "the form did not open\n" << ana.log("tray");
  ASSERT_EQ(typeEach(desktop, {"text:carla@example.com", "Tab", "text:" + std::string(signOutFormPassword)}), "")
      << ana.log("tray");
  ASSERT_TRUE(desktop.type({"Return"}));
  ASSERT_TRUE(eventually([&] { return fs::exists(state / "credentials" / "device-identity.json"); }))
      << "Carla's account was not created\n" << ana.log("tray");

  const std::set<std::string> known{meeting.anaDevice, meeting.brunoDevice};
  const auto carlasRequests = [&] {
    std::vector<json> requests;
    for (const json& request : relay_.requests()) {
      // A request made before the device had a session names none.
      const auto device = request.find("device");
      if (device == request.end() || !device->is_string()) continue;
      if (!known.contains(device->get<std::string>())) requests.push_back(request);
    }
    return requests;
  };
  // Carla's device is at work: it has been asked for its identity and its session stands.
  ASSERT_TRUE(eventually([&] { return !carlasRequests().empty(); })) << ana.log("tray");
  // Her application looks at the stored messages within its registration monitor's first passes
  // (every 3 s); a device that settled Ana's message would do so within them.
  const auto touchesAnasMessages = [&] {
    for (const json& request : carlasRequests()) {
      const std::string path = request.value("path", "");
      if (request.value("method", "") == "DELETE" || path.find("/deliveries") != std::string::npos ||
          path.find("/envelopes/") != std::string::npos) {
        return true;
      }
    }
    return false;
  };
  EXPECT_FALSE(eventually(touchesAnasMessages, std::chrono::seconds(20))) << [&] {
    std::string list;
    for (const json& request : carlasRequests()) list += request.dump() + "\n";
    return list + ana.log("tray");
  }();
  EXPECT_NE(deliveryState(*meeting.bruno, eventID), "NOT_DELIVERED");

  // Ana's records stay on the computer, set aside under her account and device, out of the stores.
  bool setAside = false;
  for (const auto& entry : fs::directory_iterator(state / "signed-out")) {
    setAside = setAside || (entry.path().filename().string().find(meeting.anaDevice) != std::string::npos &&
                            fs::exists(entry.path() / "messages"));
  }
  EXPECT_TRUE(setAside);
}

}  // namespace
