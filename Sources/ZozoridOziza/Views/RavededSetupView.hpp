#pragma once

#include <memory>
#include <optional>

#include <QWidget>

#include "ZozoridOziza/RavededSetupModel.hpp"

class QLabel;
class QLineEdit;
class QPushButton;

namespace ZozoridOziza::Views {

class DizevuButton;

// The account set-up form over one RavededSetupModel: it draws RavededSetupPresentation, binds the
// e-mail, password and account choice to the model as the person types or picks, and calls
// `submit()` from its button. Return in a field does not submit. It holds no state of its own. Inside
// a scrolling area, a failure line that appears is brought into view.
class RavededSetupView : public QWidget {
 public:
  explicit RavededSetupView(std::shared_ptr<RavededSetupModel> model, DynamicTypeSize typeSize,
                            QWidget* parent = nullptr);
  explicit RavededSetupView(std::shared_ptr<RavededSetupModel> model, QWidget* parent = nullptr);

  QLineEdit* emailField() const { return email_; }
  QLineEdit* passwordField() const { return password_; }
  QPushButton* submitButton() const;

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void build();
  void apply();
  void revealMessage();
  // Gives the keyboard back after an attempt that ended without a runtime.
  void returnKeyboard(const RavededSetupPresentation& shown);

  std::shared_ptr<RavededSetupModel> model_;
  DynamicTypeSize typeSize_;
  Observation observation_;

  QLabel* title_ = nullptr;
  QLabel* subtitle_ = nullptr;
  QWidget* picker_ = nullptr;
  QPushButton* registerSegment_ = nullptr;
  QPushButton* signInSegment_ = nullptr;
  QLineEdit* email_ = nullptr;
  QLineEdit* password_ = nullptr;
  QWidget* hint_ = nullptr;
  QWidget* message_ = nullptr;
  QLabel* messageText_ = nullptr;
  DizevuButton* button_ = nullptr;
  // The failure text last brought into view, and whether one waits to be.
  QString revealedMessage_;
  bool revealPending_ = false;
  // The keyboard was on the button when an attempt disabled it: whether the keyboard had brought it
  // there (so its ring shows again).
  std::optional<bool> keyboardReturn_;
};

}  // namespace ZozoridOziza::Views
