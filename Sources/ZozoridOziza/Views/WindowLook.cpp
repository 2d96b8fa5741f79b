#include "ZozoridOziza/Views/WindowLook.hpp"

#include <QApplication>
#include <QLabel>
#include <QPalette>
#include <QWidget>

#include <cmath>

namespace ZozoridOziza::Views {

QFont scaledFont(double size, double scale, QFont::Weight weight) {
  QFont font = QApplication::font();
  font.setPixelSize(std::max(1, static_cast<int>(std::lround(size * scale))));
  font.setWeight(weight);
  return font;
}

AppearanceEnvironment environmentOf(const QWidget& widget) {
  AppearanceEnvironment environment;
  environment.scheme =
      widget.palette().color(QPalette::Window).lightnessF() < 0.5 ? ColorScheme::dark : ColorScheme::light;
  environment.increasedContrast = false;
  environment.typeSize = DynamicTypeSize::large;
  return environment;
}

QLabel* makeLabel(const std::string& text, const QFont& font, const QColor& color, bool wraps, QWidget* parent) {
  auto* label = new QLabel(parent);
  label->setTextFormat(Qt::PlainText);
  label->setText(qs(text));
  label->setFont(font);
  label->setWordWrap(wraps);
  setTextColor(*label, color);
  return label;
}

void setTextColor(QWidget& widget, const QColor& color) {
  QPalette palette = widget.palette();
  palette.setColor(QPalette::WindowText, color);
  palette.setColor(QPalette::Text, color);
  palette.setColor(QPalette::ButtonText, color);
  widget.setPalette(palette);
}

}  // namespace ZozoridOziza::Views
