// What a person sees in the shipped tray application on a desktop with a tray (Xvfb and trayer),
// driving it with keys as a person types, over the relay double: two removals of one dizevu while
// the relay holds the first (and the same cut short by a quit, carried on after the restart), a
// removal the relay refuses as not authorised, this device's AI taken out of the dizevu by another
// device while the person looks at it, and an invitation that fails while the popover is closed.
// What the relay and the other devices did is read from them; what the popover shows from the
// screen's pictures, kept in the test folder of the build tree ("tray-popover-*.png").
#include <gtest/gtest.h>

#include <QColor>
#include <QImage>
#include <QPoint>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "EndToEndFixture.hpp"
#include "TrayDesktop.hpp"

namespace {

using namespace EndToEnd;

const char* const removalIntent = "/dizevus/[0-9a-f]{32}/members/[0-9a-f]{32}/removal-intent";
const char* const rosterPublication = "/dizevus/[0-9a-f]{32}/rosters/[0-9]+";
const char* const invitationRequest = "/dizevus/[0-9a-f]{32}/invitations";

// Whether the device still keeps a confirmed removal of any of `aiIDs` for a later launch: a removal
// lets go of its record as the last step of its end, failed or done, after the relay's answer.
bool keepsRemovalOf(const Device& device, const std::vector<std::string>& aiIDs) {
  const std::string kept = readFile(device.profile("codex") / "v1" / "confirmed-removals" / "confirmed-removals.json");
  return std::any_of(aiIDs.begin(), aiIDs.end(), [&](const std::string& id) { return kept.find(id) != std::string::npos; });
}

// The popover's part of the picture: right of the screen's left half, below the tray.
QRect popoverArea(const QImage& image) {
  return QRect(image.width() / 3, trayHeight + 1, image.width() - image.width() / 3, image.height() - trayHeight - 1);
}

// How many pixels of the popover are drawn in the red of its failure lines.
int redPixels(const QImage& image) {
  int count = 0;
  const QRect area = popoverArea(image);
  for (int y = area.top(); y <= area.bottom(); ++y) {
    for (int x = area.left(); x <= area.right(); ++x) {
      const QColor colour = image.pixelColor(x, y);
      if (colour.red() > 200 && colour.green() < 110 && colour.blue() < 110) ++count;
    }
  }
  return count;
}

// The widest run of the accent's teal in one row of the popover: "+ Añadir IA" spans the dizevu
// screen's whole column; no button of the home or empty screen is as wide.
int widestTealRun(const QImage& image) {
  int widest = 0;
  const QRect area = popoverArea(image);
  for (int y = area.top(); y <= area.bottom(); ++y) {
    int run = 0;
    for (int x = area.left(); x <= area.right(); ++x) {
      const QColor colour = image.pixelColor(x, y);
      const bool teal = std::abs(colour.red() - 31) < 30 && std::abs(colour.green() - 158) < 30 &&
                        std::abs(colour.blue() - 150) < 30;
      run = teal ? run + 1 : 0;
      widest = std::max(widest, run);
    }
  }
  return widest;
}

// Whether the popover's header shows the green dot of "Todo conectado": every AI this device can see
// can receive.
bool allConnected(const QImage& image) {
  const QRect area = popoverArea(image);
  for (int y = area.top(); y < area.top() + 80 && y <= area.bottom(); ++y) {
    for (int x = area.left(); x <= area.right(); ++x) {
      const QColor colour = image.pixelColor(x, y);
      if (colour.green() > 150 && colour.red() < 110 && colour.blue() < 140 && colour.green() - colour.blue() > 40) {
        return true;
      }
    }
  }
  return false;
}

class TrayPopoverTest : public EndToEndTest {
 protected:
  // Opens the popover from the tray icon unless it is open already; empty once open.
  static std::string openPopover(TrayDesktop& desktop, QPoint icon) {
    const QImage now = desktop.screen();
    if (!now.isNull() && !popoverOpen(now) && !desktop.click(icon, 1)) return "the click did not reach the display";
    if (!desktop.waitFor(popoverOpen)) return "the popover did not open";
    return desktop.settle() ? "" : "the popover did not settle";
  }
  // Types the keys, each once the screen shows the effect of the one before; empty once typed.
  static std::string typeEach(TrayDesktop& desktop, const std::vector<std::string>& keys) {
    for (const std::string& key : keys) {
      if (!desktop.typeAndWait(key)) return "nothing changed on the screen after " + key;
    }
    return desktop.settle() ? "" : "the screen did not settle";
  }
  // The ⋯ that has the keyboard: Space opens its menu with "Eliminar del dizevu" active, Return
  // chooses it, and in the alert, whose keyboard starts on "Cancelar", Tab reaches "Eliminar IA" and
  // Space presses it. Empty once confirmed and the popover is back; `answered`, when given, is when
  // the alert's keys were typed.
  static std::string confirmRemoval(TrayDesktop& desktop, std::chrono::steady_clock::time_point* answered = nullptr) {
    if (std::string problem = typeEach(desktop, {"space", "Return"}); !problem.empty()) return problem;
    if (answered) *answered = std::chrono::steady_clock::now();
    if (!desktop.type({"Tab", "space"})) return "the keys did not reach the display";
    if (!desktop.waitFor(popoverOpen)) return "the popover did not come back after the alert";
    return desktop.settle() ? "" : "the popover did not settle after the alert";
  }

