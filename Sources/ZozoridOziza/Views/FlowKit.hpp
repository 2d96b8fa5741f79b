#pragma once

#include <QAbstractButton>
#include <QWidget>

#include <functional>
#include <optional>
#include <string>

#include "ZozoridOziza/Palette.hpp"

namespace ZozoridOziza::Views {

// The capsule action button of the guided-flow windows. Its label wraps onto as many centred lines
// as the width allows and is never cut off; the whole frame, at least 28 high, takes clicks.
class FlowButton final : public QAbstractButton {
 public:
  enum class Role { primary, quiet, destructive };

  FlowButton(const std::string& title, Role role, const Palette& palette, double scale, std::function<void()> action,
             QWidget* parent = nullptr);

  Role role() const { return role_; }

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  // As wide as the label needs when it may take at most `available`: the longest wrapped line and
  // the padding.
  int naturalWidth(int available) const;

  // The capsule's rectangle inside the button, and its fill and text colours (for tests and drawing).
  QRectF capsuleRect() const;
  std::optional<QColor> fillColor() const;
  std::optional<QColor> borderColor() const;
  QColor textColor() const;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QSize labelSize(int availableWidth) const;

  Role role_;
  Palette palette_;
  double scale_;
};

// The title, status line and optional detail at the top of every flow screen.
class FlowScreenHeader final : public QWidget {
 public:
  FlowScreenHeader(const std::string& title, const std::string& statusLine, const std::optional<std::string>& detail,
                   const Palette& palette, double scale, QWidget* parent = nullptr);
};

// The background and edge of a flow or panel surface: raised surface colour, and a 1-point outline
// inside the edge under increased contrast.
void paintSurface(QWidget& widget, const Palette& palette);

}  // namespace ZozoridOziza::Views
