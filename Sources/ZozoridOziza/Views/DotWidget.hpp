#pragma once

#include <QColor>
#include <QWidget>

namespace ZozoridOziza::Views {

// A filled circle of a colour, optionally with a glow.
class DotWidget : public QWidget {
 public:
  DotWidget(QColor colour, int side, bool glow = false, QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QColor colour_;
  bool glow_;
};

}  // namespace ZozoridOziza::Views
