#include "ZozoridOziza/Views/AccessibleElements.hpp"

#include <QAccessibleWidget>

#include "ZozoridOziza/Views/PanelView.hpp"

namespace ZozoridOziza::Views {

namespace {

// An element whose name says all that its texts show: the widgets inside it are not read on their own.
class LeafInterface : public QAccessibleWidget {
 public:
  explicit LeafInterface(QWidget* widget, QAccessible::Role role = QAccessible::StaticText)
      : QAccessibleWidget(widget, role) {}
  int childCount() const override { return 0; }
  QAccessibleInterface* child(int) const override { return nullptr; }
  int indexOfChild(const QAccessibleInterface*) const override { return -1; }
  QAccessibleInterface* childAt(int, int) const override { return nullptr; }
};

class SwitchInterface final : public QAccessibleWidget {
 public:
  explicit SwitchInterface(PanelSwitch* control) : QAccessibleWidget(control, QAccessible::Button) {}

  QString text(QAccessible::Text kind) const override {
    if (kind == QAccessible::Value) return QString::fromStdString(control()->accessibleValue());
    if (kind == QAccessible::Name) return control()->accessibleName();
    return QAccessibleWidget::text(kind);
  }
  QAccessible::State state() const override {
    QAccessible::State state = QAccessibleWidget::state();
    state.checkable = true;
    state.checked = control()->isOn();
    return state;
  }
  QStringList actionNames() const override {
    return QStringList{pressAction()} + QAccessibleWidget::actionNames();
  }
  void doAction(const QString& name) override {
    if (name == pressAction()) {
      control()->click();
      return;
    }
    QAccessibleWidget::doAction(name);
  }

 private:
  PanelSwitch* control() const { return static_cast<PanelSwitch*>(widget()); }
};

// A panel row (a dizevu's header line, an AI's line): one button whose name already says all that
// its texts show, so the texts inside are not read again on their own.
class RowInterface final : public LeafInterface {
 public:
  explicit RowInterface(RowButton* row) : LeafInterface(row, QAccessible::Button) {}
  QStringList actionNames() const override {
    return QStringList{pressAction()} + QAccessibleWidget::actionNames();
  }
  void doAction(const QString& name) override {
    if (name == pressAction()) {
      if (widget()->isEnabled()) static_cast<RowButton*>(widget())->click();
      return;
    }
    QAccessibleWidget::doAction(name);
  }
};

QAccessibleInterface* factory(const QString&, QObject* object) {
  if (auto* control = dynamic_cast<PanelSwitch*>(object)) return new SwitchInterface(control);
  if (auto* row = dynamic_cast<RowButton*>(object)) return new RowInterface(row);
  if (auto* leaf = dynamic_cast<AccessibleLeaf*>(object)) return new LeafInterface(leaf);
  return nullptr;
}

}  // namespace

void installAccessibleElements() {
  static const bool installed = [] {
    QAccessible::installFactory(&factory);
    return true;
  }();
  (void)installed;
}

AccessibleLeaf::AccessibleLeaf(QWidget* parent) : QWidget(parent) { installAccessibleElements(); }

}  // namespace ZozoridOziza::Views