  // The second removal, from the screen whose keyboard waits for the first ⋯ while the relay holds
  // the first's request: Shift+Tab reaches the header's account button, then goes round to "+ Añadir
  // IA", and then to the other AI's ⋯ (three keys to one window, typed at once), and the alert is
  // answered as confirmRemoval does. Empty once confirmed, as soon as the popover is back: the relay
  // client gives a request a minute, and the held one's runs from the first's confirmation on, so
  // the picture of each key alone and the final settling are left out of that minute.
  static std::string confirmTheOtherRemoval(TrayDesktop& desktop) {
    if (!desktop.typeAndSettle({"Shift+Tab", "Shift+Tab", "Shift+Tab"})) return "the keyboard did not reach the ⋯";
    if (std::string problem = typeEach(desktop, {"space", "Return"}); !problem.empty()) return problem;
    if (!desktop.type({"Tab", "space"})) return "the keys did not reach the display";
    return desktop.waitFor(popoverOpen) ? "" : "the popover did not come back after the alert";
  }
  // What a failure while the relay held the first removal's request means when that hold outlasted
  // the relay client's minute: the client gave up on it, and what followed is not the product's.
  static std::string heldFor(std::chrono::steady_clock::time_point confirmed) {
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - confirmed).count();
    return "the relay held the first removal for at most " + std::to_string(seconds) + " s" +
           (seconds >= 60 ? ", past the relay client's limit of 60 s: this machine was too slow for the case" : "");
  }

  // The application of the device on the desktop, its node ready and the participant refresh done
  // twice (the rows of the other devices' AIs are there).
  std::unique_ptr<Application> onDesktop(Device& device, const std::string& deviceID, TrayDesktop& desktop,
                                         const std::string& log) {
    auto application = std::make_unique<Application>(
        device, log, std::vector<std::string>{"QT_QPA_PLATFORM=xcb", "DISPLAY=" + desktop.display()});
    EXPECT_TRUE(eventually([&] { return application->nodeReady(); })) << device.log(log);
    const std::size_t reads = relay_.requestsMatching("GET", "/dizevus/[0-9a-f]{32}/rosters", deviceID).size();
    EXPECT_TRUE(relay_.waitForRequests("GET", "/dizevus/[0-9a-f]{32}/rosters", reads + 2, deviceID)) << device.log(log);
    return application;
  }

