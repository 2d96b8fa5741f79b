#pragma once

#include <QAccessible>
#include <QWidget>

namespace ZozoridOziza::Views {

// How assistive tools see the windows' own controls: the panel switch as a button whose value reads
// "on" or "off", a panel row as one button read by its name alone, and a grouped block as one
// element. Installed once, by the first such widget made.
void installAccessibleElements();

// A block that assistive tools read as one element: its accessible name, with every child hidden
// (a list whose header and lines are spoken once, in the block's own label).
class AccessibleLeaf : public QWidget {
 public:
  explicit AccessibleLeaf(QWidget* parent = nullptr);
};

}  // namespace ZozoridOziza::Views
