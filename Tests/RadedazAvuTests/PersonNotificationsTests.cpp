#include <fstream>

#include <gtest/gtest.h>

#include "NodeTestSupport.hpp"
#include "RadedazAvu/PersonNotifications.hpp"

namespace {

using namespace NodeTesting;
namespace Notifications = RadedazAvu::PersonNotifications;

struct NotificationFixture {
  CorvaneTesting::TemporaryDirectory temp;
  ZozoridOziza::UserDefaults defaults{temp.path() / "preferences.json"};
  RecordingProcesses processes;

  void preferences(const std::string& json) { std::ofstream(temp.path() / "preferences.json") << json; }
};

TEST(PersonNotifications, ANoticeRunsNotifySendWithAnArgumentVector) {
  NotificationFixture fixture;
  Notifications::notify("Corvane tiene un mensaje esperando para codex.", hexID(1), fixture.processes,
                        fixture.defaults);
  ASSERT_EQ(fixture.processes.requests().size(), 1u);
  const auto request = fixture.processes.requests().at(0);
  EXPECT_EQ(request.argv, (std::vector<std::string>{"notify-send", "--app-name=Corvane Zedi", "--", "Corvane Zedi",
                                                    "Corvane tiene un mensaje esperando para codex."}));
  EXPECT_EQ(request.timeout, 10);
  EXPECT_FALSE(request.standardInput);
  EXPECT_FALSE(request.expectedCodeIdentity);
}

TEST(PersonNotifications, TheBodyIsShownVerbatimExceptForTheMarkupCharacters) {
  const std::vector<std::pair<std::string, std::string>> rows{
      {"a \"quoted\" \\ text\\", "a \"quoted\" \\ text\\"},
      {"<b>bold</b> & co", "&lt;b&gt;bold&lt;/b&gt; &amp; co"},
      {"--help\nsecond line", "--help\nsecond line"},
      {"atención: aparcada", "atención: aparcada"}};
  for (const auto& [text, shown] : rows) {
    EXPECT_EQ(Notifications::request(text).argv.back(), shown) << text;
    EXPECT_EQ(Notifications::request(text).argv.at(2), "--") << text;
  }
}

TEST(PersonNotifications, MutedNotificationsAndMutedDizevusStartNothing) {
  struct Row {
    std::string preferences;
    std::size_t runsForD1;
    std::size_t runsForD2;
  };
  const std::vector<Row> rows{
      {R"({"CorvaneZedi.notificationsMuted":true})", 0, 0},
      {R"({"CorvaneZedi.notificationsMuted":false})", 1, 1},
      // Read as the popover reads the same switch: numbers and texts such as "YES" or "true" too.
      {R"({"CorvaneZedi.notificationsMuted":"yes"})", 0, 0},
      {R"({"CorvaneZedi.notificationsMuted":"TRUE"})", 0, 0},
      {R"({"CorvaneZedi.notificationsMuted":1})", 0, 0},
      {R"({"CorvaneZedi.notificationsMuted":0})", 1, 1},
      {R"({"CorvaneZedi.notificationsMuted":"no"})", 1, 1},
      {R"({"CorvaneZedi.notificationsMuted":null})", 1, 1},
      {R"({"CorvaneZedi.mutedDizevuIDs":[")" + hexID(0xd1) + R"("]})", 0, 1},
      {R"({"CorvaneZedi.mutedDizevuIDs":[")" + hexID(0xd1) + R"(",3]})", 1, 1},
      {"not json", 1, 1},
  };
  for (const auto& row : rows) {
    NotificationFixture fixture;
    fixture.preferences(row.preferences);
    Notifications::notify("x", hexID(0xd1), fixture.processes, fixture.defaults);
    EXPECT_EQ(fixture.processes.requests().size(), row.runsForD1) << row.preferences;
    Notifications::notify("x", hexID(0xd2), fixture.processes, fixture.defaults);
    EXPECT_EQ(fixture.processes.requests().size(), row.runsForD1 + row.runsForD2) << row.preferences;
  }
}

class FailingProcesses final : public DevavuzIdevadid::ProcessRunning {
 public:
  DevavuzIdevadid::ProcessResult run(const DevavuzIdevadid::ProcessRequest&, std::stop_token) override {
    throw DevavuzIdevadid::ProcessRunnerFailure::executableNotFound("notify-send");
  }
};

TEST(PersonNotifications, ANoticeThatCannotBeShownIsLost) {
  NotificationFixture fixture;
  FailingProcesses failing;
  EXPECT_NO_THROW(Notifications::notify("x", hexID(1), failing, fixture.defaults));
}

TEST(PersonNotifications, TheNoticeTexts) {
  EXPECT_EQ(Notifications::failedListNotice("codex"), "Corvane no puede recibir mensajes para codex.");
  EXPECT_EQ(Notifications::failedMessageNotice("claude"), "Corvane no puede procesar un mensaje para claude.");
  EXPECT_EQ(Notifications::waitingMessageNotice("codex"), "Corvane tiene un mensaje esperando para codex.");
  EXPECT_EQ(Notifications::parkedTaskNotice("codex"), "Corvane necesita atención: una tarea de codex quedó aparcada.");
  EXPECT_EQ(Notifications::workerUnavailableNotice("claude"), "Corvane necesita atención: claude no está disponible.");
  EXPECT_EQ(Notifications::closedDuringTurnNotice("claude"),
            "Corvane se cerró mientras claude respondía un mensaje, antes de que terminara. Para no responderlo dos "
            "veces no se volverá a intentar; el mensaje sigue en la lista de mensajes de claude.");
  EXPECT_EQ(Notifications::stoppedDuringTurnNotice("claude"),
            "Corvane tuvo que detener a claude mientras respondía un mensaje, antes de que terminara. Para no "
            "responderlo dos veces no se volverá a intentar; el mensaje sigue en la lista de mensajes de claude.");
  EXPECT_EQ(Notifications::codexWorkerSettingsNote(),
            " El trabajador de Codex usa el modelo y el proveedor predeterminados de Codex con tu sesión de Codex; "
            "no lee ~/.codex/config.toml.");
}

}  // namespace
