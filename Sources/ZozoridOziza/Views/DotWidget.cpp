#include "ZozoridOziza/Views/DotWidget.hpp"

#include <QPainter>

namespace ZozoridOziza::Views {

DotWidget::DotWidget(QColor colour, int side, bool glow, QWidget* parent)
    : QWidget(parent), colour_(colour), glow_(glow) {
  // The glow reaches past the dot: the widget leaves room for it.
  const int margin = glow ? 5 : 0;
  setFixedSize(side + 2 * margin, side + 2 * margin);
}

void DotWidget::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  const int margin = glow_ ? 5 : 0;
  const QRectF dot = QRectF(rect()).adjusted(margin, margin, -margin, -margin);
  if (glow_) {
    // A soft halo of the same colour at 0.35, blurred over 5 points.
    for (int ring = 5; ring >= 1; --ring) {
      QColor halo = colour_;
      halo.setAlphaF(0.35f * (1.0f - static_cast<float>(ring) / 6.0f) / 2.0f);
      painter.setBrush(halo);
      painter.drawEllipse(dot.adjusted(-ring, -ring, ring, ring));
    }
  }
  painter.setBrush(colour_);
  painter.drawEllipse(dot);
}

}  // namespace ZozoridOziza::Views
