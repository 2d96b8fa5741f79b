#pragma once

#include <QColor>
#include <QWidget>

#include <optional>

#include "ZozoridOziza/ManagementWindow.hpp"
#include "ZozoridOziza/Views/CoalescedRedraw.hpp"

class QAbstractButton;
class QCheckBox;

namespace ZozoridOziza::Views {

// The content of the management window: a sidebar (device, Settings, Connect AI, the dizevus with
// their AIs) and the pane of the model's destination. It writes only the destination (sidebar
// clicks) and the pause preference (its switch); every other action leaves through the model's
// callbacks. Redrawn after every change the model announces. At least 760 × 500; 820 × 540 ideally.
class ManagementWindowView final : public QWidget {
 public:
  // The model belongs to the creator and must outlive the view.
  explicit ManagementWindowView(ManagementWindowModel& model, QWidget* parent = nullptr);
  ~ManagementWindowView() override;

  QSize sizeHint() const override { return {820, 540}; }

  QWidget* sidebar() const { return sidebar_; }
  QWidget* detail() const { return detail_; }
  QCheckBox* pauseSwitch() const { return pause_; }
  // The removal button of the dizevu pane, when it shows one.
  QAbstractButton* removalButton() const { return removal_; }

 protected:
  // A new palette (the desktop turned dark or light) draws the view anew in its colours.
  void changeEvent(QEvent* event) override;

 private:
  // Brings the view up to the model: a change of the preferences alone moves the pause switch in
  // place (it keeps the focus); any other change draws the view anew and gives the focus back to
  // the control of the same role.
  void refresh();
  void rebuild();
  void scheduleRebuild();
  QWidget* buildSidebar();
  QWidget* buildDetail();
  QWidget* buildSettings();
  QWidget* buildConnectAI();
  QWidget* buildDizevu(const ShellState::DizevuSummary& dizevu);
  QWidget* buildUnavailable();

  ManagementWindowModel& model_;
  ObjectWillChange::Token observation_;
  CoalescedRedraw redraw_;
  // What the current drawing shows.
  std::optional<ShellState> drawnState_;
  ManagementDestination drawnDestination_ = ManagementDestination::settings();
  QWidget* sidebar_ = nullptr;
  QWidget* detail_ = nullptr;
  QCheckBox* pause_ = nullptr;
  QAbstractButton* removal_ = nullptr;
  // The window colour the current drawing was made for.
  QColor drawnWindow_;
};

}  // namespace ZozoridOziza::Views