  // Waits for the tray icon (`icon`, where it shows) and opens the popover from it.
  void openFromTheIcon(TrayDesktop& desktop, QPoint& icon) {
    const auto shown = desktop.waitForIcon();
    ASSERT_TRUE(shown) << "no icon on the tray";
    icon = *shown;
    ASSERT_EQ(openPopover(desktop, icon), "");
  }

  // The device's application moves onto the desktop: `running`, the one it has off the desktop, is
  // quit where it still runs; the desktop starts, and on it `application`, as onDesktop tells (its
  // log "application-tray"), whose popover is then opened from the tray icon (`icon`).
  void openOnDesktop(TrayDesktop& desktop, Device& device, const std::string& deviceID,
                     std::unique_ptr<Application>& running, std::unique_ptr<Application>& application, QPoint& icon) {
    if (running) {
      running->quit();
      running.reset();
    }
    ASSERT_TRUE(desktop.start()) << desktop.problem;
    application = onDesktop(device, deviceID, desktop, "application-tray");
    openFromTheIcon(desktop, icon);
  }

  // Ana's application moves onto the desktop, as openOnDesktop tells, and shows every AI connected.
  // Tab reaches "Nuevo" and then the dizevu's row; Return opens its screen with the keyboard on
  // "+ Añadir IA"; Shift+Tab goes back to the ⋯ of the last AI of another device.
  void focusTheLastOtherAIsMenu(TrayDesktop& desktop, Meeting& meeting, std::unique_ptr<Application>& anaApp) {
    QPoint icon;
    openOnDesktop(desktop, *meeting.ana, meeting.anaDevice, meeting.anaApp, anaApp, icon);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(desktop.waitFor(allConnected)) << meeting.ana->log("application-tray");
    ASSERT_EQ(typeEach(desktop, {"Tab", "Tab", "Return", "Shift+Tab"}), "");
  }

  // Carla enrols, starts her application, and her assistant joins Ana's dizevu with Ana's invitation,
  // which Ana admits (with her application quit, as the account helper needs her runtime). Carla's AI
  // id.
  std::string carlaJoins(Meeting& meeting, Device& carla, std::unique_ptr<Application>& carlaApp) {
    const json enrolled =
        carla.account({"enrol", "--email", "carla@example.com", "--password", "correct horse battery"});
    EXPECT_EQ(enrolled.value("phase", ""), "activated") << enrolled.dump();
    const std::string carlaDevice = enrolled.value("device_id", "");
    carlaApp = carla.startApplication();
    meeting.anaApp->quit();
    meeting.anaApp.reset();
    const json invitation = meeting.ana->account({"invite", "--dizevu", "Equipo"});
    EXPECT_TRUE(invitation.contains("token")) << invitation.dump();
    auto join = carla.startAsAssistant(carla.codex(),
                                       {"--connect-local-ai", "--dizevu-name-base64", base64("Equipo"),
                                        "--invitation-token", invitation.value("token", "")},
                                       "join");
    EXPECT_TRUE(relay_.waitForRequests("GET", "/invitations/.*/acceptance-status", 2, carlaDevice))
        << carla.log("join");
    const json approved = meeting.ana->account({"approve", "--dizevu", "Equipo"});
    EXPECT_TRUE(approved.value("approved", false)) << approved.dump();
    join->readAll(std::chrono::seconds(120));
    EXPECT_EQ(join->wait(), 0) << carla.log("join");
    const json registrations = catalogRegistrations(carla);
    return registrations.size() == 1 ? registrations[0].value("ai_id", "") : "";
  }
};

