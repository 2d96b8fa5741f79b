#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QPointer>
#include <QStringList>
#include <QWidget>

#include "ZozoridOziza/ConversationFirstPopoverScreens.hpp"
#include "ZozoridOziza/RavededSetupModel.hpp"
#include "ZozoridOziza/Views/PopoverPlaceKeeping.hpp"

class QAbstractScrollArea;
class QScrollArea;

class QKeyEvent;

namespace ZozoridOziza::Views {
struct PopoverScreenBuild;
}

namespace ZozoridOziza::Views {

// The popover's whole content: a fixed header and below it a scrolling area holding the account
// set-up form while a set-up model is present, otherwise the screen the model selects. It is built
// from its inputs by the application shell each time the state it shows changes; between rebuilds
// it follows the popover model, redrawing the screen when a shown field changes (typing into the
// create-dizevu field redraws nothing, so the field keeps its focus). It lays itself out at exactly
// the model's viewport. Everything it does goes through PopoverScreens::Actions.
class ConversationFirstPopoverView : public QWidget {
 public:
  ConversationFirstPopoverView(ShellState state, std::shared_ptr<RavededSetupModel> setupModel,
                               std::shared_ptr<ConversationFirstPopoverModel> flow, PopoverCallbacks callbacks,
                               DynamicTypeSize typeSize, QWidget* parent = nullptr);
  ConversationFirstPopoverView(ShellState state, std::shared_ptr<RavededSetupModel> setupModel,
                               std::shared_ptr<ConversationFirstPopoverModel> flow, PopoverCallbacks callbacks,
                               QWidget* parent = nullptr);
  // Stops following the keyboard before the widget parts go: closing the window moves the keyboard
  // away, and the view being taken down must not be asked to bring anything into view.
  ~ConversationFirstPopoverView() override;

  // What the scrolling area shows now.
  PopoverScreens::Content content() const { return content_; }
  // The scrolling area below the header.
  QScrollArea* scrollArea() const { return scroll_; }

  // Where the person is in what the view shows: the screen, how far it and its inner scrolling areas
  // (the home screen's list, the invitation's prompt) are scrolled, the control that has the keyboard
  // (whether the keyboard brought it there, and the controls Tab stops on round it), the busy button
  // the keyboard waits for, and the lines already read.
  struct Place {
    PopoverScreens::Content content = PopoverScreens::Content::home;
    ConversationFirstScreen screen;
    int scroll = 0;
    std::map<QString, int> innerScrolls;
    QString focused;
    bool keyboardFocus = false;
    QStringList keyboardStops;
    // A button that disabled itself while it works left the keyboard waiting in the screen, where
    // Space and Enter press nothing; it takes it back once enabled again, while it still waits there.
    QString busy;
    // The lines to read that the open popover has shown.
    std::set<std::string> readLines;
    // The busy button the keyboard waited for when the popover closed, and the control to ring once
    // it opens after a failure (a removal's "⋯", a prompt's button).
    QString closedWhileBusy;
    QString ringOnShow;
    // Whether the view was on the screen: a popover opened later starts as any opening does.
    bool shown = false;
    // The screen changed and the keyboard had still to land on it (the view was replaced before the
    // new screen was laid out): it lands there, on the screen's main action, ringed where
    // `keyboardFocus` says the keyboard made the change.
    bool landsOnScreen = false;
  };
  Place place() const;
  // The view that replaces another one keeps the person's place when it shows the same screen: the
  // application shell builds a new view for every change of what it shows (a liveness change, a
  // muted dizevu), and the person goes on where they were, scrolled and with the keyboard in place.
  void takePlaceOf(const Place& place);
  // Once the view that took a place is shown in the old one's stead: gives the keyboard back to the
  // place's control at once, so that it never rests on another control between the two views.
  void resumePlace();
  // Back to a place after the popover gave way to an alert (closed meanwhile, perhaps rebuilt): the
  // place's screen shows again where what it shows is still there, and its control takes the
  // keyboard with its ring once the popover opens, so the person sees where they were and what their
  // answer did.
  void returnTo(Place place);

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  // Space, Enter and Return on a button of the view, before the button has them.
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  std::string shownKey() const;
  void scheduleRefresh();
  void rebuild();
  // A line the person must read (the waiting line, an error line): when it appears it is brought
  // into the scrolling area's view, should the screen be taller than the area.
  void mustRead(QWidget* line, const std::string& key);
  void scheduleSettling();
  void settleShownScreen();
  // The screen's first text field the person can type in, if any.
  QWidget* firstTextField() const;
  // Where the keyboard lands when the popover opens or the screen changes (`landing_`).
  void land();
  // A screen just opened with the keyboard on `control`: its start (the back row, the title) in view
  // as far as the control, with what is kept in view with it, stays whole.
  void showStartWith(QWidget& control);
  // The keyboard rests in the screen without a control: Space and Enter act on nothing, and Tab goes
  // to the screen's first control.
  void keyboardNowhere();
  // Scrolls back to where the place was and gives its control the keyboard again, once the screen is
  // laid out (a screen not shown yet has no room to scroll in).
  void restorePlace(const Place& place);
  void applyRestoredPlace();
  bool restoring() const;
  // The screen's inner scrolling areas whose place is kept (the home screen's list, the invitation's
  // prompt), by name.
  std::map<QString, QAbstractScrollArea*> innerAreas() const;
  // Brings the control that took the keyboard into view in every scrolling area it lies in.
  void revealFocus(QWidget* control);
  // What is kept in view with the keyboard on `control`: what draws its mark, in the row of what it
  // acts on where that row fits.
  QWidget& keptInViewWith(QWidget& control);
  // On the screen's first or last keyboard stop, brings the screen's start or end into view as far
  // as `shown` (what is kept in view with `control`) stays whole. Whether it moved toward the end.
  bool revealScreenEnds(const QWidget& control, const QWidget& shown);
  // Page Down and Page Up on a control of the screen: the screen scrolls a page. Whether it did.
  bool scrollsByPage(QObject* watched, const QKeyEvent& key);
  // After a removal failed: the keyboard on that AI's "⋯", with its ring; after a preparation failed
  // while the popover was closed: on its button.
  void ringAfterFailure();
  // After lines to read came into view: the control with the keyboard is still whole in view.
  void keepKeyboardInView();
  // After the screen's area scrolled to bring something into view: neither the screen's title (the
  // dizevu's name, "Tus dizevus") nor its back row is left half under the header, as long as `kept`
  // (what was brought into view, if anything) stays whole in view.
  void keepHeadingsWhole(const QWidget* kept);
  // The same with what stays whole in view given as a rectangle in the screen's coordinates.
  void keepHeadingsWhole(const std::optional<QRect>& kept);

