// The popover at the largest text size (30 points on the desktop) on an 800×600 screen: every title,
// label and status reads whole. A line that can grow wraps before it ends in "…"; the header, which
// never scrolls, gives its summary a line of its own; nothing is left cut at the scrolling area's
// top edge.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <set>

#include "TestSupport/OffscreenApplication.hpp"
#include "ViewTestSupport.hpp"
#include "ZozoridOziza/RavededSetupModel.hpp"
#include "ZozoridOziza/Views/ConversationFirstPopoverView.hpp"
#include "ZozoridOziza/Views/PopoverPlaceKeeping.hpp"
#include "ZozoridOziza/Views/PopoverWidgets.hpp"
#include "ZozoridOziza/Views/WindowLook.hpp"

namespace {

using namespace ZozoridOziza;
using CorvaneTesting::settle;
using Dizevu = ShellState::DizevuSummary;
using Participant = Dizevu::ParticipantSummary;
using Screen = ConversationFirstScreen;

// One dizevu with a long name whose AIs are all live: the header says "Todo conectado".
ShellState allConnected() {
  std::vector<Dizevu> dizevus;
  dizevus.emplace_back("id1", "Equipo Rodezor", 2, true, false, std::vector<std::string>{},
                       std::vector<Participant>{Participant("a", "Claude Code", true, std::nullopt, true, true),
                                                Participant("b", "Codex", true, std::nullopt, true, true)},
                       std::vector<Dizevu::PersonSummary>{});
  return ShellState(true, ShellState::Phase::connected, std::move(dizevus), "Corvane Zedi", "Portátil de Ana");
}

// "Equipo Rodezor" with the first `count` of: this device's live Claude Code, its Codex that needs
// attention ("Reconectar"), and three AIs of other devices with long names, all removable here.
ShellState equipoRodezorWith(std::size_t count) {
  std::vector<Participant> rows{Participant("a", "Claude Code", true, std::nullopt, true, true),
                                Participant("b", "Codex", false, std::nullopt, true, true),
                                Participant("c", "IA externa de Bruno", false, std::nullopt, true, false),
                                Participant("d", "IA externa de Carla", false, std::nullopt, true, false),
                                Participant("e", "IA externa de Diego", false, std::nullopt, true, false)};
  rows.resize(std::min(count, rows.size()), rows.front());
  const auto assistants = static_cast<std::int64_t>(rows.size());
  std::vector<Dizevu> dizevus;
  dizevus.emplace_back("id1", "Equipo Rodezor", assistants, false, false, std::vector<std::string>{},
                       std::move(rows), std::vector<Dizevu::PersonSummary>{});
  return ShellState(true, ShellState::Phase::connected, std::move(dizevus), "Corvane Zedi", "Portátil de Ana");
}

ShellState noDizevu() { return ShellState(true, ShellState::Phase::empty, {}, "Corvane Zedi", "Portátil de Ana"); }


// Where a text drawn by the popover does not read whole: ends in "…", or its lines lose words.
std::vector<std::string> cutTexts(const QWidget& root) {
  std::vector<std::string> cut;
  // (dynamic_cast: the label classes carry no meta-object of their own for qobject_cast.)
  for (auto* any : root.findChildren<QLabel*>()) {
    auto* label = dynamic_cast<Views::LineLimitedLabel*>(any);
    if (label == nullptr || !label->isVisibleTo(&root) || label->text().isEmpty()) continue;
    const QString drawn = label->visibleLines().join(' ');
    // (A text of its own may end in "…": "Eliminando del dizevu…".)
    const bool elided = drawn.contains(QChar(0x2026)) && !label->text().contains(QChar(0x2026));
    if (elided || drawn.simplified() != label->text().simplified()) {
      cut.push_back(label->text().toStdString() + " → " + drawn.toStdString());
    }
  }
  return cut;
}

// The texts that the scrolling area's top edge cuts through.
std::vector<std::string> textsCutAtTheTop(const QScrollArea& area) {
  std::vector<std::string> cut;
  const QWidget* content = area.widget();
  const int value = area.verticalScrollBar()->value();
  for (auto* label : content->findChildren<QLabel*>()) {
    if (!label->isVisibleTo(content) || label->text().isEmpty()) continue;
    const int top = label->mapTo(content, QPoint(0, 0)).y();
    if (value > top && value < top + label->height()) cut.push_back(label->text().toStdString());
  }
  return cut;
}

class PopoverLargestTextTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { CorvaneTesting::offscreenApplication(); }

  void SetUp() override {
    flow = std::make_shared<ConversationFirstPopoverModel>(std::make_shared<MemoryPasteboard>());
    flow->setAccountEmail("ana.maria@example.com");
    flow->setViewport(ConversationFirstPopoverViewport::fitted({0, 0, 800, 576}, {700, 576, 24, 24}, 3.0));
  }

