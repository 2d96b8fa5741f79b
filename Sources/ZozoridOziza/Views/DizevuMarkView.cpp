/*
 * Draws one mark, a curve and two straight lines, both as a widget and as a tray image. Both fit
 * it to a rectangle through dizevuMarkPath, so their geometry stays the same; the widget strokes
 * it across its whole area, the image fills the stroke's outline inside an inset.
 */
#include "ZozoridOziza/Views/DizevuMarkView.hpp"

#include <cmath>

#include <QPainter>
#include <QPainterPathStroker>

namespace ZozoridOziza::Views {

QPainterPath dizevuMarkPath(const QRectF& rect) {
  const auto mark = DizevuMarkShape::path({rect.x(), rect.y(), rect.width(), rect.height()});
  QPainterPath path;
  path.moveTo(mark.archStart.x, mark.archStart.y);
  path.quadTo(mark.archControl.x, mark.archControl.y, mark.archEnd.x, mark.archEnd.y);
  // Starts a new subpath; without it a line would join the curve's end to the pillar.
  path.moveTo(mark.leftPillarTop.x, mark.leftPillarTop.y);
  path.lineTo(mark.leftPillarBottom.x, mark.leftPillarBottom.y);
  path.moveTo(mark.rightPillarTop.x, mark.rightPillarTop.y);
  path.lineTo(mark.rightPillarBottom.x, mark.rightPillarBottom.y);
  return path;
}

DizevuMarkView::DizevuMarkView(double lineWidth, QColor colour, QWidget* parent)
    : QWidget(parent), lineWidth_(lineWidth), colour_(colour) {}

void DizevuMarkView::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  // The palette is read at each paint, so a mark without its own colour follows palette changes.
  QPen pen(colour_.isValid() ? colour_ : palette().color(QPalette::WindowText), lineWidth_);
  pen.setCapStyle(Qt::RoundCap);
  pen.setJoinStyle(Qt::RoundJoin);
  pen.setMiterLimit(10);
  painter.setPen(pen);
  painter.setBrush(Qt::NoBrush);
  painter.drawPath(dizevuMarkPath(QRectF(rect())));
}

namespace DizevuMarkImage {

QImage statusItemImage(double side, qreal devicePixelRatio, QColor colour) {
  // Physical pixels: side 18 at ratio 2 gives 36. At least 1, since a zero-sized image is null and
  // cannot be painted on.
  const int pixels = std::max(1, static_cast<int>(std::lround(side * devicePixelRatio)));
  QImage image(pixels, pixels, QImage::Format_ARGB32_Premultiplied);
  // Set before painting starts, so the inset and stroke width below stay in logical units at every
  // ratio.
  image.setDevicePixelRatio(devicePixelRatio);
  // A new QImage holds uninitialised pixels.
  image.fill(Qt::transparent);
  const auto inset = DizevuMark::statusImageRect(side);
  // The stroke turned into its outline and filled, like the status item's own drawing.
  QPainterPathStroker stroker;
  stroker.setWidth(DizevuMark::statusImageLineWidth);
  stroker.setCapStyle(Qt::RoundCap);
  stroker.setJoinStyle(Qt::RoundJoin);
  stroker.setMiterLimit(10);
  const QPainterPath outline =
      stroker.createStroke(dizevuMarkPath(QRectF(inset.x, inset.y, inset.width, inset.height)));
  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  painter.setBrush(colour);
  painter.drawPath(outline.simplified());
  return image;
}

QIcon statusItemIcon(double side) {
  QIcon icon;
  // For side 18 this adds pixmaps of 18 and 36 pixels.
  for (const qreal ratio : {1.0, 2.0}) icon.addPixmap(QPixmap::fromImage(statusItemImage(side, ratio)));
  icon.setIsMask(true);
  return icon;
}

}  // namespace DizevuMarkImage

}  // namespace ZozoridOziza::Views
