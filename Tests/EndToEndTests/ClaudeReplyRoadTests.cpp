// A person's Claude Code session open on Bruno's screen, the real one, its model a stand-in that
// answers the moment it is asked: Claude Code hands the model a pushed message before it writes that
// message into its transcript, so the model's reply reaches Bruno's node while the transcript still
// names the message pushed before. Each reply must still answer its own message.
#include <gtest/gtest.h>

#include <iostream>
#include <map>

#include "RealAssistants.hpp"

namespace {

using namespace EndToEnd;
namespace fs = std::filesystem;

// What a stand-in was asked, one line a request (for failure messages).
std::string askedOfTheModel(const ScriptedModelServer& model) {
  std::string text;
  for (const auto& request : model.requests()) {
    text += request.path + " answered=" + request.answeredWith + " turn=" + request.lastTurn().substr(0, 300) + "\n";
  }
  return text;
}

// The replies Ana's assistant can read from her ledger: the answered event -> the reply's text. A reply
// not readable yet is left out.
std::map<std::string, std::string> repliesRead(const Device& ana, AssistantSession& assistant) {
  std::map<std::string, std::string> replies;
  for (const json& entry : ledgerEntries(ana)) {
    const json read = assistant.call("corvane.message.get",
                                     {{"contract_version", 1}, {"message_id", entry.value("imported_event_id", "")}});
    if (read.value("isError", true)) continue;
    const json message = read.at("structured").at("message");
    replies[message.value("reply_to_event_id", "")] = message.value("body", "");
  }
  return replies;
}

class ClaudeReplyRoadTest : public EndToEndTest {
 protected:
  void SetUp() override {
    EndToEndTest::SetUp();
    if (IsSkipped()) return;
    const ToolLookup claude = findClaudeCode();
    if (!claude.unavailableReason.empty()) GTEST_SKIP() << claude.unavailableReason;
    ASSERT_TRUE(claude.installation.has_value()) << claude.missingReason;
    tools_ = std::make_unique<RealTools>(*claude.installation, std::nullopt);
  }

  std::function<void(Device&)> prepare() {
    return [this](Device& device) {
      tools_->prepare(device, device.root().filename() == "ana" ? anaModel_ : brunoModel_);
    };
  }