  // What the screens are built from; each screen is built in a file of its own.
  PopoverScreenBuild screenBuild(double scale);
  QWidget* buildContent(const PopoverScreenBuild& build);

  ShellState state_;
  std::shared_ptr<RavededSetupModel> setupModel_;
  std::shared_ptr<ConversationFirstPopoverModel> flow_;
  PopoverCallbacks callbacks_;
  PopoverScreens::Actions actions_;
  DynamicTypeSize typeSize_;
  Observation observation_;
  QMetaObject::Connection focusWatch_;
  std::string builtKey_;
  bool refreshPending_ = false;
  PopoverScreens::Content content_ = PopoverScreens::Content::home;
  QWidget* frame_ = nullptr;
  QScrollArea* scroll_ = nullptr;
  // The lines to read of the screen built last (by key), those of them the open popover has shown
  // (not brought into view again), and the ones that wait to be brought into view.
  std::set<std::string> mustReadKeys_;
  std::set<std::string> readKeys_;
  std::vector<std::pair<std::string, QPointer<QWidget>>> toReveal_;
  // Where the keyboard goes once the screen is shown: when the popover opens, to the first text field
  // or nowhere; when the screen changed, to the first text field, else the screen's main action or
  // first control, with its ring where the keyboard made the change.
  enum class Landing { none, opening, screenChange };
  Landing landing_ = Landing::opening;
  bool landingMarked_ = false;
  // Whether the keyboard has landed in this view before: a text field that has it then is where the
  // person left it.
  bool landedOnce_ = false;
  // The text field the keyboard was in when the popover closed, in the view this one replaced.
  QString leftInField_;
  bool settlingPending_ = false;
  // The screen the view built last, and the place to go back to once it is laid out: each scrolling
  // area's kept position and the control to give the keyboard (`reveal`: one that took the place of
  // a control gone, brought into view).
  ConversationFirstScreen builtScreen_;
  QPointer<KeptScroll> keptScroll_;
  std::map<QString, QPointer<KeptScroll>> keptInnerScrolls_;
  // `waits`: the keyboard waits in the screen, on no control, for the busy button `control`.
  struct KeptFocus {
    QString control;
    bool keyboard = false;
    bool reveal = false;
    bool waits = false;
  };
  std::optional<KeptFocus> keptFocus_;
  // The busy button the keyboard waits for in the screen.
  QString busy_;
  // The keyboard goes back where the place had it: no scrolling to it.
  bool quietFocus_ = false;
  // A place was taken over: showing the view is not the popover opening.
  bool placeTaken_ = false;
  // The failed removals the dizevu's screen built last showed on their rows, and the control to ring
  // once the screen shows after a failure it did not show before (one that came now, or one that came
  // while the person was on another screen).
  std::vector<AIRemoval> shownFailedRemovals_;
  QString ringAfterFailure_;
  // Whether the screen built last was preparing a prompt, and the busy button the keyboard waited for
  // when the popover closed while it did.
  bool builtPreparing_ = false;
  QString closedWhileBusy_;
};

}  // namespace ZozoridOziza::Views
