#pragma once

#include <optional>
#include <string>
#include <vector>

#include <QApplication>
#include <QImage>
#include <QString>
#include <QWidget>

class QAbstractButton;
class QLabel;
class QWidget;

namespace CorvaneTesting {

// The one QApplication of a test binary, created on first use on Qt's offscreen platform (no
// display, no window manager) with the fixed look below. It is never destroyed: widgets that tests
// leave behind must not outlive it at exit. Call it before creating any widget.
QApplication& offscreenApplication();

// The look that makes rendered views the same on every machine: the Fusion style with its light
// palette and one font family (DejaVu Sans, from fonts-dejavu-core) at 13 pixels. The gallery uses it
// too. A dark palette for views that follow the colour scheme:
void applyDeterministicLook(QApplication& application);
void applyDarkPalette(QApplication& application);

// What a person can read and use in a widget tree, in tree order: one entry per visible label,
// button, text field, combo box or segment, with its text and whether it can be used. The gallery's
// manifest and the view tests read the same description.
struct WidgetDescription {
  std::string kind;  // "label", "button", "toggle", "field", "secure-field", "choice", "segment", "text"
  std::string text;  // shown text; a field's typed text; a secure field's typed text as "•"s
  std::string placeholder;
  std::string accessibleName;
  bool enabled = true;
  std::optional<bool> checked;  // toggles and checkable buttons
  bool operator==(const WidgetDescription&) const = default;
};
std::vector<WidgetDescription> describe(const QWidget& root);

// The texts of `describe`, in order, for tests that only read.
std::vector<std::string> visibleTexts(const QWidget& root);

// The first visible button (in tree order) whose text or accessible name is `text`; nothing when
// there is none.
QAbstractButton* findButton(const QWidget& root, const QString& text);
// The first visible label whose text is `text`.
QLabel* findLabel(const QWidget& root, const QString& text);

// The first descendant of that C++ type (a widget class of ours, which has no Qt meta-object of its
// own, so `findChild` cannot tell it from a plain QWidget).
template <class T>
T* findWidget(const QWidget& root) {
  for (QWidget* candidate : root.findChildren<QWidget*>()) {
    if (auto* found = dynamic_cast<T*>(candidate)) return found;
  }
  return nullptr;
}

// Shows the widget at the given size offscreen and lets every pending layout and paint run.
void showAndSettle(QWidget& widget, int width, int height);
// Lets pending events run (layouts after a model change).
void settle();
// A left click in the middle of the button, as a person would make it.
void click(QAbstractButton& button);

// The widget drawn into an image at a device pixel ratio of 1.
QImage render(QWidget& widget);

}  // namespace CorvaneTesting