// Ana removes Bruno's and Carla's AIs from «Equipo» by keys, the second while the relay holds the
// first's removal: the second waits for the first (nothing of it reaches the relay meanwhile), and
// once the relay goes on both are removed, each by a roster of its own, with no failure; Bruno's and
// Carla's applications each learn that their AI was taken out.
TEST_F(TrayPopoverTest, TwoRemovalsOfOneDizevuBothEndTruly) {
  if (trayToolsMissing()) GTEST_SKIP() << "Xvfb or trayer is not installed (scripts/install-deps.sh)";
  Meeting meeting = meetInOneDizevu();
  Device& carla = addDevice("carla");
  std::unique_ptr<Application> carlaApp;
  const std::string carlaAI = carlaJoins(meeting, carla, carlaApp);
  ASSERT_FALSE(carlaAI.empty());

  TrayDesktop desktop("tray-popover-two-removals");
  Device& ana = *meeting.ana;
  std::unique_ptr<Application> anaApp;
  focusTheLastOtherAIsMenu(desktop, meeting, anaApp);
  if (HasFatalFailure()) return;
  const std::size_t publishedBefore = relay_.requestsMatching("PUT", rosterPublication, meeting.anaDevice).size();
  relay_.hold("POST", removalIntent);
  // The held request's minute at the relay client starts after the alert's keys.
  std::chrono::steady_clock::time_point firstConfirmed;
  ASSERT_EQ(confirmRemoval(desktop, &firstConfirmed), "") << ana.log("application-tray");
  ASSERT_TRUE(relay_.waitHeld()) << ana.log("application-tray");

  ASSERT_EQ(confirmTheOtherRemoval(desktop), "") << ana.log("application-tray");
  // (A held request names its device only once answered: every removal request is Ana's.)
  EXPECT_EQ(relay_.requestsMatching("POST", removalIntent).size(), 1u)
      << "the second removal went to the relay while the first was there; " << heldFor(firstConfirmed);
  desktop.keep("second-waiting");
  const std::string held = heldFor(firstConfirmed);
  relay_.release();
  ASSERT_TRUE(relay_.waitForRequests("POST", removalIntent, 2, meeting.anaDevice))
      << held << "\n" << ana.log("application-tray");
  ASSERT_TRUE(eventually([&] {
    return relay_.requestsMatching("PUT", rosterPublication, meeting.anaDevice).size() >= publishedBefore + 2;
  })) << ana.log("application-tray");
  for (const auto& request : relay_.requestsMatching("(POST|PUT)", std::string("(") + removalIntent + ")|(" +
                                                                       rosterPublication + ")",
                                                     meeting.anaDevice)) {
    EXPECT_EQ(request.value("status", 0), 200) << request.dump();
  }
  // Each of the other two devices learns that its AI was taken out.
  EXPECT_TRUE(eventually([&] { return catalogRegistrations(*meeting.bruno).empty(); }))
      << meeting.bruno->log("application");
  EXPECT_TRUE(eventually([&] { return catalogRegistrations(carla).empty(); })) << carla.log("application");
  // Ana's application takes in the relay's answers after the relay has given them: both removals have
  // ended there once neither is kept any more.
  EXPECT_TRUE(eventually([&] { return !keepsRemovalOf(ana, {meeting.brunoAI, carlaAI}); }))
      << ana.log("application-tray");
  EXPECT_EQ(ana.log("application-tray").find("AI removal failed"), std::string::npos) << ana.log("application-tray");
  ASSERT_TRUE(desktop.settle());
  EXPECT_EQ(redPixels(desktop.keep("both-removed")), 0) << "a failure line shows";
}

