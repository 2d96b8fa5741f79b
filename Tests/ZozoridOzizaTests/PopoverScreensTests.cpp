/*
 * Exercises what the popover shows and does without opening a window. Functions such as homeScreen
 * and dizevuScreen turn the shell's state and the popover model into plain screen values, and
 * Actions turns presses into changes of the model and calls of PopoverCallbacks. A returned screen
 * is a snapshot, so a test that changes the model has to ask for the screen again before
 * comparing. The callbacks record what was asked for, and the test then plays the shell's answer
 * with calls such as model.fail or model.endRemoval. Busy states last until such an answer, so the
 * order of steps within a test matters.
 */
#include <gtest/gtest.h>

#include "ZozoridOziza/ConversationFirstPopoverScreens.hpp"

namespace {

using namespace ZozoridOziza;
using namespace ZozoridOziza::PopoverScreens;

// The defaults describe an AI of this device: it can be removed and reconnected. Passing false for
// reconnectable makes it another device's AI, which the screens judge differently.
Participant popoverAI(std::string id, std::string name, bool live, bool removable = true, bool reconnectable = true) {
  return Participant(std::move(id), std::move(name), live, std::nullopt, removable, reconnectable);
}

Dizevu withDetails(std::string name, std::vector<Participant> details, bool muted = false) {
  // The count and the id are taken before the moves below. Read afterwards, details and name would
  // be moved-from values with no content to rely on. The id is derived from the name, so "Equipo"
  // shows up as "id-Equipo" in the callbacks.
  const auto count = static_cast<std::int64_t>(details.size());
  std::string id = "id-" + name;
  return Dizevu(std::move(id), std::move(name), count, false, muted, {}, std::move(details), {});
}

// The phase stays at loading in the states built here, so the cards, rows and header summary
// expected below must come from the dizevus and the model without waiting for the connected phase.
ShellState stateWith(std::vector<Dizevu> dizevus) {
  return ShellState(true, ShellState::Phase::loading, std::move(dizevus), "Corvane Zedi", "Portátil de Ana");
}

TEST(PopoverScreensTest, Initials) {
  struct Case {
    const char* name;
    const char* initials;
  };
  // The first grapheme of the first two words, in upper case. Only spaces separate words in these
  // cases: "a.b-c d" gives A and D, and a tab leaves one single word. Upper case must be the full
  // Unicode mapping, since the ß that starts "ßa" becomes two letters, "SS", while in "straße x"
  // it is not an initial and plays no part.
  const Case cases[] = {
      {"claude code cli", "CC"}, {"codex", "C"},        {"  ana   maría  ", "AM"}, {"", ""},
      {"   ", ""},               {"\u00e9mile zola", "\u00c9Z"},                   {"stra\u00dfe x", "SX"},
      {"\u00dfa", "SS"},         {"a.b-c d", "AD"},   {"tab\tseparated", "T"},
      {"e\u0301cole normale", "E\u0301N"},  // the whole grapheme, accent included
      {"\U0001F469\u200D\U0001F4BB dev", "\U0001F469\u200D\U0001F4BBD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(initials(c.name), c.initials);
  }
}

TEST(PopoverScreensTest, AccountInitials) {
  struct Case {
    const char* email;
    const char* initials;
  };
  // The part before the @ is cut at dots, hyphens and underscores, and the first two pieces give a
  // letter each. Doubled separators leave no empty piece: "juan__perez" is JP. With nothing before
  // the @, "example.com" is cut instead and gives EC, but a local part made of separators alone
  // falls back to "TU", as do "" and "@".
  const Case cases[] = {
      {"ana.maria@example.com", "AM"}, {"ana-maria_lopez@x.es", "AM"}, {"ana@example.com", "A"},
      {"", "TU"},                      {"._-@example.com", "TU"},      {"@example.com", "EC"},
      {"@", "TU"},                     {"\u00e9lodie.b@x.fr", "\u00c9B"}, {"juan__perez@x", "JP"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.email);
    EXPECT_EQ(accountInitials(c.email), c.initials);
  }
}

TEST(PopoverScreensTest, ParticipantsComeFromPeopleThenDetailsThenNames) {
  using Device = Dizevu::DeviceSummary;
  using Person = Dizevu::PersonSummary;
  // The two AIs sit on different devices of one person, so finding both, a before b, shows that
  // the devices are walked in order and their AIs flattened into one list.
  const Person person("p", "You", Dizevu::Role::owner, true,
                      {Device("d1", "Uno", true, {popoverAI("a", "Codex", true)}), Device("d2", "Dos", false, {popoverAI("b", "Claude", false)})});
  // The name "ignored" and the detail x are decoys: if the sources were merged instead of chosen,
  // the size check of 2 would fail.
  const Dizevu fromPeople("1", "Uno", 0, false, false, {"ignored"}, {popoverAI("x", "X", true)}, {person});
  const auto shown = participants(fromPeople);
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0].id(), "a");
  EXPECT_EQ(shown[1].id(), "b");

  EXPECT_EQ(participants(withDetails("Dos", {popoverAI("x", "X", true)})).front().id(), "x");

  // Participants made from bare names use the name as their id, so these two share the id "Codex".
  // Code that looks a row up by id cannot take it as unique here. The liveness is the dizevu's
  // flag, false in this case.
  const Dizevu fromNames(std::nullopt, "Tres", 2, false, false, {"Codex", "Codex"}, {}, {});
  const auto named = participants(fromNames);
  ASSERT_EQ(named.size(), 2u);  // no removal of duplicates
  EXPECT_EQ(named[0].id(), "Codex");
  EXPECT_FALSE(named[0].live());
  EXPECT_FALSE(named[0].removable());
  EXPECT_TRUE(named[0].reconnectable());
  EXPECT_TRUE(participants(Dizevu(std::nullopt, "Vacío", 0, true, false, {}, {}, {})).empty());
}