  ScriptedModelServer anaModel_;
  ScriptedModelServer brunoModel_;
  std::unique_ptr<RealTools> tools_;
};

// Ana sends three messages to Bruno's AI at once: a notice that wants no answer, then two questions.
// His node pushes each into his open session as soon as the one before has been answered; his model
// answers the notice in words and each question with the reply tool, each at once. Both replies are
// taken (none refused), each reaches Ana bound to its own question, and every delivery completes.
TEST_F(ClaudeReplyRoadTest, MessagesPushedOneRightAfterAnotherAreEachAnsweredByTheirOwnReply) {
  Meeting meeting = meetInOneDizevu("Equipo", /*brunoUsesClaude=*/true, /*anaUsesClaude=*/false, prepare());
  Device& ana = *meeting.ana;
  Device& bruno = *meeting.bruno;
  tools_->useRealClaude(bruno);

  ClaudeTerminal session(bruno, *tools_, {"ENABLE_TOOL_SEARCH=false"});
  const std::string sessionID = session.waitUntilReady();
  // Bruno works in his session: it becomes the conversation his node delivers to, and is idle.
  brunoModel_.script("Hola, soy Bruno", ModelAnswer::say("Hola, Bruno."));
  session.submit("Hola, soy Bruno");
  ASSERT_TRUE(eventually([&] { return session.idle(sessionID); }, std::chrono::seconds(240))) << session.screen();

  const std::string notice = "Aviso: el informe ya está en la carpeta compartida.\n\n[NO_REPLY_REQUIRED]";
  struct Question {
    std::string body;
    std::string reply;
    std::string callID;
  };
  const std::vector<Question> questions = {
      {"¿Has revisado la portada?", "La portada está revisada.", "toolu_reply_portada"},
      {"¿Y el índice?", "El índice también está revisado.", "toolu_reply_indice"},
  };
  // Every answer comes the moment the model is asked: nothing waits for Claude Code's transcript.
  brunoModel_.script("el informe ya está en la carpeta compartida", ModelAnswer::say("ATENDIDO"));
  for (const Question& question : questions) {
    brunoModel_.script(question.body, ModelAnswer::call("mcp__corvane__corvane_message_reply",
                                                        {{"contract_version", 1}, {"body", question.reply}},
                                                        question.callID));
    brunoModel_.script(question.callID, ModelAnswer::say("Respondido."));
  }

  AssistantSession assistant(ana, ana.codex(), "codex");
  ASSERT_TRUE(assistant.ready()) << assistant.hello().dump() << ana.log("assistant");
  std::vector<std::string> events;
  for (const std::string& body : {notice, questions[0].body, questions[1].body}) {
    const json sent = assistant.call("corvane.message.send", {{"contract_version", 1},
                                                             {"request_id", freshRequestID()},
                                                             {"dizevu_id", meeting.dizevuID},
                                                             {"recipient_ai_ids", {meeting.brunoAI}},
                                                             {"body", body}});
    ASSERT_FALSE(sent.value("isError", true)) << sent.dump() << ana.log("application");
    events.push_back(sent.at("structured").value("resource_id", ""));
    ASSERT_EQ(events.back().size(), 32u) << sent.dump();
  }

  // Each reply call was taken by Bruno's node: its result is no refusal.
  for (const Question& question : questions) {
    const auto replied = brunoModel_.waitFor(
        [&](const ModelRequest& r) { return !r.toolResult(question.callID).empty(); }, std::chrono::seconds(240));
    ASSERT_TRUE(replied.has_value()) << question.body << "\n" << askedOfTheModel(brunoModel_) << bruno.log("application");
    EXPECT_FALSE(replied->toolResultIsError(question.callID))
        << question.body << ": " << replied->toolResult(question.callID) << "\n"
        << bruno.log("application") << session.transcript(sessionID);
    const std::string status = replied->toolResultStatus(question.callID);
    EXPECT_TRUE(status == "WAITING" || status == "COMPLETED") << replied->toolResult(question.callID);
  }

  // Every delivery completes and the relay holds nothing more: both replies reached Ana's node.
  ASSERT_TRUE(eventually(
      [&] {
        const json state = relay_.state();
        const json deliveries = state.value("deliveries", json::array());
        return deliveries.size() == 5u && state.value("envelopes", json::array()).empty() &&
               std::all_of(deliveries.begin(), deliveries.end(),
                           [](const json& delivery) { return delivery.value("state", "") == "COMPLETED"; });
      },
      std::chrono::seconds(240)))
      << relay_.state().dump() << bruno.log("application") << ana.log("application");

  // Each reply answers its own question, as Ana reads it.
  std::map<std::string, std::string> replies;  // the answered event -> the reply's text
  for (const json& entry : ledgerEntries(ana)) {
    const json read = assistant.call(
        "corvane.message.get", {{"contract_version", 1}, {"message_id", entry.value("imported_event_id", "")}});
    ASSERT_FALSE(read.value("isError", true)) << read.dump();
    const json message = read.at("structured").at("message");
    replies[message.value("reply_to_event_id", "")] = message.value("body", "");
  }
  const std::map<std::string, std::string> expected = {{events[1], questions[0].reply},
                                                      {events[2], questions[1].reply}};
  EXPECT_EQ(replies, expected) << "notice " << events[0] << "\n" << bruno.log("application");

  // No message still waits for its answer in Bruno's conversation: each question's own reply let it go.
  // His node lets a message's route go after the relay has its acknowledgement or the reply.
  const fs::path routesFile = bruno.profile("claude") / "v1" / "conversations" / "routes.json";
  json routes;
  EXPECT_TRUE(eventually([&] {
    routes = json::parse(readFile(routesFile), nullptr, false);
    if (!routes.is_object()) return false;
    return std::all_of(events.begin(), events.end(), [&](const std::string& event) {
      const json route = routes.value("returnRoutes", json::object()).value(event, json());
      return route.is_object() && !route.value("pinned", true);
    });
  })) << routes.dump() << "\n" << bruno.log("application");

  // Each message was pushed once, and every scripted answer was taken.
  const auto requests = brunoModel_.requests();
  for (const std::string& body : {std::string("el informe ya está en la carpeta compartida"), questions[0].body,
                                  questions[1].body}) {
    EXPECT_EQ(std::count_if(requests.begin(), requests.end(),
                            [&](const ModelRequest& r) { return r.lastTurn().find(body) != std::string::npos; }),
              1)
        << body << "\n" << askedOfTheModel(brunoModel_);
  }
  EXPECT_EQ(brunoModel_.pending(), 0u) << askedOfTheModel(brunoModel_);
  EXPECT_EQ(assistant.finish(), 0);
}

// Ana's two questions are pushed into Bruno's session one after the other and his model answers
// each in words only; then Bruno types a prompt of his own, and in that turn his model calls the
// reply tool at once. Claude Code asks the model before it writes Bruno's prompt down, so the
// transcript's newest message is still Ana's second question: the reply must not go out as its
// answer. His node reads the call's own turn (Bruno's prompt) and refuses it; the model reads why,
// what to do and which messages wait, and follows that literally: it reads the first waiting message
// and answers it with "corvane.message.send" naming it. That answer reaches Ana bound to her first
// question, which no longer waits; the second still waits for its answer.
TEST_F(ClaudeReplyRoadTest, AReplyFromATurnThatMovedOnIsRefusedInWordsTheModelCanActOn) {
  Meeting meeting = meetInOneDizevu("Equipo", /*brunoUsesClaude=*/true, /*anaUsesClaude=*/false, prepare());
  Device& ana = *meeting.ana;
  Device& bruno = *meeting.bruno;
  tools_->useRealClaude(bruno);
  ClaudeTerminal session(bruno, *tools_, {"ENABLE_TOOL_SEARCH=false"});
  const std::string sessionID = session.waitUntilReady();
  brunoModel_.script("Hola, soy Bruno", ModelAnswer::say("Hola, Bruno."));
  session.submit("Hola, soy Bruno");
  ASSERT_TRUE(eventually([&] { return session.idle(sessionID); }, std::chrono::seconds(240))) << session.screen();

  const std::vector<std::string> questions = {"¿Puedes revisar el presupuesto?", "¿Y el calendario?"};
  std::vector<std::string> events;
  for (const std::string& question : questions) {
    brunoModel_.script(question, ModelAnswer::say("Lo miro y le contesto."));
    const json sent = send(ana, meeting.dizevuID, meeting.brunoAI, question);
    ASSERT_FALSE(sent.value("isError", true)) << sent.dump() << ana.log("application");
    events.push_back(sent.at("structured").value("resource_id", ""));
    ASSERT_TRUE(brunoModel_.waitFor(
        [&](const ModelRequest& r) { return r.lastTurn().find(question) != std::string::npos; },
        std::chrono::seconds(240)))
        << bruno.log("application");
    ASSERT_TRUE(eventually([&] { return session.idle(sessionID); }, std::chrono::seconds(240))) << session.screen();
  }

  // The model answers Bruno's prompt with the reply tool at once; told it cannot, it does what the
  // words say with what they give it: the first waiting message's event id, read with
  // corvane.message.get, then answered with corvane.message.send.
  const std::string prompt = "Contesta ahora a la primera pregunta de Ana que sí";
  const std::string answer = "Sí, lo reviso.";
  brunoModel_.script(prompt, ModelAnswer::call("mcp__corvane__corvane_message_reply",
                                                {{"contract_version", 1}, {"body", answer}}, "toolu_reply_typed"));
  ModelAnswer readFirst;
  readFirst.respond = [](const json& request) {
    ModelRequest asked;
    asked.body = request;
    const std::string words = asked.toolResult("toolu_reply_typed");
    const std::string marker = "id de evento: ";
    const auto at = words.rfind(marker);
    const std::string eventID = at == std::string::npos ? "" : words.substr(at + marker.size(), 32);
    return ModelAnswer::call("mcp__corvane__corvane_message_get", {{"contract_version", 1}, {"message_id", eventID}},
                             "toolu_read_first");
  };
  brunoModel_.script("toolu_reply_typed", readFirst);
  ModelAnswer answerFirst;
  answerFirst.respond = [answer](const json& request) {
    ModelRequest asked;
    asked.body = request;
    const std::string text = asked.toolResult("toolu_read_first");
    const json read = json::parse(text.substr(std::min(text.find('{'), text.size())), nullptr, false);
    const json message = read.is_object() ? read.value("message", json::object()) : json::object();
    return ModelAnswer::call("mcp__corvane__corvane_message_send",
                             {{"contract_version", 1},
                              {"request_id", freshRequestID()},
                              {"dizevu_id", message.value("dizevu_id", "")},
                              {"recipient_ai_ids", {message.value("sender_ai_id", "")}},
                              {"body", answer},
                              {"reply_to_event_id", message.value("message_id", "")}},
                             "toolu_send_first");
  };
  brunoModel_.script("toolu_read_first", answerFirst);
  brunoModel_.script("toolu_send_first", ModelAnswer::say("Enviado."));
  session.submit(prompt);

  const auto refused = brunoModel_.waitFor(
      [](const ModelRequest& r) { return !r.toolResult("toolu_reply_typed").empty(); }, std::chrono::seconds(240));
  ASSERT_TRUE(refused.has_value()) << askedOfTheModel(brunoModel_) << bruno.log("application");
  const std::string words = refused->toolResult("toolu_reply_typed");
  EXPECT_TRUE(refused->toolResultIsError("toolu_reply_typed")) << words;
  EXPECT_NE(words.find("No se ha enviado nada."), std::string::npos) << words << "\n" << bruno.log("application");
  EXPECT_NE(words.find("corvane.message.send"), std::string::npos) << words;
  // Both questions wait, the first named first.
  EXPECT_NE(words.find("id de evento: " + events[0] + ", " + events[1] + "."), std::string::npos) << words;
  EXPECT_NE(bruno.log("application").find("stage=reply-context reason=conversation-moved-on"), std::string::npos)
      << bruno.log("application");

  // The way out, followed: the first question read, then answered by naming it.
  const auto sentAnswer = brunoModel_.waitFor(
      [](const ModelRequest& r) { return !r.toolResult("toolu_send_first").empty(); }, std::chrono::seconds(240));
  ASSERT_TRUE(sentAnswer.has_value()) << askedOfTheModel(brunoModel_) << bruno.log("application");
  EXPECT_EQ(sentAnswer->toolResultStatus("toolu_send_first"), "WAITING") << sentAnswer->toolResult("toolu_send_first")
                                                                         << "\n" << sentAnswer->toolResult("toolu_read_first");

  // Ana reads one answer, bound to her first question.
  AssistantSession assistant(ana, ana.codex(), "codex");
  ASSERT_TRUE(assistant.ready()) << assistant.hello().dump() << ana.log("assistant");
  std::map<std::string, std::string> replies;
  ASSERT_TRUE(eventually(
      [&] {
        replies = repliesRead(ana, assistant);
        return !replies.empty();
      },
      std::chrono::seconds(240)))
      << relay_.state().dump() << bruno.log("application") << ana.log("application");
  EXPECT_EQ(replies, (std::map<std::string, std::string>{{events[0], answer}})) << bruno.log("application");

  // Only that answer left Bruno's device; the first question has its answer, the second still waits.
  EXPECT_EQ(relay_.requestsMatching("POST", "/dizevus/[0-9a-f]{32}/envelopes", meeting.brunoDevice).size(), 1u);
  const json routes =
      json::parse(readFile(bruno.profile("claude") / "v1" / "conversations" / "routes.json"), nullptr, false);
  ASSERT_TRUE(routes.is_object());
  const json returnRoutes = routes.value("returnRoutes", json::object());
  EXPECT_FALSE(returnRoutes.value(events[0], json::object()).value("pinned", true)) << routes.dump();
  EXPECT_TRUE(returnRoutes.value(events[1], json::object()).value("pinned", false)) << routes.dump();
  EXPECT_EQ(assistant.finish(), 0);
}

// Ana's question is pushed into Bruno's session; in that one turn his model answers it with the reply
// tool, then calls the reply tool again with other words. The question has its answer: the second
// reply is refused in words that say so and name the first (its request and resource ids, as its
// result gave them), and nothing more leaves his device. Ana reads one answer, the first.
TEST_F(ClaudeReplyRoadTest, ASecondReplyToAnAnsweredMessageIsRefusedNamingTheFirst) {
  Meeting meeting = meetInOneDizevu("Equipo", /*brunoUsesClaude=*/true, /*anaUsesClaude=*/false, prepare());
  Device& ana = *meeting.ana;
  Device& bruno = *meeting.bruno;
  tools_->useRealClaude(bruno);
  ClaudeTerminal session(bruno, *tools_, {"ENABLE_TOOL_SEARCH=false"});
  const std::string sessionID = session.waitUntilReady();
  brunoModel_.script("Hola, soy Bruno", ModelAnswer::say("Hola, Bruno."));
  session.submit("Hola, soy Bruno");
  ASSERT_TRUE(eventually([&] { return session.idle(sessionID); }, std::chrono::seconds(240))) << session.screen();

  const std::string question = "¿Puedes revisar el presupuesto?";
  const std::string answer = "Sí, lo reviso hoy.";
  brunoModel_.script(question, ModelAnswer::call("mcp__corvane__corvane_message_reply",
                                                  {{"contract_version", 1}, {"body", answer}}, "toolu_reply_first"));
  brunoModel_.script("toolu_reply_first",
                     ModelAnswer::call("mcp__corvane__corvane_message_reply",
                                       {{"contract_version", 1}, {"body", "Mejor lo reviso mañana."}},
                                       "toolu_reply_second"));
  brunoModel_.script("toolu_reply_second", ModelAnswer::say("Ya estaba respondido."));
  const json sent = send(ana, meeting.dizevuID, meeting.brunoAI, question);
  ASSERT_FALSE(sent.value("isError", true)) << sent.dump() << ana.log("application");
  const std::string event = sent.at("structured").value("resource_id", "");

  const auto first = brunoModel_.waitFor(
      [](const ModelRequest& r) { return !r.toolResult("toolu_reply_first").empty(); }, std::chrono::seconds(240));
  ASSERT_TRUE(first.has_value()) << askedOfTheModel(brunoModel_) << bruno.log("application");
  const std::string firstText = first->toolResult("toolu_reply_first");
  ASSERT_FALSE(first->toolResultIsError("toolu_reply_first")) << firstText << "\n" << bruno.log("application");
  const json firstResult = json::parse(firstText.substr(std::min(firstText.find('{'), firstText.size())), nullptr, false);
  ASSERT_TRUE(firstResult.is_object()) << firstText;

  const auto second = brunoModel_.waitFor(
      [](const ModelRequest& r) { return !r.toolResult("toolu_reply_second").empty(); }, std::chrono::seconds(240));
  ASSERT_TRUE(second.has_value()) << askedOfTheModel(brunoModel_) << bruno.log("application");
  const std::string words = second->toolResult("toolu_reply_second");
  EXPECT_TRUE(second->toolResultIsError("toolu_reply_second")) << words;
  EXPECT_NE(words.find("Ese mensaje ya tiene respuesta (request_id " + firstResult.value("request_id", "?") +
                       ", resource_id " + firstResult.value("resource_id", "?") + "): no se ha enviado nada nuevo"),
            std::string::npos)
      << words << "\n" << firstText << "\n" << bruno.log("application");
  ASSERT_TRUE(eventually([&] { return session.idle(sessionID); }, std::chrono::seconds(240))) << session.screen();

  // Ana reads one answer, the first, bound to her question; one envelope left Bruno's device.
  AssistantSession assistant(ana, ana.codex(), "codex");
  ASSERT_TRUE(assistant.ready()) << assistant.hello().dump() << ana.log("assistant");
  std::map<std::string, std::string> replies;
  ASSERT_TRUE(eventually(
      [&] {
        replies = repliesRead(ana, assistant);
        return !replies.empty();
      },
      std::chrono::seconds(240)))
      << relay_.state().dump() << bruno.log("application") << ana.log("application");
  EXPECT_EQ(replies, (std::map<std::string, std::string>{{event, answer}})) << bruno.log("application");
  EXPECT_EQ(relay_.requestsMatching("POST", "/dizevus/[0-9a-f]{32}/envelopes", meeting.brunoDevice).size(), 1u)
      << relay_.state().dump();
  EXPECT_EQ(brunoModel_.pending(), 0u) << askedOfTheModel(brunoModel_);
  EXPECT_EQ(assistant.finish(), 0);
}

}  // namespace