  std::unique_ptr<Views::ConversationFirstPopoverView> show(const ShellState& state,
                                                            std::shared_ptr<RavededSetupModel> setup = nullptr) {
    auto view = std::make_unique<Views::ConversationFirstPopoverView>(state, setup, flow, PopoverCallbacks{},
                                                                      DynamicTypeSize::accessibility5);
    view->show();
    settle();
    return view;
  }

  std::shared_ptr<ConversationFirstPopoverModel> flow;
};

// The header's "Todo conectado", the home row's "1 dizevu · Todo conectado", the settings'
// "Solo cuando necesites actuar": whole at 30 points, where they once read "Todo c…", "Todo cone…"
// and "Solo cuando nece…". At the usual size the summary stays beside the name.
TEST_F(PopoverLargestTextTest, HeaderRowsAndSettingsReadWhole) {
  for (const Screen& screen : {Screen::home(), Screen::account(), Screen::dizevu("Equipo Rodezor")}) {
    SetUp();
    flow->setScreen(screen);
    auto view = show(allConnected());
    SCOPED_TRACE(static_cast<int>(screen.kind));
    EXPECT_EQ(cutTexts(*view), std::vector<std::string>{});
    QWidget* summary = view->findChild<QLabel*>("header-summary");
    ASSERT_NE(summary, nullptr);
    QWidget* header = view->findChild<QWidget*>("popover-header");
    ASSERT_NE(header, nullptr);
    QWidget* name = nullptr;
    for (auto* label : header->findChildren<QLabel*>()) {
      if (label->text() == "Corvane") name = label;
    }
    ASSERT_NE(name, nullptr);
    EXPECT_GT(summary->mapTo(header, QPoint(0, 0)).y(), name->mapTo(header, QPoint(0, name->height())).y() - 1)
        << "under the name, on a line of its own";
    // The area below the header starts where the header ends, whatever its height.
    EXPECT_EQ(view->scrollArea()->mapTo(view.get(), QPoint(0, 0)).y(), header->height());
  }

  SetUp();
  flow->setViewport(ConversationFirstPopoverViewport::standard());
  auto view = std::make_unique<Views::ConversationFirstPopoverView>(allConnected(), nullptr, flow, PopoverCallbacks{},
                                                                    DynamicTypeSize::large);
  view->show();
  settle();
  QWidget* header = view->findChild<QWidget*>("popover-header");
  QWidget* summary = view->findChild<QLabel*>("header-summary");
  ASSERT_NE(header, nullptr);
  ASSERT_NE(summary, nullptr);
  EXPECT_EQ(header->height(), 64) << "one line";
  EXPECT_EQ(cutTexts(*view), std::vector<std::string>{});
}

// The dizevu's AI rows at 30 points, one in each state a row can show: every name and status reads
// whole, wrapped where it must ("No se ha podido …" once), each row as tall as its lines, and
// "Reconectar" whole under the texts of the AI that needs it.
TEST_F(PopoverLargestTextTest, TheDizevusAIRowsReadWhole) {
  const ShellState state = equipoRodezorWith(5);
  flow->setScreen(Screen::dizevu("Equipo Rodezor"));
  flow->beginRemoval(AIRemoval{"id1", "c"});
  flow->beginRemoval(AIRemoval{"id1", "d"});
  flow->beginRemoval(AIRemoval{"id1", "e"});
  flow->failRemoval(AIRemoval{"id1", "c"}, "Equipo Rodezor",
                    "No hemos podido eliminar esta IA. Comprueba la conexión y vuelve a intentarlo.");
  auto view = show(state);

  const auto texts = CorvaneTesting::visibleTexts(*view);
  for (const char* status : {"Disponible ahora", "Necesita atención", "No se ha podido eliminar",
                             "Eliminando del dizevu…", "En espera…"}) {
    EXPECT_TRUE(ViewTesting::contains(texts, status)) << status;
  }
  EXPECT_EQ(cutTexts(*view), std::vector<std::string>{});
  auto* participants = view->findChild<QWidget*>("dizevu-participants");
  ASSERT_NE(participants, nullptr);
  for (auto* any : participants->findChildren<QLabel*>()) {
    auto* label = dynamic_cast<Views::LineLimitedLabel*>(any);
    if (label == nullptr || label->text().isEmpty()) continue;
    SCOPED_TRACE(label->text().toStdString());
    EXPECT_GE(label->height(), label->heightForWidth(label->width())) << "its row leaves it room for its lines";
    const QWidget* row = label->parentWidget()->parentWidget();
    while (row != nullptr && row->parentWidget() != participants) row = row->parentWidget();
    ASSERT_NE(row, nullptr);
    EXPECT_TRUE(row->rect().contains(QRect(label->mapTo(row, QPoint(0, 0)), label->size()))) << "inside its row";
  }
  auto* reconnect = view->findChild<QWidget*>("dizevu-reconnect-1");
  ASSERT_NE(reconnect, nullptr);
  const QWidget* reconnectRow = reconnect->parentWidget()->parentWidget();
  EXPECT_TRUE(reconnectRow->rect().contains(QRect(reconnect->mapTo(reconnectRow, QPoint(0, 0)), reconnect->size())));
}

