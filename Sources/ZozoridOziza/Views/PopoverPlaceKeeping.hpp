#pragma once

#include <QObject>
#include <QRect>
#include <QScrollArea>
#include <QStringList>
#include <QWidget>
#include <optional>

class QScrollBar;

namespace ZozoridOziza::Views {

// What every screen of the popover shares about where the person is: how far each of its scrolling
// areas is scrolled, where the keyboard is and whether it can be seen, and the cue that the screen
// goes on below what the area shows.

// Keeps the scrolling area's content as high as its screen needs at the area's width. The area
// sizes its content by the content's minimum height, which a layout works out without wrapping its
// texts; a screen whose texts wrap (the set-up form with its failure line, large text sizes) would be
// squeezed into that height and cut at the bottom. On every new layout of the content the strut
// beside the screen takes the screen's height at its real width, never less than the area's.
class ScreenHeightKeeper : public QObject {
 public:
  ScreenHeightKeeper(QWidget* content, QWidget* screen, QWidget* strut, int width, int areaHeight);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void keep();

  QWidget* screen_;
  QWidget* strut_;
  int width_;
  int areaHeight_;
};

// The cue that a screen goes on below what the area shows: the area's bottom edge fades into the
// window's colour while there is more to scroll to, and is sharp at the screen's end. The area keeps
// its scroll indicators hidden; without a cue a control cut at the edge looks like the end.
class OverflowFade : public QWidget {
 public:
  static constexpr int height = 18;
  // How far what must be seen whole stays from the area's bottom edge: clear of the fade.
  static constexpr int clearance = height + 4;

  explicit OverflowFade(QScrollArea* area);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  void follow();

  QScrollArea* area_;
};

// Takes a scrolling area back to a kept position. The screen lays itself out in steps, so each new
// range of the area tries again until the area reaches the position. Once the content has settled
// (`settle`) a position it cannot reach is as far as it goes, and the keeping ends: a content grown
// shorter never throws the area back later. Any scroll it did not make itself ends it at once: the
// person's wheel or scroll bar, a control the keyboard brought into view.
class KeptScroll : public QObject {
 public:
  KeptScroll(QScrollBar* bar, int position);

  // Whether the area is still to be taken to `position`.
  bool pending() const { return pending_; }
  int position() const { return position_; }
  // The content is laid out: goes as far towards the position as the area allows, and stops keeping.
  void settle();
  // Something else decides where the area stands now.
  void stop();

 private:
  void apply();
  void moved();

  QScrollBar* bar_;
  int position_;
  bool pending_ = true;
  bool moving_ = false;
};

// A scrolling area that moves only where the view brings the keyboard's control into view. Qt's own
// area scrolls to the control that Tab reached, to its text cursor where it has one (the
// invitation's prompt, scrolled, has its cursor above what it shows): two scrolls would compete, and
// the screen would jump away from the control.
class KeyboardScrollArea : public QScrollArea {
 public:
  using QScrollArea::QScrollArea;

 protected:
  bool focusNextPrevChild(bool next) override { return QWidget::focusNextPrevChild(next); }
};

// Scrolls `area` the least that shows `control` whole: its bottom `bottomClearance` above the area's
// bottom edge and its top `topClearance` below the top edge (the top first, where both do not fit).
void bringIntoView(QScrollArea& area, const QWidget& control, int topClearance, int bottomClearance);

// Leaves no heading or text cut by `area`'s top edge (half a title, half a field's label): it shows
// whole, `topAir` below the edge, or goes whole out of view, as long as `kept` (a rectangle of the
// area's content that was just brought into view) stays whole in view, clear of the bottom fade.
// Where the screen ends too soon below for the text to go, room below its end lets it go. Where
// neither keeps all of `kept` whole, the text goes as long as `least` (the part of `kept` that must
// stay: the keyboard's control) stays whole.
// With `preferGoing`, a cut text goes out of view where it can rather than showing whole.
void keepTextsWhole(QScrollArea& area, const std::optional<QRect>& kept, int topAir,
                    const std::optional<QRect>& least = std::nullopt, bool preferGoing = false);

// The names of the controls inside `within` that Tab stops on, in the order Tab reaches them; with
// `withDisabled`, also those it will stop on once enabled again (a removal's "⋯" while it waits).
QStringList keyboardStops(const QWidget& within, bool withDisabled = false);

}  // namespace ZozoridOziza::Views
