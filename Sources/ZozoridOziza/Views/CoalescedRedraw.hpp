#pragma once

#include <QObject>

#include <functional>

namespace ZozoridOziza::Views {

// A view's redraws after its model's changes. A model announces a change before making it, so the
// view draws on a later turn of the event loop, once the change is in; announcements before then
// draw once. The posted redraw ends with the context (the view) and runs as a posted task
// (runPostedTask, beside which it is defined).
class CoalescedRedraw {
 public:
  void schedule(QObject* context, std::function<void()> draw);

 private:
  bool pending_ = false;
};

}  // namespace ZozoridOziza::Views