// Ana removes Bruno's and Carla's AIs from «Equipo» by keys, the second while the relay holds the
// first's removal, and quits (SIGTERM) while the second waits: the quit ends at once with status 0,
// and only then does the relay take in the held request, which leaves its roster change half done.
// Started again, her application carries both removals on by itself, in the order she confirmed
// them: the relay publishes a roster without each AI, and Bruno's and Carla's applications each
// learn that their AI was taken out.
TEST_F(TrayPopoverTest, TwoRemovalsCutShortByAQuitGoOnAfterTheRestart) {
  if (trayToolsMissing()) GTEST_SKIP() << "Xvfb or trayer is not installed (scripts/install-deps.sh)";
  Meeting meeting = meetInOneDizevu();
  Device& carla = addDevice("carla");
  std::unique_ptr<Application> carlaApp;
  const std::string carlaAI = carlaJoins(meeting, carla, carlaApp);
  ASSERT_FALSE(carlaAI.empty());

  TrayDesktop desktop("tray-popover-removals-quit");
  Device& ana = *meeting.ana;
  std::unique_ptr<Application> anaApp;
  focusTheLastOtherAIsMenu(desktop, meeting, anaApp);
  if (HasFatalFailure()) return;
  const std::size_t publishedBefore = relay_.requestsMatching("PUT", rosterPublication, meeting.anaDevice).size();
  relay_.hold("POST", removalIntent);
  // The held request's minute at the relay client starts after the alert's keys.
  std::chrono::steady_clock::time_point firstConfirmed;
  ASSERT_EQ(confirmRemoval(desktop, &firstConfirmed), "") << ana.log("application-tray");
  ASSERT_TRUE(relay_.waitHeld()) << ana.log("application-tray");
  ASSERT_EQ(confirmTheOtherRemoval(desktop), "") << ana.log("application-tray");

  // The quit comes while the relay client still waits for the held request.
  const std::string held = heldFor(firstConfirmed);
  const auto quitStarted = std::chrono::steady_clock::now();
  EXPECT_EQ(anaApp->quit(), 0) << ana.log("application-tray");
  EXPECT_LT(std::chrono::steady_clock::now() - quitStarted, std::chrono::seconds(10));
  anaApp.reset();
  relay_.release();
  ASSERT_TRUE(relay_.waitForRequests("POST", removalIntent, 1)) << "the relay never took in the held request";
  EXPECT_EQ(relay_.requestsMatching("PUT", rosterPublication, meeting.anaDevice).size(), publishedBefore)
      << "a roster went out before the restart; " << held;
  EXPECT_FALSE(catalogRegistrations(*meeting.bruno).empty());
  EXPECT_FALSE(catalogRegistrations(carla).empty());

  anaApp = ana.startApplication("application-restart");
  ASSERT_TRUE(eventually([&] {
    return relay_.requestsMatching("PUT", rosterPublication, meeting.anaDevice).size() >= publishedBefore + 2;
  })) << ana.log("application-restart");
  EXPECT_TRUE(eventually([&] { return catalogRegistrations(*meeting.bruno).empty(); }))
      << meeting.bruno->log("application");
  EXPECT_TRUE(eventually([&] { return catalogRegistrations(carla).empty(); })) << carla.log("application");
  // A removal that ended is no longer kept: its record goes once the application has the relay's
  // answer, after the relay gave it.
  EXPECT_TRUE(eventually([&] { return !keepsRemovalOf(ana, {meeting.brunoAI, carlaAI}); }))
      << "a removal that ended is still kept\n" << ana.log("application-restart");
  const std::string log = ana.log("application-restart");
  EXPECT_NE(log.find("AI removal confirmed before the last end dizevu_id=" + meeting.dizevuID + " ai_id=" +
                     meeting.brunoAI + " resumed"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("ai_id=" + carlaAI + " resumed"), std::string::npos) << log;
  EXPECT_EQ(log.find("AI removal failed"), std::string::npos) << log;
}

// The relay refuses Ana's removal of Bruno's AI as not authorised: her application says why (the
// failure, in red, on the dizevu's screen; its log names the refusal) and Bruno's AI stays.
TEST_F(TrayPopoverTest, ARemovalTheRelayRefusesAsNotAuthorisedIsToldAsSuch) {
  if (trayToolsMissing()) GTEST_SKIP() << "Xvfb or trayer is not installed (scripts/install-deps.sh)";
  Meeting meeting = meetInOneDizevu();
  Device& ana = *meeting.ana;
  TrayDesktop desktop("tray-popover-refused-removal");
  std::unique_ptr<Application> anaApp;
  focusTheLastOtherAIsMenu(desktop, meeting, anaApp);
  if (HasFatalFailure()) return;
  relay_.fail("POST", removalIntent, 403, "NOT_AUTHORISED", "NEVER");
  ASSERT_EQ(confirmRemoval(desktop), "") << ana.log("application-tray");
  EXPECT_TRUE(desktop.waitFor([](const QImage& image) { return redPixels(image) > 50; }))
      << "no failure line: " << ana.log("application-tray");
  desktop.keep("refused");
  EXPECT_TRUE(eventually([&] {
    return ana.log("application-tray").find("AI removal failed dizevu_id=" + meeting.dizevuID + " ai_id=" +
                                            meeting.brunoAI) != std::string::npos;
  })) << ana.log("application-tray");
  EXPECT_NE(ana.log("application-tray").find("status:403,code:NOT_AUTHORISED"), std::string::npos)
      << ana.log("application-tray");
  EXPECT_EQ(catalogRegistrations(*meeting.bruno).size(), 1u);
}

// Ana takes Bruno's AI out of «Equipo» while Bruno looks at that dizevu's screen (his only dizevu):
// his popover leaves it for the empty screen, where the line of what happened shows in red; opened
// again it shows no screen of «Equipo» (no "+ Añadir IA"), the line still there; once he moves on
// (to the create form and back) the line is gone.
TEST_F(TrayPopoverTest, AnAIRemovedByAnotherDeviceWhileThePersonLooksAtItsDizevuIsToldWithoutAGhost) {
  if (trayToolsMissing()) GTEST_SKIP() << "Xvfb or trayer is not installed (scripts/install-deps.sh)";
  Meeting meeting = meetInOneDizevu();
  Device& bruno = *meeting.bruno;
  TrayDesktop desktop("tray-popover-removed-elsewhere");
  std::unique_ptr<Application> brunoApp;
  QPoint icon;
  openOnDesktop(desktop, bruno, meeting.brunoDevice, meeting.brunoApp, brunoApp, icon);
  if (HasFatalFailure()) return;
  ASSERT_EQ(typeEach(desktop, {"Tab", "Tab", "Return"}), "");
  const QImage onDizevu = desktop.keep("on-the-dizevu");
  ASSERT_GT(widestTealRun(onDizevu), 300) << "not on the dizevu's screen";

  meeting.anaApp->quit();
  meeting.anaApp.reset();
  const json removed = meeting.ana->account({"remove", "--dizevu-id", meeting.dizevuID, "--ai-id", meeting.brunoAI});
  ASSERT_EQ(removed.value("status", ""), "COMPLETED") << removed.dump();
  ASSERT_TRUE(eventually([&] { return catalogRegistrations(bruno).empty(); })) << bruno.log("application-tray");
  ASSERT_TRUE(desktop.waitFor([](const QImage& image) { return redPixels(image) > 50 && widestTealRun(image) < 300; }))
      << "the dizevu's screen stayed, or no line: " << bruno.log("application-tray");
  desktop.keep("told");

  // Closed with Escape and opened again: no ghost of «Equipo», the line still there.
  ASSERT_TRUE(desktop.type({"Escape"}));
  ASSERT_TRUE(desktop.waitFor([](const QImage& image) { return !popoverOpen(image); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(400));  // a click just after a closing is the closing's
  ASSERT_EQ(openPopover(desktop, icon), "");
  const QImage reopened = desktop.keep("reopened");
  EXPECT_LT(widestTealRun(reopened), 300) << "a screen of «Equipo» came back";
  EXPECT_GT(redPixels(reopened), 50) << "the line went before it was read";

  // Moving on: Tab to "Crear mi primer dizevu", Return opens the form with the keyboard in its field;
  // Shift+Tab reaches its back row, whose Return brings the empty screen back, without the line.
  ASSERT_EQ(typeEach(desktop, {"Tab", "Return", "Shift+Tab", "Return"}), "");
  EXPECT_EQ(redPixels(desktop.keep("moved-on")), 0) << "the line is told twice";
}

// "+ Añadir IA" pressed by keys, the popover closed with Escape while the relay holds the invitation,
// the relay answering 503 while it is closed: opened again, Space asks for an invitation again, as it
// does with the popover left open (the keyboard's ring is back on the button).
TEST_F(TrayPopoverTest, AnInvitationThatFailsWhileThePopoverIsClosedIsAskedAgainBySpaceOnceOpened) {
  if (trayToolsMissing()) GTEST_SKIP() << "Xvfb or trayer is not installed (scripts/install-deps.sh)";
  TrayDesktop desktop("tray-popover-closed-failure");
  Device& ana = addDevice("ana");
  const json enrolled = ana.account({"enrol", "--email", "ana@example.com", "--password", "correct horse battery"});
  ASSERT_EQ(enrolled.value("phase", ""), "activated") << enrolled.dump();
  const std::string device = enrolled.value("device_id", "");
  // Her AI is connected first; the application she then finds on her desktop lists its dizevu from
  // the start, as the other cases' does, so that the keys below meet the home screen with its row.
  std::unique_ptr<Application> running = ana.startApplication("application-off-desktop");
  ASSERT_TRUE(eventually([&] { return running->nodeReady(); })) << ana.log("application-off-desktop");
  const RunResult connected =
      ana.runAsAssistant(ana.codex(), {"--connect-local-ai", "--dizevu-name-base64", base64("Equipo")});
  ASSERT_EQ(connected.status, 0) << connected.standardError;
  std::unique_ptr<Application> application;
  QPoint icon;
  openOnDesktop(desktop, ana, device, running, application, icon);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(desktop.waitFor(allConnected)) << ana.log("application-tray");
  ASSERT_EQ(typeEach(desktop, {"Tab", "Tab", "Return"}), "");

  relay_.hold("POST", invitationRequest);
  // The screen may hold still a moment before the keyboard has landed on "+ Añadir IA" (a busy
  // machine): a Return typed then presses nothing, and is typed again. One that did press it is
  // harmless again, as the button takes no press while it prepares.
  bool held = false;
  for (int attempt = 0; attempt < 3 && !held; ++attempt) {
    ASSERT_TRUE(desktop.type({"Return"}));
    held = relay_.waitHeld(std::chrono::seconds(20));
  }
  ASSERT_TRUE(held) << ana.log("application-tray");
  ASSERT_TRUE(desktop.type({"Escape"}));
  ASSERT_TRUE(desktop.waitFor([](const QImage& image) { return !popoverOpen(image); })) << "Escape left it open";
  relay_.fail("POST", invitationRequest, 503, "TEMPORARY_UNAVAILABLE", "NEVER");
  relay_.release();
  // (A scripted refusal names no device: the device's own requests are all the relay has.)
  ASSERT_TRUE(eventually([&] {
    const auto requests = relay_.requestsMatching("POST", invitationRequest);
    return !requests.empty() && requests.back().value("status", 0) == 503;
  })) << ana.log("application-tray");

  std::this_thread::sleep_for(std::chrono::milliseconds(400));  // a click just after a closing is the closing's
  ASSERT_EQ(openPopover(desktop, icon), "");
  // The application takes in the relay's refusal after the relay has recorded it.
  EXPECT_TRUE(desktop.waitFor([](const QImage& image) { return redPixels(image) > 50; }))
      << "the failure is not shown\n" << ana.log("application-tray");
  desktop.keep("reopened");
  ASSERT_TRUE(desktop.type({"space"}));
  EXPECT_TRUE(relay_.waitForRequests("POST", invitationRequest, 2, std::nullopt, std::chrono::seconds(20)))
      << "Space asked for nothing: " << ana.log("application-tray");
  desktop.settle();
  desktop.keep("asked-again");
}

}  // namespace