// Tab alone through the dizevu screen at 30 points: on each AI's "⋯", the row it acts on shows whole
// (its name not left under the header), and no text is cut at the area's top edge.
TEST_F(PopoverLargestTextTest, TabOnAnAIsMenuShowsItsWholeRow) {
  const ShellState state = equipoRodezorWith(4);
  flow->setScreen(Screen::dizevu("Equipo Rodezor"));
  flow->beginRemoval(AIRemoval{"id1", "c"});
  flow->failRemoval(AIRemoval{"id1", "c"}, "Equipo Rodezor",
                    "No hemos podido eliminar esta IA. Comprueba la conexión y vuelve a intentarlo.");
  auto view = show(state);
  const QWidget* viewport = view->scrollArea()->viewport();
  std::set<std::string> menusSeen;
  for (int press = 0; press < 20; ++press) {
    QWidget* focus = QApplication::focusWidget();
    QTest::keyClick(focus != nullptr ? focus : view.get(), Qt::Key_Tab);
    settle();
    focus = QApplication::focusWidget();
    ASSERT_NE(focus, nullptr);
    SCOPED_TRACE(focus->objectName().toStdString());
    EXPECT_EQ(textsCutAtTheTop(*view->scrollArea()), std::vector<std::string>{});
    if (!focus->objectName().startsWith("dizevu-participant-menu-")) continue;
    menusSeen.insert(focus->objectName().toStdString());
    for (auto* label : focus->parentWidget()->findChildren<QLabel*>()) {
      if (label->text().isEmpty()) continue;
      EXPECT_TRUE(viewport->rect().contains(QRect(label->mapTo(viewport, QPoint(0, 0)), label->size())))
          << label->text().toStdString() << " in view";
    }
  }
  EXPECT_EQ(menusSeen.size(), 4u) << "Tab reached every AI's menu";
}

// The keyboard alone reaches every text of a screen at 30 points. On the first stop (Shift+Tab) the
// title above it reads whole (the set-up form's "Crea tu cuenta" once stayed out of view); on the
// last stop (Tab) the screen's end comes into view as far as the control stays in view, and Page
// Down brings the rest (home's and the account's closing lines once stayed cut at the bottom edge,
// where only a wheel reached them); Page Up goes back to the start.
TEST_F(PopoverLargestTextTest, TheKeyboardAloneReachesTheStartAndTheEndOfAScreen) {
  const auto inView = [](const QScrollArea& area, const QWidget& widget) {
    const QWidget* viewport = area.viewport();
    return viewport->rect().contains(QRect(widget.mapTo(viewport, QPoint(0, 0)), widget.size()));
  };
  // The text drawn highest or lowest on the screen.
  const auto endText = [](const QScrollArea& area, bool lowest) {
    const QWidget* content = area.widget();
    const QLabel* found = nullptr;
    int place = 0;
    for (auto* label : content->findChildren<QLabel*>()) {
      if (!label->isVisibleTo(content) || label->text().isEmpty()) continue;
      const int top = label->mapTo(content, QPoint(0, 0)).y();
      const int edge = lowest ? top + label->height() : -top;
      if (found == nullptr || edge > place) {
        found = label;
        place = edge;
      }
    }
    return found;
  };
  const auto press = [](QWidget& view, Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
    QWidget* focus = QApplication::focusWidget();
    QTest::keyClick(focus != nullptr ? focus : &view, key, modifiers);
    settle();
  };
  const auto tabTo = [&](Views::ConversationFirstPopoverView& view, bool last) {
    for (int step = 0; step < 40; ++step) {
      const QStringList stops = Views::keyboardStops(*view.scrollArea()->widget());
      QWidget* focus = QApplication::focusWidget();
      if (!stops.isEmpty() && focus != nullptr && focus->objectName() == (last ? stops.last() : stops.first())) {
        return true;
      }
      press(view, last ? Qt::Key_Tab : Qt::Key_Backtab, last ? Qt::NoModifier : Qt::ShiftModifier);
    }
    return false;
  };
  struct Case {
    const char* name;
    Screen screen;
    bool setUp;
  };
  for (const Case& c : {Case{"home", Screen::home(), false}, Case{"account", Screen::account(), false},
                        Case{"set-up form", Screen::home(), true}}) {
    SCOPED_TRACE(c.name);
    SetUp();
    flow->setScreen(c.screen);
    std::shared_ptr<RavededSetupModel> setup;
    if (c.setUp) {
      auto main = std::make_shared<ManualExecutor>();
      setup = RavededSetupModel::make(RavededSetupMode::firstDevice,
                                      std::make_shared<ViewTesting::OfflineSetupCoordinator>(), "", nullptr,
                                      {main, main});
    }
    auto view = show(c.setUp ? noDizevu() : equipoRodezorWith(5), setup);
    const QScrollArea& area = *view->scrollArea();
    ASSERT_GT(area.verticalScrollBar()->maximum(), 0) << "the screen is taller than the area";
    const QLabel* start = endText(area, false);
    const QLabel* end = endText(area, true);
    ASSERT_NE(start, nullptr);
    ASSERT_NE(end, nullptr);

    ASSERT_TRUE(tabTo(*view, false));
    EXPECT_TRUE(inView(area, *start)) << start->text().toStdString() << " on the first stop";
    EXPECT_TRUE(inView(area, Views::keyboardFrameOf(*QApplication::focusWidget()))) << "the control stays in view";
    EXPECT_EQ(textsCutAtTheTop(area), std::vector<std::string>{});

    if (c.setUp) continue;  // the form ends with its button, a stop of its own
    ASSERT_TRUE(tabTo(*view, true));
    EXPECT_TRUE(inView(area, Views::keyboardFrameOf(*QApplication::focusWidget()))) << "the control stays in view";
    EXPECT_EQ(textsCutAtTheTop(area), std::vector<std::string>{});
    for (int page = 0; page < 6 && !inView(area, *end); ++page) press(*view, Qt::Key_PageDown);
    EXPECT_TRUE(inView(area, *end)) << end->text().toStdString() << " after Page Down";
    for (int page = 0; page < 6 && area.verticalScrollBar()->value() > 0; ++page) press(*view, Qt::Key_PageUp);
    EXPECT_EQ(area.verticalScrollBar()->value(), 0) << "Page Up goes back to the start";
  }
}

