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
  // Held behind a busy conversation: what she can do about it.
  EXPECT_EQ(Notifications::busyConversationNotice("claude"),
            "Corvane tiene un mensaje esperando para claude: su conversación está ocupada y el mensaje entrará en "
            "cuanto termine lo que está haciendo. Si no está haciendo nada, escribe algo en esa conversación; en "
            "cuanto responda, el mensaje entrará.");
  EXPECT_EQ(Notifications::parkedTaskNotice("codex"), "Corvane necesita atención: una tarea de codex quedó aparcada.");
  EXPECT_EQ(Notifications::workerUnavailableNotice("claude"), "Corvane necesita atención: claude no está disponible.");
  // A message no worker answers any more is answered by the person's own assistant when she asks it:
  // its tools list it, read it, send the answer to its sender and acknowledge it.
  EXPECT_EQ(Notifications::closedDuringTurnNotice("claude"),
            "Corvane se cerró mientras claude respondía un mensaje, antes de que terminara. Para no responderlo dos "
            "veces no se volverá a intentar automáticamente. Para que se responda, pide a claude en una conversación "
            "que lea sus mensajes pendientes de Corvane y conteste al remitente.");
  EXPECT_EQ(Notifications::stoppedDuringTurnNotice("claude"),
            "Corvane tuvo que detener a claude mientras respondía un mensaje, antes de que terminara. Para no "
            "responderlo dos veces no se volverá a intentar automáticamente. Para que se responda, pide a claude en "
            "una conversación que lea sus mensajes pendientes de Corvane y conteste al remitente.");
  EXPECT_EQ(Notifications::codexWorkerSettingsNote(),
            " El trabajador de Codex usa el modelo y el proveedor predeterminados de Codex con tu sesión de Codex; "
            "no lee ~/.codex/config.toml.");
}

