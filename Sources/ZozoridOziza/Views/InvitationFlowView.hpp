#pragma once

#include <QWidget>

#include <memory>

#include "ZozoridOziza/ConversationFirstPopover.hpp"
#include "ZozoridOziza/InvitationFlow.hpp"
#include "ZozoridOziza/Views/CoalescedRedraw.hpp"

class QPushButton;
class QSpinBox;

namespace ZozoridOziza::Views {

// The invitation window's form, 480 wide: the phase of an invitation flow model and its three
// operations as buttons. It changes nothing itself but the model's expiry hours (through its stepper)
// and the pasteboard (through "Copy link"). Each time it comes on screen it asks the model to load.
class InvitationFlowView final : public QWidget {
 public:
  // The model and pasteboard belong to the creator and must outlive the view. `loadOnShow` false
  // draws the model's phase as it stands (the gallery's still pictures).
  InvitationFlowView(InvitationFlowModel& model, PasteboardWriting& pasteboard, bool loadOnShow = true,
                     QWidget* parent = nullptr);
  ~InvitationFlowView() override;

  const InvitationFlowPresentation& presentation() const { return presentation_; }
  QPushButton* primaryButton() const { return primary_; }
  QSpinBox* expiryStepper() const { return stepper_; }

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  // Brings the form up to the model: in place when only the stepper's value or the primary button's
  // state differ, so that a control being used keeps its focus; otherwise drawn anew, with the focus
  // given back to the control of the same role.
  void refresh();
  bool updateInPlace(const InvitationFlowPresentation& next);
  void rebuild();
  void scheduleRebuild();

  InvitationFlowModel& model_;
  PasteboardWriting& pasteboard_;
  InvitationFlowPresentation presentation_;
  ObjectWillChange::Token observation_;
  CoalescedRedraw redraw_;
  QString carriedFocus_;
  bool loadOnShow_;
  QPushButton* primary_ = nullptr;
  QSpinBox* stepper_ = nullptr;
};

}  // namespace ZozoridOziza::Views
