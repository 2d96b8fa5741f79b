#include "TestSupport/OffscreenApplication.hpp"

#include <cstdlib>

#include <QAbstractButton>
#include <QCheckBox>
#include <QComboBox>
#include <QFont>
#include <QLabel>
#include <QLineEdit>
#include <QPalette>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QStyleFactory>
#include <QTabBar>
#include <QTest>
#include <QTextEdit>
#include <QWidget>

namespace CorvaneTesting {

namespace {

bool shownInTree(const QWidget& widget, const QWidget& root) {
  return &widget == &root || widget.isVisibleTo(&root);
}

void describeInto(const QWidget& widget, const QWidget& root, std::vector<WidgetDescription>& out) {
  if (!shownInTree(widget, root)) return;
  const bool enabled = widget.isEnabled();
  const std::string accessible = widget.accessibleName().toStdString();
  if (const auto* label = qobject_cast<const QLabel*>(&widget)) {
    // A label that only carries a picture is described by its accessible name, when it has one.
    if (!label->text().isEmpty() || !accessible.empty()) {
      out.push_back({"label", label->text().toStdString(), {}, accessible, enabled, std::nullopt});
    }
  } else if (const auto* toggle = qobject_cast<const QAbstractButton*>(&widget);
             toggle && toggle->isCheckable() && !qobject_cast<const QPushButton*>(&widget)) {
    // Check boxes and switches.
    out.push_back({"toggle", toggle->text().toStdString(), {}, accessible, enabled, toggle->isChecked()});
  } else if (const auto* button = qobject_cast<const QAbstractButton*>(&widget)) {
    std::optional<bool> checked;
    if (button->isCheckable()) checked = button->isChecked();
    out.push_back({"button", button->text().toStdString(), {}, accessible, enabled, checked});
  } else if (const auto* field = qobject_cast<const QLineEdit*>(&widget)) {
    const bool secure = field->echoMode() != QLineEdit::Normal;
    std::string text = field->text().toStdString();
    if (secure) {
      text.clear();
      for (qsizetype i = 0; i < field->text().size(); ++i) text += "\u2022";
    }
    out.push_back({secure ? "secure-field" : "field", text, field->placeholderText().toStdString(), accessible,
                   enabled && !field->isReadOnly(), std::nullopt});
  } else if (const auto* combo = qobject_cast<const QComboBox*>(&widget)) {
    out.push_back({"choice", combo->currentText().toStdString(), {}, accessible, enabled, std::nullopt});
  } else if (const auto* tabs = qobject_cast<const QTabBar*>(&widget)) {
    for (int i = 0; i < tabs->count(); ++i) {
      out.push_back({"segment", tabs->tabText(i).toStdString(), {}, accessible, enabled && tabs->isTabEnabled(i),
                     tabs->currentIndex() == i});
    }
  } else if (const auto* plain = qobject_cast<const QPlainTextEdit*>(&widget)) {
    out.push_back({"text", plain->toPlainText().toStdString(), {}, accessible, enabled, std::nullopt});
    return;  // its viewport and scroll bars are parts of it, not controls of their own
  } else if (const auto* rich = qobject_cast<const QTextEdit*>(&widget)) {
    out.push_back({"text", rich->toPlainText().toStdString(), {}, accessible, enabled, std::nullopt});
    return;
  }
  for (const QObject* child : widget.children()) {
    if (const auto* childWidget = qobject_cast<const QWidget*>(child); childWidget && !childWidget->isWindow()) {
      describeInto(*childWidget, root, out);
    }
  }
}

template <class T>
T* findFirst(const QWidget& root, const QString& text) {
  const auto candidates = root.findChildren<T*>();
  for (T* candidate : candidates) {
    if (!candidate->isVisibleTo(&root)) continue;
    if (candidate->text() == text || candidate->accessibleName() == text) return candidate;
  }
  return nullptr;
}

}  // namespace

QApplication& offscreenApplication() {
  static QApplication* application = [] {
    // Set before the application exists: the platform plugin is chosen in its constructor.
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    ::unsetenv("QT_QPA_PLATFORMTHEME");
    ::unsetenv("QT_SCALE_FACTOR");
    ::setenv("QT_LOGGING_RULES", "qt.qpa.*=false", 0);
    static int argc = 1;
    static char name[] = "corvane-tests";
    static char* argv[] = {name, nullptr};
    auto* created = new QApplication(argc, argv);
    applyDeterministicLook(*created);
    return created;
  }();
  return *application;
}

void applyDeterministicLook(QApplication& application) {
  if (QStyle* fusion = QStyleFactory::create("Fusion")) application.setStyle(fusion);
  application.setPalette(application.style()->standardPalette());
  QFont font("DejaVu Sans");
  font.setPixelSize(13);
  font.setHintingPreference(QFont::PreferNoHinting);
  font.setStyleStrategy(QFont::PreferAntialias);
  application.setFont(font);
}

void applyDarkPalette(QApplication& application) {
  // A real dark desktop's palette, every role set as the desktop sets it: the colours of KDE's
  // Breeze Dark scheme as its platform theme hands them to Qt (window, view, button and selection
  // colours), with the bevel shades derived from the button colour as Qt derives them. A palette of
  // a few roles would leave the rest at the light palette's values and show controls no desktop
  // draws.
  const QColor window(0x20, 0x23, 0x26);
  const QColor button(0x29, 0x2c, 0x30);
  QPalette dark(button, window);
  const QColor foreground(0xfc, 0xfc, 0xfc);
  for (const auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
    const bool disabled = group == QPalette::Disabled;
    const QColor text = disabled ? QColor(0x6e, 0x71, 0x75) : foreground;
    dark.setColor(group, QPalette::Window, window);
    dark.setColor(group, QPalette::WindowText, text);
    dark.setColor(group, QPalette::Base, QColor(0x14, 0x16, 0x18));
    dark.setColor(group, QPalette::AlternateBase, QColor(0x1d, 0x1f, 0x22));
    dark.setColor(group, QPalette::Text, text);
    dark.setColor(group, QPalette::Button, button);
    dark.setColor(group, QPalette::ButtonText, text);
    dark.setColor(group, QPalette::BrightText, Qt::white);
    dark.setColor(group, QPalette::PlaceholderText, QColor(0xa1, 0xa9, 0xb1));
    dark.setColor(group, QPalette::Highlight, disabled ? QColor(0x29, 0x2c, 0x30) : QColor(0x3d, 0xae, 0xe9));
    dark.setColor(group, QPalette::HighlightedText, disabled ? text : foreground);
    dark.setColor(group, QPalette::ToolTipBase, button);
    dark.setColor(group, QPalette::ToolTipText, foreground);
    dark.setColor(group, QPalette::Link, QColor(0x1d, 0x99, 0xf3));
    dark.setColor(group, QPalette::LinkVisited, QColor(0x9b, 0x59, 0xb6));
  }
  application.setPalette(dark);
}

std::vector<WidgetDescription> describe(const QWidget& root) {
  std::vector<WidgetDescription> out;
  describeInto(root, root, out);
  return out;
}

std::vector<std::string> visibleTexts(const QWidget& root) {
  std::vector<std::string> texts;
  for (const auto& entry : describe(root)) {
    if (!entry.text.empty()) texts.push_back(entry.text);
  }
  return texts;
}

QAbstractButton* findButton(const QWidget& root, const QString& text) {
  return findFirst<QAbstractButton>(root, text);
}

QLabel* findLabel(const QWidget& root, const QString& text) { return findFirst<QLabel>(root, text); }

void showAndSettle(QWidget& widget, int width, int height) {
  widget.resize(width, height);
  widget.show();
  settle();
}

void settle() {
  // Layout requests are posted events; two passes let nested layouts settle.
  QApplication::processEvents();
  QApplication::processEvents();
}

void click(QAbstractButton& button) {
  QTest::mouseClick(&button, Qt::LeftButton, Qt::NoModifier, button.rect().center());
}

QImage render(QWidget& widget) {
  QImage image(widget.size(), QImage::Format_ARGB32_Premultiplied);
  image.setDevicePixelRatio(1.0);
  image.fill(Qt::transparent);
  widget.render(&image);
  return image;
}

}  // namespace CorvaneTesting

// Under AddressSanitizer, leaks that the system's font and bus libraries keep for the life of the
// process (they are freed by nobody, by design) are not this program's: leak checking skips them.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\n"
         "leak:libdbus-1.so\n";
}