// What a person is told of a message in her Codex thread names only a step whose reply the node
// accepts: the thread opened again where Codex may recover the turn by itself, the next prompt where that
// prompt may answer it, a stopped terminal brought back with `fg` (never a second terminal on the
// thread), or nothing where nothing of the thread can answer it any more.
TEST(PersonNotifications, TheCodexThreadNoticesNameOnlyAStepThatCanAnswer) {
  using Help = RadedazAvu::CodexQueuedInputDecision::StoppedHelp;
  using Place = Notifications::CodexThreadPlace;
  const std::string thread = "01a27e7b-15ef-78d2-8822-0660414e562e";
  const std::string stopped = "Corvane necesita atención: el turno de Codex que atendía un mensaje para codex se "
                              "detuvo sin terminar (" + thread + ")";
  struct Row {
    Help help;
    Place place;
    std::string text;
  };
  const Row rows[] = {
      {Help::none, Place::shown, stopped + " y nadie lo responderá automáticamente."},
      {Help::none, Place::unshown, stopped + " y nadie lo responderá automáticamente."},
      {Help::codexResumes, Place::unshown,
       stopped + ". Al abrirlo, Codex puede retomarlo por sí solo; si no, pídeselo en tu próximo mensaje. Ábrelo "
                 "con: codex resume " + thread},
      {Help::codexResumes, Place::stoppedTerminal,
       stopped + ". Al reanudar su terminal, que está detenida, Codex puede retomarlo por sí solo; si no, pídeselo "
                 "en tu próximo mensaje. Reanúdala con: fg"},
      {Help::codexResumes, Place::shown,
       stopped + ". Para responderlo, pídeselo a Codex en esa terminal en tu próximo mensaje."},
      {Help::askNext, Place::shown, stopped + ". Para responderlo, pídeselo a Codex en esa terminal en tu próximo mensaje."},
      {Help::askNext, Place::stoppedTerminal,
       stopped + ". Para responderlo, vuelve a su terminal, que está detenida, y pídeselo a Codex en tu próximo "
                 "mensaje. Reanúdala con: fg"},
      {Help::askNext, Place::unshown,
       stopped + ". Para responderlo, pídeselo a Codex en tu próximo mensaje en ese hilo. Ábrelo con: codex resume " +
           thread},
      // A terminal may show it, or none: the step for either, never that no terminal shows it.
      {Help::askNext, Place::unknown,
       stopped + ". Para responderlo, pídeselo a Codex en tu próximo mensaje en ese hilo; si ninguna terminal lo "
                 "muestra, ábrelo con: codex resume " + thread},
      {Help::codexResumes, Place::unknown,
       stopped + ". Para responderlo, pídeselo a Codex en tu próximo mensaje en ese hilo; si ninguna terminal lo "
                 "muestra, ábrelo con: codex resume " + thread},
      {Help::none, Place::unknown, stopped + " y nadie lo responderá automáticamente."},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(Notifications::stoppedCodexTurnNotice("codex", thread, row.help, row.place), row.text)
        << static_cast<int>(row.help) << " " << static_cast<int>(row.place);
  }
  EXPECT_EQ(Notifications::codexApprovalWaitingNotice("codex", thread),
            "Corvane necesita atención: un mensaje para codex espera tu aprobación en un hilo de Codex que ninguna "
            "terminal muestra (" + thread + "). Ábrelo con: codex resume " + thread);
  EXPECT_EQ(Notifications::codexApprovalWaitingNotice("codex", thread, Place::stoppedTerminal),
            "Corvane necesita atención: un mensaje para codex espera tu aprobación en un hilo de Codex cuya terminal "
            "está detenida (" + thread + "). Vuelve a esa terminal y reanúdala con: fg");
  EXPECT_EQ(Notifications::codexApprovalWaitingNotice("codex", thread, Place::unknown),
            "Corvane necesita atención: un mensaje para codex espera tu aprobación en un hilo de Codex (" + thread +
                "). Si una terminal lo muestra, contesta allí a su pregunta; si ninguna lo muestra, ábrelo con: codex "
                "resume " + thread);

  // A message whose receipt the daemon never gave and that is in neither the queue nor the turns: its
  // outcome is unknown, its answer still reaches the sender if Codex takes it, the step shows the
  // thread, and only if the thread does not have it, the way to have it answered there. What was not
  // looked at (Codex could not be asked) is not told as seen.
  const std::string opening =
      "Corvane necesita atención: no se sabe si un mensaje para codex llegó a un hilo de Codex (" + thread +
      "). Codex no confirmó que lo recibiera";
  const std::string rest =
      ". Si Codex lo atiende, su respuesta llegará al remitente; no se enviará por otra vía, para no responderlo "
      "dos veces. Comprueba en ese hilo si aparece";
  const std::string otherwise =
      "; si no aparece, pide allí a codex que lea sus mensajes pendientes de Corvane y conteste al remitente.";
  const std::pair<Place, std::string> unconfirmed[] = {
      {Place::shown, ", en la terminal que lo muestra" + otherwise},
      {Place::stoppedTerminal, " en su terminal, que está detenida (reanúdala con: fg)" + otherwise},
      {Place::unshown, ", abriéndolo con: codex resume " + thread + otherwise},
      {Place::unknown,
       ", en la terminal que lo muestra o, si ninguna lo muestra, abriéndolo con: codex resume " + thread + otherwise},
  };
  for (const auto& [place, text] : unconfirmed) {
    EXPECT_EQ(Notifications::unconfirmedCodexInputNotice("codex", thread, place),
              opening + " y no aparece ni en su cola ni en sus turnos" + rest + text)
        << static_cast<int>(place);
    EXPECT_EQ(Notifications::unconfirmedCodexInputNotice("codex", thread, place, false, /*looked=*/false),
              opening + ", y no se le pudo preguntar por él" + rest + text)
        << static_cast<int>(place);
  }
  // A deleted thread can neither show the message nor answer it: no step toward it, but the way to
  // have the message answered.
  const std::string deleted = Notifications::unconfirmedCodexInputNotice("codex", thread, Place::unshown, true);
  EXPECT_NE(deleted.find("antes de que se borrara"), std::string::npos) << deleted;
  EXPECT_EQ(deleted.find("codex resume"), std::string::npos) << deleted;
  EXPECT_EQ(deleted.find("terminal"), std::string::npos) << deleted;
  EXPECT_NE(deleted.find(Notifications::answerItYourselfStep("codex")), std::string::npos) << deleted;
}

}  // namespace
