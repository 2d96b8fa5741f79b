#pragma once

#include <QAbstractButton>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "ZozoridOziza/PanelContent.hpp"
#include "ZozoridOziza/Palette.hpp"
#include "ZozoridOziza/ShellState.hpp"
#include "ZozoridOziza/Views/DesktopMotion.hpp"

class QScrollArea;
class QVariantAnimation;

namespace ZozoridOziza::Views {

// A two-way binding to a Boolean that someone else owns.
struct BoolBinding {
  std::function<bool()> get;
  std::function<void(bool)> set;
};

// The panel's own on/off switch: a track with a sliding knob and a label. A click writes the negation
// of the binding's value; the knob follows the binding, sliding over `animationMs` when that is above
// zero.
class PanelSwitch final : public QAbstractButton {
 public:
  PanelSwitch(const std::string& label, BoolBinding isOn, const Palette& palette, double scale, double animationMs,
              QWidget* parent = nullptr);

  bool isOn() const { return isOn_.get ? isOn_.get() : false; }
  // "on" or "off", as assistive technology reads it.
  std::string accessibleValue() const { return isOn() ? "on" : "off"; }
  // The track's and knob's rectangles, and the track's colour, as drawn now.
  QRectF trackRect() const;
  QRectF knobRect() const;
  QColor trackColor() const;
  bool isAnimating() const;

  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void nextCheckState() override {}

 private:
  void toggle();

  BoolBinding isOn_;
  Palette palette_;
  double animationMs_;
  double knobPosition_;  // 0 at the leading end, 1 at the trailing end
  QVariantAnimation* animation_ = nullptr;
};

// A plain button whose content is laid out by child widgets; the whole rectangle takes clicks and it
// draws no chrome of its own.
class RowButton final : public QAbstractButton {
 public:
  explicit RowButton(QWidget* parent = nullptr);
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;
  bool hasHeightForWidth() const override;
  int heightForWidth(int width) const override;

 protected:
  void paintEvent(QPaintEvent*) override {}
};

// One dizevu of the panel: a header line (name, AI count, live state) and a line per AI.
class DizevuChannelRow final : public QWidget {
 public:
  DizevuChannelRow(const ShellState::DizevuSummary& dizevu, const Palette& palette, double scale,
                   std::function<void()> onSelectDizevu, std::function<void(const std::string&)> onSelectParticipant,
                   QWidget* parent = nullptr);

  RowButton* header() const { return header_; }
  const std::vector<RowButton*>& participantLines() const { return participants_; }

 private:
  RowButton* header_ = nullptr;
  std::vector<RowButton*> participants_;
};

// The compact menu-bar panel of the person's dizevus, 320 wide: brand mark, names and settings; the
// master switch; a status line; one row per dizevu; invite and connect links. It draws a snapshot of
// the state and fires the callbacks it is given; an empty callback hides or disables its control.
class PanelView final : public QWidget {
 public:
  struct Callbacks {
    std::function<void()> onOpenSettings;
    std::function<void(const std::string&)> onSelectDizevu;
    std::function<void()> onInvite;
    std::function<void()> onConnectAI;
    std::function<void(const std::string&)> onSelectParticipant;
  };

  PanelView(const ShellState& state, BoolBinding masterSwitchOn, std::optional<ColorScheme> scheme,
            std::optional<bool> increasedContrast, std::optional<DynamicTypeSize> typeSize, bool scrollable,
            Callbacks callbacks, QWidget* parent = nullptr);

  const PanelContent& content() const { return content_; }
  const ResolvedAppearance& appearance() const { return appearance_; }
  PanelSwitch* masterSwitch() const { return switch_; }
  QScrollArea* scrollArea() const { return scrollArea_; }
  // The content: header, switch, lines, rows and actions, inside the padding.
  QWidget* body() const { return body_; }
  const std::vector<DizevuChannelRow*>& rows() const { return rows_; }
  // The brand mark's square, in the panel's coordinates.
  QRect markGeometry() const;
  // The duration the switch slides over: none while the system asks to reduce motion.
  double animationMs() const;

  // Whether the system asks to reduce motion (the desktop's "enable animations" turned off).
  static bool systemReducesMotion();
  // Tests and the gallery stand in for the system's setting.
  static void overrideReduceMotion(std::optional<bool> reduce);
  // Where the desktop's setting is read from; null restores the desktop's own.
  static void useMotionSettings(std::shared_ptr<const DesktopMotionSettings> settings);

  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void rebuild();
  QWidget* buildContent();

  PanelContent content_;
  std::string productName_;
  std::string deviceName_;
  BoolBinding masterSwitchOn_;
  AppearanceOverrides overrides_;
  bool scrollable_;
  Callbacks callbacks_;
  ResolvedAppearance appearance_;
  PanelSwitch* switch_ = nullptr;
  QScrollArea* scrollArea_ = nullptr;
  QWidget* mark_ = nullptr;
  QWidget* body_ = nullptr;
  std::vector<DizevuChannelRow*> rows_;
};

}  // namespace ZozoridOziza::Views
