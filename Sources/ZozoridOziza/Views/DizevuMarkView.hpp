#pragma once

#include <QColor>
#include <QIcon>
#include <QImage>
#include <QPainterPath>
#include <QWidget>

#include "ZozoridOziza/DizevuMark.hpp"

namespace ZozoridOziza::Views {

// The brand mark's path in a rectangle, as a Qt path (three open subpaths).
QPainterPath dizevuMarkPath(const QRectF& rect);

// The mark stroked with round ends at a line width, in a colour (the palette's text colour when none
// is given), filling whatever size the layout gives it.
class DizevuMarkView : public QWidget {
 public:
  explicit DizevuMarkView(double lineWidth, QColor colour = QColor(), QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  double lineWidth_;
  QColor colour_;
};

namespace DizevuMarkImage {

// The tray icon's fallback image: the mark on a transparent square of `side` logical pixels at the
// pixel ratio, inset 1.5 and stroked 1.8 wide in `colour` (black by default, as a mask image is).
QImage statusItemImage(double side, qreal devicePixelRatio = 1.0, QColor colour = Qt::black);
// The same as an icon marked as a mask (the closest thing to a template image), in the sizes a tray
// asks for.
QIcon statusItemIcon(double side = 18);

}  // namespace DizevuMarkImage

}  // namespace ZozoridOziza::Views
