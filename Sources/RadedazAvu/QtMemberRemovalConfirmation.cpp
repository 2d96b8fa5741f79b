#include "RadedazAvu/QtMemberRemovalConfirmation.hpp"

#include <QMessageBox>
#include <QPushButton>

namespace RadedazAvu {

bool QtMemberRemovalConfirmation::confirm(const Alert& alert) {
  QMessageBox box;
  box.setIcon(QMessageBox::Warning);
  box.setWindowTitle("Corvane");
  box.setText(QString::fromStdString(alert.message));
  box.setInformativeText(QString::fromStdString(alert.informativeText));
  QPushButton* confirm = box.addButton(QString::fromStdString(alert.confirmTitle), QMessageBox::AcceptRole);
  QPushButton* cancel = box.addButton(QString::fromStdString(alert.cancelTitle), QMessageBox::RejectRole);
  // Enter answers with the safe choice, as Escape does: removing an AI takes a deliberate press.
  box.setDefaultButton(cancel);
  box.setEscapeButton(cancel);
  box.exec();
  return box.clickedButton() == confirm;
}

}  // namespace RadedazAvu