TEST(PopoverScreensTest, Subtitles) {
  struct Case {
    const char* what;
    Dizevu dizevu;
    const char* subtitle;
  };
  // Muted is judged first and hides both the all-live case and the empty one. After that, a dizevu
  // with nobody in it needs attention: asking whether all are live must not succeed on an empty
  // list. The singular "IA" is for exactly one, so none reads "0 IAs".
  const Case cases[] = {
      {"one live assistant", withDetails("a", {popoverAI("1", "Codex", true)}), "1 IA \u00B7 Todo conectado"},
      {"muted even when all live", withDetails("b", {popoverAI("1", "Codex", true)}, true), "1 IA \u00B7 Silenciado"},
      {"muted with none", Dizevu(std::nullopt, "c", 0, false, true, {}, {}, {}), "0 IAs \u00B7 Silenciado"},
      {"nobody at all", Dizevu(std::nullopt, "d", 0, false, false, {}, {}, {}), "0 IAs \u00B7 Necesita atención"},
      {"one not live", withDetails("e", {popoverAI("1", "Codex", true), popoverAI("2", "Claude", false)}),
       "2 IAs \u00B7 Necesita atención"},
      {"names follow the dizevu's live flag", Dizevu(std::nullopt, "f", 2, true, false, {"Codex", "Claude"}, {}, {}),
       "2 IAs \u00B7 Todo conectado"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(subtitle(c.dizevu), c.subtitle);
  }
}

TEST(PopoverScreensTest, RoutingByScreen) {
  // The cases below keep pointers to these two states, so both must be named objects that outlive
  // the table.
  const ShellState none = stateWith({});
  const ShellState some = stateWith({withDetails("Equipo", {popoverAI("1", "Codex", true)})});
  struct Case {
    ConversationFirstScreen screen;
    const ShellState* state;
    bool setup;
    Content content;
    bool centred;
    Margins margins;
  };
  // The set-up flag wins over the screen: with it true, account and home both lead to the form
  // with default margins. Without it, home splits on whether the state has any dizevu. A name the
  // state does not hold ("Gone") still routes to the dizevu screen, which therefore has to cope
  // with a missing dizevu.
  const Case cases[] = {
      {ConversationFirstScreen::home(), &none, false, Content::empty, true, {}},
      {ConversationFirstScreen::home(), &some, false, Content::home, false, {18, 18, 18, 18}},
      {ConversationFirstScreen::createDizevu(), &some, false, Content::createDizevu, false, {24, 24, 18, 0}},
      {ConversationFirstScreen::invitation("Equipo", "p"), &some, false, Content::invitation, false, {24, 24, 18, 0}},
      {ConversationFirstScreen::dizevu("Equipo"), &some, false, Content::dizevu, false, {18, 18, 18, 0}},
      {ConversationFirstScreen::dizevu("Gone"), &some, false, Content::dizevu, false, {18, 18, 18, 0}},
      {ConversationFirstScreen::attention("Equipo"), &some, false, Content::attention, false, {24, 24, 18, 0}},
      {ConversationFirstScreen::approval("Equipo"), &some, false, Content::approval, true, {24, 24, 18, 0}},
      {ConversationFirstScreen::account(), &some, false, Content::account, false, {18, 18, 18, 0}},
      {ConversationFirstScreen::account(), &some, true, Content::setupForm, false, {}},
      {ConversationFirstScreen::home(), &none, true, Content::setupForm, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(caseName(c.content));
    const Route shown = route(c.screen, *c.state, c.setup);
    EXPECT_EQ(shown.content, c.content);
    EXPECT_EQ(shown.centred, c.centred);
    EXPECT_EQ(shown.margins, c.margins);
  }
  // A height of 480 gives 416, that is 64 less. The same subtraction on 50 would give -14, so the
  // result is held at 1 and the area never gets a zero or negative height.
  EXPECT_EQ(scrollAreaHeight({486, 480}), 416);
  EXPECT_EQ(scrollAreaHeight({486, 50}), 1);
}

TEST(PopoverScreensTest, HeaderShowsTheSummaryOnlyWhenEveryAssistantIsLive) {
  ConversationFirstPopoverModel model;
  model.setAccountEmail("ana.maria@example.com");
  // No dizevus means no AI that is down, yet the header must not claim that everything is
  // connected: at least one live AI is needed.
  EXPECT_FALSE(header(stateWith({}), model, false).showsConnectionSummary);
  EXPECT_FALSE(header(stateWith({withDetails("a", {popoverAI("1", "Codex", false)})}), model, false).showsConnectionSummary);
  // Two dizevus, so that the summary is seen to take in the AIs of both.
  const ShellState allLive =
      stateWith({withDetails("a", {popoverAI("1", "Codex", true)}), withDetails("b", {popoverAI("2", "Claude", true)})});
  const Header shown = header(allLive, model, false);
  EXPECT_TRUE(shown.showsConnectionSummary);
  EXPECT_EQ(shown.connectionSummary, "Todo conectado");
  EXPECT_TRUE(shown.showsAccountButton);
  EXPECT_EQ(shown.accountInitials, "AM");
  EXPECT_EQ(shown.accountButtonLabel, "Abrir cuenta");
  EXPECT_EQ(shown.productName, "Corvane");
  // While the set-up form shows, only the mark and the product name are in the header.
  const Header setup = header(allLive, model, true);
  EXPECT_FALSE(setup.showsConnectionSummary);
  EXPECT_FALSE(setup.showsAccountButton);
}

TEST(PopoverScreensTest, CreateDizevuForm) {
  ConversationFirstPopoverModel model;
  std::vector<std::string> prepared;
  PopoverCallbacks callbacks;
  // The callback captures the local vector by reference, so prepared, like the model, has to
  // outlive the presses made through actions.
  callbacks.onPreparePrompt = [&](const std::string& name) { prepared.push_back(name); };
  Actions actions(model, callbacks);

  actions.beginFirstDizevu();
  // A newline and a tab count as blank just as spaces do. The draft is refused before the callback
  // is reached, which is why prepared stays empty.
  model.setDizevuDraft(" \n\t ");
  actions.submitCreateDizevu();
  EXPECT_EQ(model.inlineError(), "Escribe un nombre para continuar.");
  EXPECT_TRUE(prepared.empty());
  EXPECT_EQ(createDizevuScreen(model).errorLine, "Escribe un nombre para continuar.");
  // Spaces are still no name; a name takes the refusal away.
  model.setDizevuDraft("  ");
  EXPECT_EQ(createDizevuScreen(model).errorLine, "Escribe un nombre para continuar.");
  model.setDizevuDraft(" E");
  EXPECT_EQ(createDizevuScreen(model).errorLine, std::nullopt);
  // Closed on a line: withdrawn, whatever it says. The press's outcome stays while the person types.
  model.setDizevuDraft("");
  actions.submitCreateDizevu();
  model.withdrawFormLine();
  EXPECT_EQ(model.inlineError(), std::nullopt);
  // This line does not judge the name, so typing "Equipo" cannot answer it and must not remove it.
  // It goes when the form is closed, through withdrawFormLine.
  model.fail("No hemos podido preparar la invitación.");
  model.setDizevuDraft("Equipo");
  EXPECT_EQ(model.inlineError(), "No hemos podido preparar la invitación.");
  model.withdrawFormLine();
  EXPECT_EQ(model.inlineError(), std::nullopt);
  // A name the prompt's command would refuse is refused here, and what was typed stays: 80
  // characters (counted as characters, not bytes) pass, 81 do not, nor a tab inside the name.
  struct NameCase {
    std::string typed;
    std::optional<std::string> refusal;
  };
  std::string eighty;
  // In UTF-8 each ñ takes two bytes, so these 80 characters are 160 bytes. A limit measured with
  // size() would refuse a name that has to pass.
  for (int index = 0; index < 80; ++index) eighty += "ñ";
  const std::string tooLong = "Ese nombre es demasiado largo: usa 80 caracteres como máximo.";
  const std::string withTab =
      "Ese nombre lleva caracteres que no se pueden usar (como tabuladores): escríbelo sin ellos.";
  const std::vector<NameCase> names = {
      {eighty, std::nullopt},
      {eighty + "a", tooLong},
      {"Equipo\tRodezor", withTab},
  };
  for (const auto& row : names) {
    prepared.clear();
    // An accepted name leaves the model preparing, and in that state the button is disabled. The
    // flag is cleared so that the row after the accepted one also submits from an idle form and is
    // judged by its name.
    model.setIsPreparing(false);
    model.setDizevuDraft(row.typed);
    actions.submitCreateDizevu();
    EXPECT_EQ(model.inlineError(), row.refusal) << row.typed;
    // The callback runs once exactly when there is no refusal, so a refused name costs no request
    // to the shell.
    EXPECT_EQ(prepared.size(), row.refusal ? 0u : 1u) << row.typed;
    EXPECT_EQ(model.dizevuDraft(), row.typed);
  }
  // Each refusal of the name stays while the name typed earns it, and goes once it does not: one
  // rule for every line that judges the name, the form's own and the shell's.
  const std::string held =
      "Este dispositivo espera a que aprueben una IA suya en otro dizevu llamado «Equipo». Elige otro nombre "
      "para el tuyo.";
  struct Withdrawal {
    const char* name;
    std::string refused;  // typed and pressed; empty: the shell refuses "Equipo" as held
    std::string editedTo;
    bool stays;
  };
  // On each edit the line shown is checked against the new draft. From 82 characters to 81 the
  // name is still too long and the line stays; from 81 to 80 it goes. A long name changed to a
  // short one with a tab also loses its line, because "too long" is no longer true, even though
  // pressing again would be refused for the tab. The held name is compared without its outer
  // spaces, so " Equipo " is still "Equipo".
  const std::vector<Withdrawal> withdrawals = {
      {"too long, made short", eighty + "a", eighty, false},
      {"too long, still too long", eighty + "ab", eighty + "a", true},
      {"too long, now short with a tab", eighty + "a", "Equipo\tRodezor", false},
      {"a tab, taken out", "Equipo\tRodezor", "Equipo Rodezor", false},
      {"a tab, another name with one", "Equipo\tRodezor", "Equipo\tR", true},
      {"no name, only spaces", " \n", "  ", true},
      {"no name, a name", " \n", " E", false},
      {"held, the same name with spaces", "", " Equipo ", true},
      {"held, another name", "", "Equipo 2", false},
  };
  for (const auto& c : withdrawals) {
    SCOPED_TRACE(c.name);
    model.setIsPreparing(false);
    // An empty refused field picks the refusal that comes from the shell. The model is told which
    // name was refused, as it has no other way to know whether a later draft still earns the line.
    if (c.refused.empty()) {
      model.setDizevuDraft("Equipo");
      model.refuseName(held, "Equipo");
    } else {
      model.setDizevuDraft(c.refused);
      actions.submitCreateDizevu();
    }
    // Without a line to begin with, the cases that expect it to go would pass while proving
    // nothing, so the test stops here instead.
    ASSERT_TRUE(model.inlineError().has_value());
    model.setDizevuDraft(c.editedTo);
    EXPECT_EQ(model.inlineError().has_value(), c.stays) << model.inlineError().value_or("");
    // Closing withdraws it too.
    model.withdrawFormLine();
    EXPECT_EQ(model.inlineError(), std::nullopt);
  }
  model.setIsPreparing(false);

  // The callback receives the trimmed name while the field keeps what was typed, newline included.
  // The expected vector holds this one name because prepared was last cleared before the refused
  // tab row and no withdrawal case got as far as the callback.
  model.setDizevuDraft("  Equipo Rodezor \n");
  actions.submitCreateDizevu();
  EXPECT_EQ(prepared, std::vector<std::string>{"Equipo Rodezor"});
  EXPECT_EQ(model.dizevuDraft(), "  Equipo Rodezor \n");
  EXPECT_EQ(model.inlineError(), std::nullopt);
  auto shown = createDizevuScreen(model);
  EXPECT_EQ(shown.submitTitle, "Preparando…");
  EXPECT_FALSE(shown.submitEnabled);

  // fail does two things at once: it sets the line and ends the busy state. The button gets its
  // title back and can be pressed again with no separate setIsPreparing(false).
  model.fail("No hemos podido preparar la invitación. Comprueba la conexión e inténtalo de nuevo.");
  shown = createDizevuScreen(model);
  EXPECT_EQ(shown.submitTitle, "Crear dizevu");
  EXPECT_TRUE(shown.submitEnabled);
  EXPECT_EQ(shown.errorLine, "No hemos podido preparar la invitación. Comprueba la conexión e inténtalo de nuevo.");

  // back clears the line as well as changing the screen, so the form's failure is not read on
  // home. The title and placeholder checked after it come from the snapshot taken before, which
  // the move does not touch.
  actions.back(ConversationFirstScreen::home());
  EXPECT_EQ(model.inlineError(), std::nullopt);
  EXPECT_EQ(model.screen(), ConversationFirstScreen::home());
  EXPECT_EQ(shown.title, "Ponle un nombre");
  EXPECT_EQ(shown.placeholder, "Por ejemplo: Equipo Rodezor");
}

TEST(PopoverScreensTest, InvitationScreenFollowsCopiedAndTheState) {
  ConversationFirstPopoverModel model;
  // showInvitation also moves the model to the invitation screen. That is why model.screen() can
  // be handed to invitationScreen below and brings the dizevu's name and the prompt with it.
  model.showInvitation("Equipo", "PROMPT");
  auto shown = invitationScreen(model.screen(), model, stateWith({}));
  // The back row reads where it goes: the dizevu once the state shows it, home until then.
  EXPECT_EQ(shown.backTitle, "Tus dizevus");
  EXPECT_EQ(shown.backDestination, ConversationFirstScreen::home());
  // Being listed is enough for the back row to lead to the dizevu: this entry has no AI in it yet.
  // Had the row led there earlier, it would have opened a dizevu that the state does not hold.
  const auto listed = invitationScreen(model.screen(), model, stateWith({withDetails("Equipo", {})}));
  EXPECT_EQ(listed.backTitle, "Equipo");
  EXPECT_EQ(listed.backDestination, ConversationFirstScreen::dizevu("Equipo"));
  const auto another = invitationScreen(model.screen(), model, stateWith({withDetails("Otro", {})}));
  EXPECT_EQ(another.backTitle, "Tus dizevus");
  EXPECT_EQ(another.backDestination, ConversationFirstScreen::home());
  EXPECT_EQ(shown.prompt, "PROMPT");
  EXPECT_EQ(shown.copyTitle, "Copiar");
  EXPECT_EQ(shown.copySymbol, "doc.on.doc");
  EXPECT_EQ(shown.waitingLine, "Esperando una IA…");
  EXPECT_EQ(shown.instruction,
            "Pégalo en una conversación de Codex o Claude en este equipo. La IA detectará su entorno "
            "automáticamente.");
  // Copying changes four things together: the title, the symbol, the waiting line and the
  // instruction. They return to their first form when another prompt is shown.
  model.copy("PROMPT");
  shown = invitationScreen(model.screen(), model, stateWith({withDetails("Equipo", {})}));
  EXPECT_EQ(shown.copyTitle, "Copiado");
  EXPECT_EQ(shown.copySymbol, "checkmark");
  EXPECT_EQ(shown.waitingLine, "Prompt copiado. Esperando conexión…");
  EXPECT_EQ(shown.instruction,
            "Pégalo en la conversación de Codex o Claude que quieras añadir. La IA detectará su entorno "
            "automáticamente.");
  // A new prompt has to drop the copied mark. What was copied is "PROMPT", so a screen showing
  // "OTRO" with "Copiado" would send the person off with the old text.
  model.showInvitation("Equipo", "OTRO");
  EXPECT_EQ(invitationScreen(model.screen(), model, stateWith({})).copyTitle, "Copiar");
}

TEST(PopoverScreensTest, HomeScreenCardsAndBanner) {
  ConversationFirstPopoverModel model;
  // One live AI and one that is down, so a single card shows both dots and both words, while its
  // subtitle follows the one that is down. "Solo" has no AI and still gets a card, with an empty
  // participant list.
  const ShellState state = stateWith({withDetails("Equipo", {popoverAI("1", "claude code", true), popoverAI("2", "codex", false)}),
                                      Dizevu(std::nullopt, "Solo", 0, false, false, {}, {}, {})});
  auto home = homeScreen(state, model);
  EXPECT_FALSE(home.showsBanner);
  ASSERT_EQ(home.cards.size(), 2u);
  EXPECT_EQ(home.cards[0].subtitle, "2 IAs \u00B7 Necesita atención");
  ASSERT_EQ(home.cards[0].participants.size(), 2u);
  EXPECT_EQ(home.cards[0].participants[0].initials, "CC");
  EXPECT_EQ(home.cards[0].participants[0].status, "Disponible");
  EXPECT_EQ(home.cards[0].participants[0].dot, DizevuLook::Colour::good);
  EXPECT_EQ(home.cards[0].participants[1].status, "Reconectar");
  EXPECT_EQ(home.cards[0].participants[1].dot, DizevuLook::Colour::warningDot);
  EXPECT_TRUE(home.cards[1].participants.empty());

  // The pending approval lives in the model, not in the shell's state: the same state object gives
  // a home screen without the banner above and with it here.
  model.setPendingApprovalDizevu("Equipo");
  home = homeScreen(state, model);
  EXPECT_TRUE(home.showsBanner);
  EXPECT_EQ(home.bannerText, "Una IA quiere unirse a uno de tus dizevus");
  // Actions works on the model passed to it, so a temporary is enough for one press: the change of
  // screen remains in model after the temporary is gone. No callback is needed, since opening the
  // request only navigates.
  Actions(model, {}).openPendingApproval();
  EXPECT_EQ(model.screen(), ConversationFirstScreen::approval("Equipo"));
}

// This device knows only its own AIs' liveness (the ones it can reconnect). Another device's AI —
// never live here, never reconnectable from here — counts neither for nor against the dizevu's
// state, and the home row, the dizevu row and the header agree on that.
TEST(PopoverScreensTest, AnotherDevicesAICountsNeitherForNorAgainstTheState) {
  const Participant ownLive = popoverAI("1", "Codex", true);
  const Participant ownDown = popoverAI("2", "Claude", false);
  // This one and otherKept differ in being removable or not. Both must be treated alike, because
  // reconnectable alone decides whether an AI belongs to this device.
  const Participant other = popoverAI("3", "IA externa 3", false, true, false);
  const Participant otherKept = popoverAI("4", "IA externa 4", false, false, false);
  struct Case {
    const char* what;
    std::vector<Participant> rows;
    const char* status;
    bool header;  // "Todo conectado" in the header
  };
  // The state is judged on this device's AIs after the others are set aside. In the last case
  // nothing remains, and an empty remainder has to read as needing attention, not as all
  // connected.
  const Case cases[] = {
      {"own live", {ownLive}, "Todo conectado", true},
      {"own not live", {ownDown}, "Necesita atención", false},
      {"own live and another device's", {ownLive, other}, "Todo conectado", true},
      {"own live and two other devices'", {other, ownLive, otherKept}, "Todo conectado", true},
      {"own not live and another device's", {ownDown, other}, "Necesita atención", false},
      {"a mix of own", {ownLive, ownDown, other}, "Necesita atención", false},
      {"only another device's: none of this device's can receive", {other}, "Necesita atención", false},
  };
  ConversationFirstPopoverModel model;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Dizevu dizevu = withDetails("Equipo", c.rows);
    EXPECT_EQ(statusWord(dizevu), c.status);
    EXPECT_EQ(header(stateWith({dizevu}), model, false).showsConnectionSummary, c.header);

    const auto home = homeScreen(stateWith({dizevu}), model);
    const auto screen = dizevuScreen("Equipo", &dizevu, model);
    ASSERT_EQ(home.cards.at(0).participants.size(), c.rows.size());
    ASSERT_EQ(screen.rows.size(), c.rows.size());
    // Rows keep the order of the participants on both screens, so one index reaches the same AI in
    // the input, in the home card and on the dizevu screen. The size checks above guard these
    // accesses.
    for (std::size_t i = 0; i < c.rows.size(); ++i) {
      const bool own = c.rows[i].reconnectable();
      const auto& row = home.cards[0].participants[i];
      EXPECT_EQ(row.showsStatus, own) << row.name;
      EXPECT_EQ(screen.rows[i].showsStatus, own) << row.name;
      if (!own) {
        // Another device's AI is not live here, which alone would call for a reconnect button; not
        // being reconnectable withholds it. Its status text is skipped because showsStatus is
        // false and the text is not displayed.
        EXPECT_FALSE(screen.rows[i].showsReconnect) << row.name;
        continue;
      }
      // The two screens word the same AI differently: one that is down reads "Reconectar" in the
      // home card and "Necesita atención" on the dizevu screen. The strings cannot be shared
      // between them.
      EXPECT_EQ(row.status, c.rows[i].live() ? "Disponible" : "Reconectar");
      EXPECT_EQ(screen.rows[i].status, c.rows[i].live() ? "Disponible ahora" : "Necesita atención");
    }
  }
  // Across dizevus: one with only another device's AI leaves the header to the others.
  const ShellState mixed = stateWith({withDetails("a", {other}), withDetails("b", {ownLive})});
  // Dizevu "a" alone reads "Necesita atención", yet the header shows the summary here. So the
  // header does not combine the status word of each dizevu: it looks at this device's AIs across
  // the whole state, and the live one in "b" is enough. With "a" alone there is none, and the
  // summary goes.
  EXPECT_TRUE(header(mixed, model, false).showsConnectionSummary);
  EXPECT_FALSE(header(stateWith({withDetails("a", {other})}), model, false).showsConnectionSummary);
}

// Once the application must be started again (installed again while it ran), the home and empty
// screens say so above everything else; not before.
TEST(PopoverScreensTest, TheHomeAndEmptyScreensAskForARestartOnceNeeded) {
  ConversationFirstPopoverModel model;
  const ShellState state = stateWith({withDetails("Equipo", {popoverAI("1", "codex", true)})});
  EXPECT_EQ(homeScreen(state, model).restartNotice, std::nullopt);
  EXPECT_EQ(emptyScreen(model).restartNotice, std::nullopt);
  int changes = 0;
  // Screens are snapshots and do not refresh themselves, so whoever displays them depends on the
  // model announcing the change. One change of the flag must give exactly one announcement.
  const auto observation = model.observe([&] { ++changes; });
  model.setRestartNeeded(true);
  EXPECT_EQ(changes, 1);
  const std::string text =
      "Corvane se ha instalado de nuevo mientras estaba abierto. Ciérralo («Cerrar app», en tu cuenta) y vuelve a "
      "abrirlo para que tus IAs puedan conectarse.";
  EXPECT_EQ(homeScreen(state, model).restartNotice, text);
  EXPECT_EQ(emptyScreen(model).restartNotice, text);
  // The notice is added to the empty screen and replaces nothing: its usual title is still there.
  EXPECT_EQ(emptyScreen(model).title, "Todo listo");
}

// What the application learnt while the person looked elsewhere (an AI of this device removed from
// another device) is read on the home or empty screen, or on a dizevu's screen (apart from the line
// of that screen's own actions), until the person moves on; the other screens leave it waiting.
TEST(PopoverScreensTest, TheLearntNoticeShowsOnHomeAndOnADizevusScreenUntilThePersonMovesOn) {
  ConversationFirstPopoverModel model;
  const Dizevu otro = withDetails("Otro", {popoverAI("1", "codex", true)});
  const ShellState state = stateWith({otro});
  EXPECT_EQ(homeScreen(state, model).errorLine, std::nullopt);
  EXPECT_EQ(emptyScreen(model).errorLine, std::nullopt);
  const std::string text =
      "Han quitado a Codex de «Equipo J9» desde otro dispositivo. Para volver, pide una invitación nueva y ejecuta su "
      "prompt.";
  model.addLearntNotice(text);
  EXPECT_EQ(homeScreen(state, model).errorLine, text);
  EXPECT_EQ(emptyScreen(model).errorLine, text);
  model.setInlineError("No hemos podido preparar la invitación.");
  // Home has a single line for both texts, so they are joined with a newline, the learnt notice
  // first. Neither may push the other out.
  EXPECT_EQ(homeScreen(state, model).errorLine, text + "\nNo hemos podido preparar la invitación.")
      << "the home screen's own line comes after it";
  model.setInlineError(std::nullopt);
  // The notice arrived while home was the current screen, so moving away counts as having read it,
  // and the model drops it at the change of screen. Any later visit to home would otherwise repeat
  // old news.
  model.setScreen(ConversationFirstScreen::account());
  EXPECT_EQ(model.learntNotice(), std::nullopt) << "read on home, it goes when the person moves on";
}

TEST(PopoverScreensTest, ADizevusScreenShowsTheLearntNoticeApartFromItsOwnLine) {
  ConversationFirstPopoverModel model;
  const Dizevu otro = withDetails("Otro", {popoverAI("1", "codex", true)});
  // The notice arrives on the account screen, which does not show it, so the move to the dizevu's
  // screen has to keep it. In the test above, the same kind of move away from home drops it.
  model.setScreen(ConversationFirstScreen::account());
  model.addLearntNotice("Han quitado a Codex de «Equipo» desde otro dispositivo.");
  model.setScreen(ConversationFirstScreen::dizevu("Otro"));
  model.fail("No hemos podido preparar la invitación.");
  // Unlike home, this screen has two separate fields: notice for what was learnt elsewhere and
  // errorLine for the outcome of its own actions.
  const auto shown = dizevuScreen("Otro", &otro, model);
  EXPECT_EQ(shown.notice, "Han quitado a Codex de «Equipo» desde otro dispositivo.");
  EXPECT_EQ(shown.errorLine, "No hemos podido preparar la invitación.");
  model.setScreen(ConversationFirstScreen::home());
  // Home would join whatever was left of the two texts, so an absent line shows that the move took
  // away both the notice and the failure.
  EXPECT_EQ(homeScreen(stateWith({otro}), model).errorLine, std::nullopt) << "read on the dizevu's screen";
}

TEST(PopoverScreensTest, WhichControlsEachDizevuRowShows) {
  // The three rows cover the combinations that matter: live, down but reconnectable, and down on
  // another device. The third is neither removable nor reconnectable, so it shows no control at
  // all.
  const Dizevu two = withDetails("Equipo", {popoverAI("1", "Codex", true, true, true), popoverAI("2", "Claude", false, true, true),
                                            popoverAI("3", "Otra", false, false, false)});
  ConversationFirstPopoverModel model;
  const auto shown = dizevuScreen("Equipo", &two, model);
  ASSERT_EQ(shown.rows.size(), 3u);
  // live: no "Reconectar"; menu when removable and 2+ assistants
  EXPECT_FALSE(shown.rows[0].showsReconnect);
  EXPECT_TRUE(shown.rows[0].showsMenu);
  EXPECT_EQ(shown.rows[0].status, "Disponible ahora");
  EXPECT_EQ(shown.rows[0].menuLabel, "Opciones de Codex");
  EXPECT_TRUE(shown.rows[1].showsReconnect);
  EXPECT_TRUE(shown.rows[1].showsMenu);
  EXPECT_EQ(shown.rows[1].status, "Necesita atención");
  EXPECT_FALSE(shown.rows[2].showsReconnect);
  EXPECT_FALSE(shown.rows[2].showsMenu);
  EXPECT_TRUE(shown.rows[0].showsStatus);
  EXPECT_TRUE(shown.rows[1].showsStatus);
  EXPECT_FALSE(shown.rows[2].showsStatus) << "another device's AI: neither available nor needing attention";
  EXPECT_EQ(shown.subtitle, "Buzón privado · 3 IAs");
  EXPECT_TRUE(shown.showsMenu);
  EXPECT_EQ(shown.menuLabel, "Opciones de Equipo");

  // A single assistant never offers removal; the subtitle keeps the plural.
  const Dizevu one = withDetails("Uno", {popoverAI("1", "Codex", false, true, true)});
  const auto single = dizevuScreen("Uno", &one, model);
  // This AI is removable, so what withholds the menu is that it is the last one. With a second AI
  // beside it, as in the rows above, the menu would be there.
  EXPECT_FALSE(single.rows[0].showsMenu);
  EXPECT_EQ(single.subtitle, "Buzón privado · 1 IAs");

  // A participant made up from a bare name is reconnectable and never removable.
  const Dizevu named(std::nullopt, "Nombres", 2, false, false, {"Codex", "Claude"}, {}, {});
  // There are two participants, so the count does not explain the absent menu: they are not
  // removable. They show a reconnect button because they take the dizevu's live flag, which is
  // false. The loop binds to a data member of the temporary screen, which keeps that screen alive
  // until the loop ends; an accessor returning a reference would not.
  for (const auto& row : dizevuScreen("Nombres", &named, model).rows) {
    EXPECT_TRUE(row.showsReconnect);
    EXPECT_FALSE(row.showsMenu);
  }
}

TEST(PopoverScreensTest, DizevuScreenMainActionAndMenu) {
  ConversationFirstPopoverModel model;
  const Dizevu muted = withDetails("Equipo", {popoverAI("1", "Codex", true)}, true);
  auto shown = dizevuScreen("Equipo", &muted, model);
  EXPECT_EQ(shown.muteItemTitle, "Activar avisos");
  EXPECT_EQ(shown.muteItemSymbol, "bell");
  // muteTarget is the value that pressing the item asks for, the opposite of the present one:
  // false for a muted dizevu, true for the one at the end of this test. The title and the symbol
  // describe that target too, not the current state.
  EXPECT_FALSE(shown.muteTarget);
  EXPECT_FALSE(shown.showsReview);
  EXPECT_EQ(shown.addTitle, "Añadir IA");
  EXPECT_TRUE(shown.addEnabled);

  // An approval pending for another dizevu must not offer a review here. The name in the model has
  // to match the one of the screen.
  model.setPendingApprovalDizevu("Otro");
  EXPECT_FALSE(dizevuScreen("Equipo", &muted, model).showsReview);
  model.setPendingApprovalDizevu("Equipo");
  EXPECT_TRUE(dizevuScreen("Equipo", &muted, model).showsReview);

  // The approval is cleared before the busy state is set, so that what follows shows the effect of
  // preparing alone.
  model.setPendingApprovalDizevu(std::nullopt);
  model.setIsPreparing(true);
  shown = dizevuScreen("Equipo", &muted, model);
  EXPECT_EQ(shown.addTitle, "Preparando…");
  EXPECT_FALSE(shown.addEnabled);
  EXPECT_TRUE(shown.showsProgress);

  // A name that no longer matches a dizevu.
  const auto gone = dizevuScreen("Perdido", nullptr, model);
  // A null dizevu is allowed. The screen is then built from the name alone, with a count of 0, no
  // rows and no menu, so a dizevu that disappears while its screen is open does not break it.
  EXPECT_EQ(gone.subtitle, "Buzón privado · 0 IAs");
  EXPECT_FALSE(gone.showsMenu);
  EXPECT_TRUE(gone.rows.empty());

  const Dizevu loud = withDetails("Alto", {popoverAI("1", "Codex", true)});
  shown = dizevuScreen("Alto", &loud, model);
  EXPECT_EQ(shown.muteItemTitle, "Silenciar dizevu");
  EXPECT_EQ(shown.muteItemSymbol, "bell.slash");
  EXPECT_TRUE(shown.muteTarget);
}

TEST(PopoverScreensTest, DizevuScreenActions) {
  ConversationFirstPopoverModel model;
  std::vector<std::string> calls;
  PopoverCallbacks callbacks;
  callbacks.onPreparePrompt = [&](const std::string& name) { calls.push_back("prepare " + name); };
  // Muting and removing identify the dizevu by its id, while preparing a prompt goes by its name.
  // A shell that mixed the two up would look for "id-Equipo" among the names.
  callbacks.onMuteDizevu = [&](const std::string& id, bool muted) {
    calls.push_back("mute " + id + (muted ? " on" : " off"));
  };
  callbacks.onRemoveMember = [&](const std::string& id, const std::string& ai, const std::string& name) {
    calls.push_back("remove " + id + " " + ai + " " + name);
  };
  Actions actions(model, callbacks);
  const Dizevu dizevu = withDetails("Equipo", {popoverAI("a1", "Codex", true), popoverAI("a2", "Claude", false)}, true);

  // An old line is placed here to see that addAI clears it: otherwise an earlier failure would
  // stay on screen next to "Preparando…".
  model.setInlineError("viejo");
  actions.addAI("Equipo");
  actions.addAI("Equipo");  // the busy button cannot reach the callback twice
  EXPECT_TRUE(model.isPreparing());
  EXPECT_EQ(model.inlineError(), std::nullopt);
  // The dizevu was built as muted, so toggling asks for false, recorded as "off". The callback
  // gets the wanted value and has no need to look up the current one.
  actions.toggleMute(dizevu);
  actions.removeMember(dizevu, dizevu.participantDetails[1]);
  EXPECT_EQ(calls, (std::vector<std::string>{"prepare Equipo", "mute id-Equipo off", "remove id-Equipo a2 Claude"}));

  // reconnect only opens the attention screen; the prompt is asked for from there, through
  // createReconnectionPrompt.
  actions.reconnect("Equipo");
  EXPECT_EQ(model.screen(), ConversationFirstScreen::attention("Equipo"));
  // As with addAI, the stale line must go when the press leads to another screen, where it would
  // be taken for a message about the approval.
  model.setInlineError("viejo");
  actions.reviewPendingApproval("Equipo");
  EXPECT_EQ(model.inlineError(), std::nullopt);
  EXPECT_EQ(model.screen(), ConversationFirstScreen::approval("Equipo"));
}

// The attention screen names what the person must do first when an AI that cannot receive says it
// (its tool is logged out): each such line once, in row order; a live AI's, or no line, says nothing.
TEST(PopoverScreensTest, TheAttentionScreenNamesTheLoginOfAnAIWhoseToolIsLoggedOut) {
  ConversationFirstPopoverModel model;
  const std::string codexLogin = "Codex no ha iniciado sesión en este equipo. Ejecuta `codex login` en una terminal.";
  const std::string claudeLogin =
      "Claude no ha iniciado sesión en este equipo. Ejecuta `claude auth login` en una terminal.";
  struct Case {
    std::vector<Participant> rows;
    std::optional<std::string> reason;
  };
  // A line is shown only for an AI that is down and has one. In the last case the rows carry the
  // Claude line, then the Codex line twice: the result is two lines, Claude first, because repeats
  // are dropped and the first appearance sets the order.
  const std::vector<Case> cases = {
      {{popoverAI("a", "Codex", false).withAttention(codexLogin)}, codexLogin},
      {{popoverAI("a", "Codex", false), popoverAI("b", "IA externa 2", false)}, std::nullopt},
      {{popoverAI("a", "Codex", true).withAttention(codexLogin)}, std::nullopt},
      {{popoverAI("a", "Claude", false).withAttention(claudeLogin), popoverAI("b", "Codex", false).withAttention(codexLogin),
        popoverAI("c", "Codex", false).withAttention(codexLogin)},
       claudeLogin + "\n" + codexLogin},
  };
  for (const Case& row : cases) {
    const Dizevu dizevu = withDetails("Equipo", row.rows);
    EXPECT_EQ(attentionScreen("Equipo", model, &dizevu).reason, row.reason);
  }
  // Without a dizevu there are no rows to read, so there is no reason either, and the call must
  // not fail for it.
  EXPECT_EQ(attentionScreen("Equipo", model).reason, std::nullopt);
  // The line is part of what the row is: a refresh that finds it changes the state.
  EXPECT_FALSE(popoverAI("a", "Codex", false) == popoverAI("a", "Codex", false).withAttention(codexLogin));
}

TEST(PopoverScreensTest, AttentionAndApprovalScreens) {
  ConversationFirstPopoverModel model;
  std::vector<std::string> published;
  std::vector<std::string> reconnected;
  PopoverCallbacks callbacks;
  callbacks.onPublishApproval = [&](const std::string& name) { published.push_back(name); };
  callbacks.onReconnect = [&](const std::string& name) { reconnected.push_back(name); };
  Actions actions(model, callbacks);

  // The spaces around the name are deliberate. The back title, the callback and the approval text
  // below use the name exactly as given: trimming is for what is typed in the create form, not for
  // the name of an existing dizevu.
  const auto attention = attentionScreen(" Equipo ", model);
  EXPECT_EQ(attention.backTitle, " Equipo ");
  EXPECT_EQ(attention.buttonTitle, "Crear prompt de reconexión");
  EXPECT_EQ(attention.errorLine, std::nullopt);
  actions.createReconnectionPrompt(" Equipo ");
  EXPECT_EQ(reconnected, std::vector<std::string>{" Equipo "});
  model.fail("No hemos podido preparar la invitación. Comprueba la conexión e inténtalo de nuevo.");
  EXPECT_EQ(attentionScreen(" Equipo ", model).errorLine,
            "No hemos podido preparar la invitación. Comprueba la conexión e inténtalo de nuevo.");

  model.setPendingApprovalDizevu("Equipo");
  auto approval = approvalScreen(" Equipo ", model);
  EXPECT_EQ(approval.text, "Se añadirá a « Equipo » y podrá comunicarse con las otras IAs del dizevu.");
  EXPECT_EQ(approval.aiTile, "IA");
  EXPECT_EQ(approval.backTitle, "Solicitud");
  EXPECT_TRUE(approval.acceptEnabled);

  actions.acceptApproval("Equipo");
  actions.acceptApproval("Equipo");  // in flight: disabled, not published twice
  EXPECT_EQ(published, std::vector<std::string>{"Equipo"});
  // The line left by the failed reconnection prompt must be gone by now. If it stayed while this
  // approval is in flight, it would read as the outcome of the press just made.
  approval = approvalScreen("Equipo", model);
  EXPECT_FALSE(approval.acceptEnabled);
  EXPECT_EQ(approval.errorLine, std::nullopt);

  // The same fail that ends a preparation also ends a publication: it sets the line and enables
  // the accept button again, so the person can retry.
  model.fail("No hemos podido aprobar esta IA. Inténtalo de nuevo.");
  approval = approvalScreen("Equipo", model);
  EXPECT_TRUE(approval.acceptEnabled);
  EXPECT_EQ(approval.errorLine, "No hemos podido aprobar esta IA. Inténtalo de nuevo.");

  actions.notNow();
  EXPECT_EQ(model.screen(), ConversationFirstScreen::home());
  EXPECT_EQ(model.pendingApprovalDizevu(), "Equipo");  // "Ahora no" leaves the pending approval
}

// "Crear prompt de reconexión" is busy as "Añadir IA" is: pressed again while the prompt is
// prepared, it prepares no second one; a failure gives it back.
TEST(PopoverScreensTest, TheReconnectionPromptIsPreparedOnceHoweverOftenItIsPressed) {
  ConversationFirstPopoverModel model;
  std::vector<std::string> reconnected;
  PopoverCallbacks callbacks;
  callbacks.onReconnect = [&](const std::string& name) { reconnected.push_back(name); };
  Actions actions(model, callbacks);
  const Dizevu dizevu = withDetails("Equipo", {popoverAI("a", "Codex", false)});
  model.setScreen(ConversationFirstScreen::attention("Equipo"));

  // The first press marks the model as busy and the next two are dropped by Actions itself, so the
  // guard holds even when a press gets through before the button is redrawn as disabled.
  for (int press = 0; press < 3; ++press) actions.createReconnectionPrompt("Equipo");
  EXPECT_EQ(reconnected, std::vector<std::string>{"Equipo"});
  auto shown = attentionScreen("Equipo", model, &dizevu);
  EXPECT_EQ(shown.buttonTitle, "Preparando…");
  EXPECT_FALSE(shown.buttonEnabled);
  EXPECT_TRUE(shown.showsProgress);

  model.fail("No hemos podido preparar la invitación. Comprueba la conexión e inténtalo de nuevo.");
  shown = attentionScreen("Equipo", model, &dizevu);
  EXPECT_EQ(shown.buttonTitle, "Crear prompt de reconexión");
  EXPECT_TRUE(shown.buttonEnabled);
  EXPECT_FALSE(shown.showsProgress);
  // The failure cleared the busy state, so this press goes through. The total of 2 is one call
  // from the three presses above and one from here.
  actions.createReconnectionPrompt("Equipo");
  EXPECT_EQ(reconnected.size(), 2u);
}

// What the attention screen says rests on the rows: once every AI this device can see is live it
// says so and offers no reconnection; where the tool must be logged in, the prompt is no main action.
TEST(PopoverScreensTest, TheAttentionScreenFollowsWhetherAnAIStillCannotReceive) {
  ConversationFirstPopoverModel model;
  const std::string codexLogin = "Codex no ha iniciado sesión en este equipo. Ejecuta `codex login` en una terminal.";
  struct Case {
    const char* name;
    std::vector<Participant> rows;
    bool needsAttention;
    bool mainAction;
  };
  // needsAttention asks whether an AI of this device is down. The prompt is the main action only
  // if, besides that, no AI that is down has a login line: in the last case one of the two is
  // logged out, and that is enough to demote the button although a prompt would bring the other
  // back.
  const Case cases[] = {
      {"own AI down", {popoverAI("a", "Codex", false)}, true, true},
      {"own AI back", {popoverAI("a", "Codex", true)}, false, false},
      {"own AI back, another device's AI unknown",
       {popoverAI("a", "Codex", true), popoverAI("b", "IA externa 2", false, false, false)}, false, false},
      {"own AI logged out", {popoverAI("a", "Codex", false).withAttention(codexLogin)}, true, false},
      {"one logged out, one that a prompt brings back",
       {popoverAI("a", "Codex", false).withAttention(codexLogin), popoverAI("b", "Claude", false)}, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Dizevu dizevu = withDetails("Equipo", c.rows);
    const auto shown = attentionScreen("Equipo", model, &dizevu);
    EXPECT_EQ(shown.needsAttention, c.needsAttention);
    EXPECT_EQ(shown.buttonIsMainAction, c.mainAction);
    if (c.needsAttention) {
      EXPECT_EQ(shown.noticeTitle, "No puede recibir ahora");
    } else {
      EXPECT_EQ(shown.title, "Todo conectado");
      // Only the difference is checked, so the notice used when all is well can be reworded
      // without touching this test.
      EXPECT_NE(shown.noticeTitle, "No puede recibir ahora");
      EXPECT_EQ(shown.laterTitle, "Volver");
    }
  }
  // A dizevu that is gone says nothing new: the screen stays as it was asked for.
  EXPECT_TRUE(attentionScreen("Equipo", model).needsAttention);
}

// The joining AI waits for this person's approval while the person waits on the invitation screen:
// the request is shown there, for that dizevu only.
TEST(PopoverScreensTest, TheInvitationScreenShowsThatAnAIWaitsForApproval) {
  ConversationFirstPopoverModel model;
  // The prompt is shown and copied first, so the waiting line starts from its later wording, the
  // one that the approval request has to displace.
  model.showInvitation("Equipo", "PROMPT");
  model.copy("PROMPT");
  model.setPendingApprovalDizevu("Otro");
  // The state is empty in both calls. Whether the request shows depends on the name of the screen
  // matching the pending one, not on the dizevu being listed already.
  auto shown = invitationScreen(model.screen(), model, stateWith({}));
  EXPECT_FALSE(shown.showsApproval);
  EXPECT_EQ(shown.waitingLine, "Prompt copiado. Esperando conexión…");
  model.setPendingApprovalDizevu("Equipo");
  shown = invitationScreen(model.screen(), model, stateWith({}));
  EXPECT_TRUE(shown.showsApproval);
  EXPECT_EQ(shown.waitingLine, "Una IA quiere unirse a «Equipo» y espera tu aprobación.");
  EXPECT_EQ(shown.approvalTitle, "Revisar solicitud");

  // No callbacks are set, and none are needed: reviewing a request changes the screen and asks the
  // shell for nothing.
  Actions actions(model, {});
  actions.reviewPendingApproval("Equipo");
  EXPECT_EQ(model.screen(), ConversationFirstScreen::approval("Equipo"));
}

// A removal shows on its AI's row; "Añadir IA" stays what it is. Its failure line is about that AI
// and goes once the dizevu no longer shows it.
TEST(PopoverScreensTest, ARemovalShowsOnItsRowAndItsFailureOnlyWhileTheAIIsThere) {
  ConversationFirstPopoverModel model;
  const Dizevu both = withDetails("Equipo", {popoverAI("a1", "Codex", true), popoverAI("a2", "Claude", false)});
  model.setScreen(ConversationFirstScreen::dizevu("Equipo"));
  // A removal is identified by the dizevu's id together with the AI's. It is kept apart from the
  // preparing flag, which is why the add button and the progress mark do not react to it.
  model.beginRemoval(AIRemoval{both.id, "a2"});
  auto shown = dizevuScreen("Equipo", &both, model);
  EXPECT_EQ(shown.addTitle, "Añadir IA");
  EXPECT_TRUE(shown.addEnabled);
  EXPECT_FALSE(shown.showsProgress);
  ASSERT_EQ(shown.rows.size(), 2u);
  EXPECT_FALSE(shown.rows[0].removing);
  EXPECT_TRUE(shown.rows[1].removing);
  EXPECT_EQ(shown.rows[1].status, "Eliminando del dizevu…");
  // This AI is down and reconnectable, so it would normally offer to reconnect. That is withheld
  // while it is being removed, but the menu stays in its place.
  EXPECT_FALSE(shown.rows[1].showsReconnect);
  EXPECT_TRUE(shown.rows[1].showsMenu);

  // The failure ends the removal under way and leaves its text attached to this one AI. The row
  // moves from "Eliminando del dizevu…" to the failed status, with the warning dot.
  model.failRemoval(AIRemoval{both.id, "a2"}, "Equipo", "No hemos podido eliminar esta IA.");
  shown = dizevuScreen("Equipo", &both, model);
  EXPECT_FALSE(shown.rows[1].removing);
  EXPECT_TRUE(shown.rows[1].removalFailed);
  EXPECT_TRUE(shown.rows[1].showsStatus);
  EXPECT_EQ(shown.rows[1].status, "No se ha podido eliminar");
  EXPECT_EQ(shown.rows[1].dot, DizevuLook::Colour::warningDot);
  EXPECT_FALSE(shown.rows[0].removalFailed);
  // Why it failed stands in its row, not in the screen's line.
  EXPECT_EQ(shown.rows[1].removalFailure, "No hemos podido eliminar esta IA.");
  EXPECT_EQ(shown.rows[0].removalFailure, std::nullopt);
  EXPECT_EQ(shown.errorLine, std::nullopt);
  // Another dizevu's screen shows none of it.
  const Dizevu otro = withDetails("Otro", {popoverAI("a2", "Claude", false)});
  // The AI here has the same id, "a2", as the one whose removal failed. Only the dizevu's id tells
  // them apart, so matching on the AI alone would show the failure in the wrong place.
  EXPECT_EQ(dizevuScreen("Otro", &otro, model).errorLine, std::nullopt);
  EXPECT_FALSE(dizevuScreen("Otro", &otro, model).rows[0].removalFailed);

  // The removal went through after all: the refresh no longer shows the AI.
  const Dizevu after = withDetails("Equipo", {popoverAI("a1", "Codex", true)});
  // The failure is filtered out when the screen is built, not erased from the model: the last
  // check of this test asks again with both AIs and finds it still there.
  EXPECT_EQ(dizevuScreen("Equipo", &after, model).errorLine, std::nullopt);
  // Another failure line is shown whatever the rows, before the removal's.
  model.fail("No hemos podido preparar la invitación.");
  EXPECT_EQ(dizevuScreen("Equipo", &after, model).errorLine, "No hemos podido preparar la invitación.");
  EXPECT_EQ(dizevuScreen("Equipo", &both, model).errorLine, "No hemos podido preparar la invitación.");
  // fail set the screen's line without overwriting the removal's text, so the two messages are
  // held separately and can be shown at the same time.
  EXPECT_EQ(dizevuScreen("Equipo", &both, model).rows[1].removalFailure, "No hemos podido eliminar esta IA.");
}

// The header's dot and word agree with what matters most on screen: once the application must be
// started again (the banner asks for it, whatever the AIs' connections), the warning dot and
// "Reinicio necesario" instead of the green "Todo conectado"; while a sign-out is under way (its
// nodes stopped, perhaps waiting on another process), "Cerrando sesión…"; the set-up form shows no
// connection, but the restart still.
TEST(PopoverScreensTest, TheHeaderAsksForTheRestartTheBannerAsksFor) {
  ConversationFirstPopoverModel model;
  const ShellState connected = stateWith({withDetails("a", {popoverAI("1", "Codex", true)})});
  const ShellState notConnected = stateWith({withDetails("a", {popoverAI("1", "Codex", false)})});
  struct Case {
    const char* name;
    const ShellState* state;
    bool restart;
    bool setup;
    bool signingOut;
    bool shows;
    const char* summary;
    DizevuLook::Colour dot;
  };
  // The order of precedence is sign-out, then restart, then connection. The set-up form suppresses
  // the connection summary but not the restart. Rows that show nothing carry an empty summary and
  // a green dot only to fill the fields; they are not compared.
  const Case cases[] = {
      {"connected", &connected, false, false, false, true, "Todo conectado", DizevuLook::Colour::good},
      {"connected, restart needed", &connected, true, false, false, true, "Reinicio necesario",
       DizevuLook::Colour::warningDot},
      {"not connected", &notConnected, false, false, false, false, "", DizevuLook::Colour::good},
      {"not connected, restart needed", &notConnected, true, false, false, true, "Reinicio necesario",
       DizevuLook::Colour::warningDot},
      {"set-up form, restart needed", &connected, true, true, false, true, "Reinicio necesario",
       DizevuLook::Colour::warningDot},
      {"set-up form", &connected, false, true, false, false, "", DizevuLook::Colour::good},
      {"connected, signing out", &connected, false, false, true, true, "Cerrando sesión…",
       DizevuLook::Colour::warningDot},
      {"not connected, signing out", &notConnected, false, false, true, true, "Cerrando sesión…",
       DizevuLook::Colour::warningDot},
      {"signing out, restart needed", &connected, true, false, true, true, "Cerrando sesión…",
       DizevuLook::Colour::warningDot},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One model serves all the rows, so both flags are written each time. A sign-out or a restart
    // left over from the previous row would outrank what this row wants to show.
    model.setRestartNeeded(c.restart);
    model.setSigningOut(c.signingOut);
    const Header shown = header(*c.state, model, c.setup);
    EXPECT_EQ(shown.showsConnectionSummary, c.shows);
    if (!c.shows) continue;
    EXPECT_EQ(shown.connectionSummary, c.summary);
    EXPECT_EQ(shown.summaryDot, c.dot);
    // The banner depends on the restart flag alone. In the last row the header reads "Cerrando
    // sesión…", and the banner still asks for the restart.
    EXPECT_EQ(restartNotice(model).has_value(), c.restart) << "the banner says the same";
  }
}

// Two removals of one dizevu: the first one's row says that it goes to the relay, the second's that
// it waits; each row's menu waits, and the other rows are as they were. Once the first ends the
// second goes.
TEST(PopoverScreensTest, ASecondRemovalOfTheDizevuSaysThatItWaits) {
  ConversationFirstPopoverModel model;
  // b and c belong to another device, so their rows normally show no status. Whatever status they
  // show below is therefore due to the removal.
  const Dizevu three =
      withDetails("Equipo", {popoverAI("a", "Codex", true), popoverAI("b", "IA externa 2", false, true, false),
                             popoverAI("c", "IA externa 3", false, true, false)});
  model.setScreen(ConversationFirstScreen::dizevu("Equipo"));
  // The order of these two calls is what decides the texts: b began first and is the one on its
  // way, and c waits behind it. The button for adding an AI is held up by neither.
  model.beginRemoval(AIRemoval{three.id, "b"});
  model.beginRemoval(AIRemoval{three.id, "c"});
  auto shown = dizevuScreen("Equipo", &three, model);
  ASSERT_EQ(shown.rows.size(), 3u);
  EXPECT_FALSE(shown.rows[0].removing);
  EXPECT_EQ(shown.rows[0].status, "Disponible ahora");
  EXPECT_TRUE(shown.rows[1].removing);
  EXPECT_TRUE(shown.rows[1].showsStatus) << "another device's AI shows the removal's status";
  EXPECT_EQ(shown.rows[1].status, "Eliminando del dizevu…");
  EXPECT_TRUE(shown.rows[2].removing);
  EXPECT_EQ(shown.rows[2].status, "En espera…");
  EXPECT_TRUE(shown.addEnabled);

  // Nothing starts c again: its place in the queue is enough, and with b gone it becomes the
  // first. The dizevu passed in is the same, so the new text comes from the model alone.
  model.endRemoval(AIRemoval{three.id, "b"});
  shown = dizevuScreen("Equipo", &three, model);
  EXPECT_EQ(shown.rows[2].status, "Eliminando del dizevu…");
}

TEST(PopoverScreensTest, AccountScreen) {
  ConversationFirstPopoverModel model;
  const ShellState state = stateWith({});
  auto shown = accountScreen(state, model);
  EXPECT_EQ(shown.title, "Tu cuenta");
  // With no e-mail in the model, the line falls back to the same words as the title and is not
  // left blank.
  EXPECT_EQ(shown.emailLine, "Tu cuenta");
  EXPECT_EQ(shown.deviceName, "Portátil de Ana");
  EXPECT_EQ(shown.deviceSubtitle, "Autorizado · Ahora");
  EXPECT_EQ(shown.preferenceError, std::nullopt);
  // The preferences are read by position below, so the test must stop if there are not three.
  // Their order is part of what is checked.
  ASSERT_EQ(shown.preferences.size(), 3u);
  EXPECT_EQ(shown.preferences[0].title, "Notificaciones");
  EXPECT_EQ(shown.preferences[1].title, "Sonidos");
  EXPECT_EQ(shown.preferences[2].title, "Abrir al iniciar sesión");
  EXPECT_EQ(shown.preferences[2].subtitle, "Corvane estará listo al encender el equipo");
  EXPECT_EQ(shown.supportSubtitle, "Copia un informe seguro para pedir ayuda");
  EXPECT_EQ(shown.supportSymbol, "doc.on.doc");
  EXPECT_FALSE(shown.supportSymbolGood);

  model.setAccountEmail("ana@example.com");
  model.setDiagnosticsCopied(true);
  model.setPreferenceError("No se ha podido cambiar el inicio de sesión.");
  shown = accountScreen(state, model);
  EXPECT_EQ(shown.emailLine, "ana@example.com");
  EXPECT_EQ(shown.supportSubtitle, "Copiado. Pégalo donde te lo pidan");
  EXPECT_EQ(shown.supportSymbol, "checkmark");
  EXPECT_TRUE(shown.supportSymbolGood);
  EXPECT_EQ(shown.preferenceError, "No se ha podido cambiar el inicio de sesión.");

  // A switch writes the model first, then calls back with the same value.
  std::vector<std::string> calls;
  PopoverCallbacks callbacks;
  // The model is read at the moment of the call, so "model on" in the record proves that the
  // switch was written before the callback ran. The callback then sets it back, as a shell that
  // cannot change the login item would, and that refusal has to be the last word: writing the
  // value again afterwards would undo it.
  callbacks.onLaunchAtLoginChanged = [&](bool on) {
    calls.push_back(std::string("login ") + (on ? "on" : "off") + " model " +
                    (model.launchAtLoginEnabled() ? "on" : "off"));
    model.setLaunchAtLoginEnabled(false);  // the shell refuses it
  };
  callbacks.onSoundsChanged = [&](bool on) { calls.push_back(std::string("sounds ") + (on ? "on" : "off")); };
  // Starting from off means that the "on" seen inside the callback can come only from the action.
  model.setLaunchAtLoginEnabled(false);
  Actions actions(model, callbacks);
  actions.setPreference(PreferenceRow::Preference::launchAtLogin, true);
  actions.setPreference(PreferenceRow::Preference::sounds, false);
  EXPECT_EQ(calls, (std::vector<std::string>{"login on model on", "sounds off"}));
  // The refusal made inside the callback survives, so the switch is drawn as off although the
  // person turned it on. The sounds switch, which nobody refused, keeps the new value.
  EXPECT_FALSE(accountScreen(state, model).preferences[2].value);
  EXPECT_FALSE(model.soundsEnabled());

  // Going back clears a line that another screen left in the model, so the account screen does not
  // carry it to home.
  model.setInlineError("de otra pantalla");
  actions.back(ConversationFirstScreen::home());
  EXPECT_EQ(model.inlineError(), std::nullopt);
}

// "Cerrar sesión" says that the sign-out is under way until it ends, and a second press (one that
// reaches the disabled button anyway) asks for nothing more; "Cerrar app" stays.
TEST(PopoverScreensTest, TheAccountScreenShowsASignOutUnderWay) {
  ConversationFirstPopoverModel model;
  const ShellState state = stateWith({});
  int signOuts = 0;
  PopoverCallbacks callbacks;
  // The callback counts the request and marks the sign-out as under way, which is the shell's
  // part. The mark is what the screen reads for its title and for disabling the button.
  callbacks.onSignOut = [&] {
    ++signOuts;
    model.setSigningOut(true);
  };
  Actions actions(model, callbacks);
  auto shown = accountScreen(state, model);
  EXPECT_EQ(shown.signOutTitle, "Cerrar sesión");
  EXPECT_TRUE(shown.canSignOut);

  actions.signOut();
  shown = accountScreen(state, model);
  EXPECT_EQ(shown.signOutTitle, "Cerrando sesión…");
  EXPECT_FALSE(shown.canSignOut);
  EXPECT_EQ(shown.quitTitle, "Cerrar app");
  // This calls Actions directly, as a press on a button not yet redrawn would. The count stays at
  // 1, so the repeat is dropped before the callback and not merely hidden by the disabled button.
  actions.signOut();
  EXPECT_EQ(signOuts, 1);

  // Clearing the mark is enough to offer the sign-out again, so a sign-out that ends without
  // leaving the account does not lock the button.
  model.setSigningOut(false);
  EXPECT_TRUE(accountScreen(state, model).canSignOut);
}

}  // namespace