// "Crear mi primer dizevu" takes two lines at 30 points, not a word a line in a button kept to 250.
TEST_F(PopoverLargestTextTest, TheFirstDizevusButtonWrapsToTwoLines) {
  auto view = show(noDizevu());
  auto* button = dynamic_cast<Views::DizevuButton*>(view->findChild<QWidget*>("empty-create"));
  ASSERT_NE(button, nullptr);
  EXPECT_TRUE(button->showsWholeText());
  EXPECT_LE(button->shownLines().size(), 2) << button->shownLines().join('|').toStdString();
  EXPECT_EQ(cutTexts(*view), std::vector<std::string>{});
}

// The set-up form at 30 points: landing on its first field, and after the relay answers that the
// account exists (409), no title or field label is left half under the header: each shows whole or
// has gone whole out of view, while the error line and "Entrar" stay in view.
TEST_F(PopoverLargestTextTest, TheSetUpFormLeavesNoLabelCutUnderTheHeader) {
  auto main = std::make_shared<ManualExecutor>();
  auto setup = RavededSetupModel::make(RavededSetupMode::firstDevice, std::make_shared<ViewTesting::ExistingAccountCoordinator>(), "",
                                       nullptr, {main, main});
  setup->setEmail("ana.maria@example.com");
  setup->setPassword("una contraseña larga");
  auto view = show(noDizevu(), setup);
  EXPECT_EQ(textsCutAtTheTop(*view->scrollArea()), std::vector<std::string>{});

  auto* submit = view->findChild<QWidget*>("setup-submit");
  ASSERT_NE(submit, nullptr);
  submit->setFocus(Qt::TabFocusReason);
  Views::showKeyboardMark(*submit, true);
  settle();
  QTest::keyClick(submit, Qt::Key_Space);
  for (int round = 0; round < 5; ++round) {
    main->drain();
    settle();
  }
  QLabel* line = nullptr;
  for (auto* label : view->findChildren<QLabel*>()) {
    if (label->text().startsWith("Ya existe una cuenta")) line = label;
  }
  ASSERT_NE(line, nullptr) << "the form says that the account exists";
  EXPECT_EQ(textsCutAtTheTop(*view->scrollArea()), std::vector<std::string>{});
  const QWidget* viewport = view->scrollArea()->viewport();
  EXPECT_TRUE(viewport->rect().contains(QRect(line->mapTo(viewport, QPoint(0, 0)), line->size())));
  submit = view->findChild<QWidget*>("setup-submit");
  ASSERT_NE(submit, nullptr);
  EXPECT_TRUE(viewport->rect().contains(QRect(submit->mapTo(viewport, QPoint(0, 0)), submit->size())));
}

}  // namespace