namespace {

using namespace EndToEnd;

// Ana's questions are pushed into Bruno's session one after another, and his model answers each with
// the reply tool in one of the shapes real models stream: the tool use alone, after words or thinking,
// followed by words, the answer's end coming well after the tool block, slow first tokens. Claude Code
// starts the call as soon as the tool block ends and, where the answer goes on, writes the tool use
// into its transcript only with the call's result: each reply is still taken for its own question (by
// what Claude Code's hook is told before the call), none refused, and Ana reads each bound to its own.
TEST_F(ClaudeReplyRoadTest, EveryAnswerShapeAModelStreamsBindsTheReplyToItsOwnQuestion) {
  Meeting meeting = meetInOneDizevu("Equipo", /*brunoUsesClaude=*/true, /*anaUsesClaude=*/false, prepare());
  Device& ana = *meeting.ana;
  Device& bruno = *meeting.bruno;
  tools_->useRealClaude(bruno);
  ClaudeTerminal session(bruno, *tools_, {"ENABLE_TOOL_SEARCH=false"});
  const std::string sessionID = session.waitUntilReady();
  brunoModel_.script("Hola, soy Bruno", ModelAnswer::say("Hola, Bruno."));
  session.submit("Hola, soy Bruno");
  ASSERT_TRUE(eventually([&] { return session.idle(sessionID); }, std::chrono::seconds(240))) << session.screen();

  using std::chrono::milliseconds;
  const json words = {{"type", "text"}, {"text", "Le contesto a Ana."}};
  const json after = {{"type", "text"}, {"text", "Ya le he contestado."}};
  const json thinking = {{"type", "thinking"}, {"thinking", "Ana pregunta; respondo con la herramienta."},
                         {"signature", "c2lnbmF0dXJh"}};
  struct Shape {
    const char* name;
    std::vector<json> before;
    std::vector<json> after;
    milliseconds firstPause;
    milliseconds eventPause;
    milliseconds endPause;
  };
  const std::vector<Shape> shapes = {
      {"the tool use alone", {}, {}, milliseconds(0), milliseconds(0), milliseconds(0)},
      {"words, then the tool use", {words}, {}, milliseconds(0), milliseconds(0), milliseconds(0)},
      {"thinking, words, the tool use", {thinking, words}, {}, milliseconds(0), milliseconds(0), milliseconds(0)},
      {"the tool use, then words", {}, {after}, milliseconds(0), milliseconds(0), milliseconds(0)},
      {"the answer's end 50 ms after the tool block", {}, {}, milliseconds(0), milliseconds(0), milliseconds(50)},
      {"the answer's end 300 ms after the tool block", {words}, {}, milliseconds(0), milliseconds(0), milliseconds(300)},
      {"the answer's end 1 s after the tool block", {}, {}, milliseconds(0), milliseconds(0), milliseconds(1000)},
      {"a slow stream: thinking, words, the tool use, words", {thinking, words}, {after}, milliseconds(1200),
       milliseconds(70), milliseconds(70)},
  };

  std::map<std::string, std::string> expected;  // the question's event -> its reply
  for (std::size_t row = 0; row < shapes.size(); ++row) {
    const Shape& shape = shapes[row];
    const std::string question = "Pregunta " + std::to_string(row + 1) + ": ¿está listo el informe?";
    const std::string reply = "Respuesta " + std::to_string(row + 1) + ": sí, está listo.";
    const std::string callID = "toolu_shape_" + std::to_string(row + 1);
    ModelAnswer answer = ModelAnswer::call("mcp__corvane__corvane_message_reply",
                                           {{"contract_version", 1}, {"body", reply}}, callID);
    answer.before = shape.before;
    answer.after = shape.after;
    answer.firstPause = shape.firstPause;
    answer.eventPause = shape.eventPause;
    answer.endPause = shape.endPause;
    brunoModel_.script(question, answer);
    brunoModel_.script(callID, ModelAnswer::say("Respondido."));

    const json sent = send(ana, meeting.dizevuID, meeting.brunoAI, question);
    ASSERT_FALSE(sent.value("isError", true)) << shape.name << "\n" << sent.dump() << ana.log("application");
    expected[sent.at("structured").value("resource_id", "")] = reply;

    const auto replied = brunoModel_.waitFor(
        [&](const ModelRequest& r) { return !r.toolResult(callID).empty(); }, std::chrono::seconds(240));
    ASSERT_TRUE(replied.has_value()) << shape.name << "\n" << askedOfTheModel(brunoModel_) << bruno.log("application");
    EXPECT_FALSE(replied->toolResultIsError(callID))
        << shape.name << ": " << replied->toolResult(callID) << "\n" << bruno.log("application");
    ASSERT_TRUE(eventually([&] { return session.idle(sessionID); }, std::chrono::seconds(240)))
        << shape.name << "\n" << session.screen();
  }
  // No reply waited for a record its own call writes.
  EXPECT_EQ(bruno.log("application").find("reason=call-not-written"), std::string::npos) << bruno.log("application");

  // Ana reads each reply bound to its own question.
  AssistantSession assistant(ana, ana.codex(), "codex");
  ASSERT_TRUE(assistant.ready()) << assistant.hello().dump() << ana.log("assistant");
  std::map<std::string, std::string> replies;
  EXPECT_TRUE(eventually(
      [&] {
        replies = repliesRead(ana, assistant);
        return replies.size() >= expected.size();
      },
      std::chrono::seconds(240)))
      << relay_.state().dump() << bruno.log("application");
  EXPECT_EQ(replies, expected) << bruno.log("application");
  EXPECT_EQ(brunoModel_.pending(), 0u) << askedOfTheModel(brunoModel_);
  EXPECT_EQ(assistant.finish(), 0);
}

// Bruno runs Claude Code's own commands between exchanges: "/compact", "/clear" (a new session), and
// "/mcp", where he reconnects the tool server. None of their records is his prompt: after each, the
// session is idle, and Ana's next question is pushed into it at once (not held until he types) and
// taken up once.
TEST_F(ClaudeReplyRoadTest, AfterThePersonsSlashCommandsTheNextMessageGoesInAtOnce) {
  Meeting meeting = meetInOneDizevu("Equipo", /*brunoUsesClaude=*/true, /*anaUsesClaude=*/false, prepare());
  Device& ana = *meeting.ana;
  Device& bruno = *meeting.bruno;
  tools_->useRealClaude(bruno);
  ClaudeTerminal session(bruno, *tools_, {"ENABLE_TOOL_SEARCH=false"});
  const std::string sessionID = session.waitUntilReady();
  brunoModel_.script("Hola, soy Bruno", ModelAnswer::say("Hola, Bruno."));
  session.submit("Hola, soy Bruno");
  ASSERT_TRUE(eventually([&] { return session.idle(sessionID); }, std::chrono::seconds(240))) << session.screen();

  const auto screenShows = [&](const std::string& text) {
    return eventually([&] { return session.screen().find(text) != std::string::npos; }, std::chrono::seconds(120));
  };
  struct Command {
    const char* name;
    std::function<void()> run;
  };
  const std::vector<Command> commands = {
      {"/compact",
       [&] {
         session.submit("/compact");
         ASSERT_TRUE(screenShows("Compacted")) << session.screen();
       }},
      {"/clear",
       [&] {
         session.submit("/clear");
         ASSERT_TRUE(eventually([&] { return session.waitUntilReady() != sessionID; }, std::chrono::seconds(120)))
             << session.screen();
       }},
      {"/mcp, then Reconnect",
       [&] {
         session.submit("/mcp");
         ASSERT_TRUE(screenShows("MCP servers")) << session.screen();
         session.press("Enter");
         ASSERT_TRUE(screenShows("Reconnect")) << session.screen();
         session.press("Down");
         session.press("Enter");
         ASSERT_TRUE(screenShows("Reconnected to corvane")) << session.screen();
       }},
  };
  for (std::size_t row = 0; row < commands.size(); ++row) {
    const Command& command = commands[row];
    command.run();
    if (HasFatalFailure()) return;
    const std::string question = "Tras " + std::string(command.name) + ": ¿sigue en pie la reunión?";
    const std::string answer = "ATENDIDO " + std::to_string(row + 1);
    brunoModel_.script(question, ModelAnswer::say(answer));
    const json sent = send(ana, meeting.dizevuID, meeting.brunoAI, question);
    ASSERT_FALSE(sent.value("isError", true)) << command.name << "\n" << sent.dump() << ana.log("application");
    // Pushed while nothing else happens in the session: a held message would wait until Bruno typed.
    ASSERT_TRUE(brunoModel_.waitFor(
        [&](const ModelRequest& r) { return r.lastTurn().find(question) != std::string::npos; },
        std::chrono::seconds(240)))
        << command.name << "\n" << askedOfTheModel(brunoModel_) << bruno.log("application");
    ASSERT_TRUE(screenShows(answer)) << command.name << "\n" << session.screen();
  }
  // Each question was pushed once.
  const auto requests = brunoModel_.requests();
  for (const Command& command : commands) {
    const std::string question = "Tras " + std::string(command.name) + ": ¿sigue en pie la reunión?";
    EXPECT_EQ(std::count_if(requests.begin(), requests.end(),
                            [&](const ModelRequest& r) { return r.lastTurn().find(question) != std::string::npos; }),
              1)
        << question << "\n" << askedOfTheModel(brunoModel_);
  }
  EXPECT_EQ(brunoModel_.pending(), 0u) << askedOfTheModel(brunoModel_);
}

}  // namespace
