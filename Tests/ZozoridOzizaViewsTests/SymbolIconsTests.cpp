/*
 * Draws symbols to images on an offscreen application and judges them by their pixels, mostly by
 * alpha. One helper counts pixels with any ink; the other counts separate shapes, which tells two
 * similar outlines apart. The tests share no state beyond the application, which has to exist
 * before the first pixmap is made.
 */
#include <gtest/gtest.h>

#include <QImage>
#include <QPoint>
#include <vector>

#include "TestSupport/OffscreenApplication.hpp"
#include "ZozoridOziza/Views/SymbolIcons.hpp"

namespace {

using namespace ZozoridOziza::Views;

class SymbolIconsTest : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite, because Qt needs a GUI application before it can
  // make a QPixmap.
  static void SetUpTestSuite() { CorvaneTesting::offscreenApplication(); }
};

int opaquePixels(const QImage& image) {
  int count = 0;
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) count += qAlpha(image.pixel(x, y)) > 0 ? 1 : 0;
  }
  return count;
}

TEST_F(SymbolIconsTest, EverySymbolTheScreensNameIsBundledAndDraws) {
  const char* named[] = {"bubble.left.and.bubble.right", "plus", "exclamationmark.circle", "doc.on.doc",
                         "checkmark", "lock", "person.crop.circle.badge.checkmark", "chevron.right",
                         "chevron.left", "ellipsis.circle", "ellipsis", "bell.slash", "bell",
                         "person.badge.minus", "exclamationmark.triangle", "speaker.wave.2", "power",
                         "laptopcomputer", "waveform.path.ecg"};
  for (const char* name : named) {
    SCOPED_TRACE(name);
    // A missing name ends the test here; the checks below let the loop go on to the next name. The
    // trace adds the name to either failure.
    ASSERT_TRUE(SymbolIcons::has(name));
    const QImage image = SymbolIcons::pixmap(name, Qt::black, 24).toImage();
    EXPECT_EQ(image.size(), QSize(24, 24));
    EXPECT_GT(opaquePixels(image), 10);
  }
}

// How many separate pieces a symbol is drawn in: groups of clearly covered pixels that touch.
int drawnPieces(const QImage& image) {
  const int width = image.width();
  // One flag per pixel in row order, so (x, y) is at y * width + x; in a 96-wide image (5, 2) is
  // at 197.
  std::vector<bool> seen(static_cast<std::size_t>(width * image.height()), false);
  // The threshold of 96 out of 255 leaves out faint edge pixels, which could otherwise join two
  // shapes that lie close together.
  const auto covered = [&image](int x, int y) { return qAlpha(image.pixel(x, y)) > 96; };
  int pieces = 0;
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < width; ++x) {
      if (seen[static_cast<std::size_t>(y * width + x)] || !covered(x, y)) continue;
      ++pieces;
      std::vector<QPoint> pending{{x, y}};
      // A pixel is marked when it is queued, not when it is taken out, so neighbours cannot queue
      // it twice.
      seen[static_cast<std::size_t>(y * width + x)] = true;
      while (!pending.empty()) {
        const QPoint at = pending.back();
        pending.pop_back();
        // Only the four side neighbours count as touching; shapes that meet at a corner alone stay
        // separate pieces.
        for (const QPoint step : {QPoint(1, 0), QPoint(-1, 0), QPoint(0, 1), QPoint(0, -1)}) {
          const QPoint next = at + step;
          if (!image.rect().contains(next)) continue;
          const auto index = static_cast<std::size_t>(next.y() * width + next.x());
          if (seen[index] || !covered(next.x(), next.y())) continue;
          seen[index] = true;
          pending.push_back(next);
        }
      }
    }
  }
  return pieces;
}

TEST_F(SymbolIconsTest, TheSettingsSymbolIsAGearNotASun) {
  // A gear's teeth stand on its rim: its outline is one piece, with the hub inside it. The sun's
  // rays stand apart from its disc.
  const QImage gear = SymbolIcons::pixmap("gearshape", Qt::black, 96).toImage();
  const QImage sun = SymbolIcons::pixmap("sun.max", Qt::black, 96).toImage();
  // Two pieces are the toothed rim and the hub; the sun's nine are its disc and eight rays.
  EXPECT_EQ(drawnPieces(gear), 2);
  EXPECT_EQ(drawnPieces(sun), 9);
  // The teeth reach out as far as the sun's rays do, so the gear reads as such at small sizes too.
  const auto reachesRight = [](const QImage& image) {
    int reach = 0;
    // Scans the middle row from the centre to the right edge and keeps the last covered x, or 0 if
    // there is none. Reaching 84 means 36 of the 48 pixels from the centre.
    for (int x = 48; x < image.width(); ++x) {
      if (qAlpha(image.pixel(x, 48)) > 96) reach = x;
    }
    return reach;
  };
  EXPECT_GE(reachesRight(gear), 84);
  EXPECT_NE(gear, sun);
}

TEST_F(SymbolIconsTest, SymbolsTakeTheGivenColourAndOpacity) {
  const QColor accent = QColor::fromRgbF(0.12f, 0.62f, 0.59f);
  // The channels round to bytes: 0.12 * 255 = 30.6 gives 31 (1f), 158.1 gives 158 (9e) and 150.45
  // gives 150 (96).
  EXPECT_NE(SymbolIcons::svg("plus", accent).find("#1f9e96"), std::string::npos);
  const QImage image = SymbolIcons::pixmap("plus", accent, 48).toImage().convertToFormat(QImage::Format_ARGB32);
  // The middle of the cross is fully covered by both strokes.
  const QColor centre = image.pixelColor(24, 24);
  EXPECT_EQ(centre.alpha(), 255);
  EXPECT_NEAR(centre.red(), 0x1f, 2);
  EXPECT_NEAR(centre.green(), 0x9e, 2);
  EXPECT_NEAR(centre.blue(), 0x96, 2);

  QColor halfBlack(Qt::black);
  halfBlack.setAlphaF(0.5f);
  const QImage faint = SymbolIcons::pixmap("plus", halfBlack, 48).toImage().convertToFormat(QImage::Format_ARGB32);
  // Half of 255 is about 128. Two strokes each painted at half opacity would add up to about 191
  // where they cross, so this also shows that the opacity applies once to the whole symbol.
  EXPECT_NEAR(faint.pixelColor(24, 24).alpha(), 128, 2);
}

TEST_F(SymbolIconsTest, AnUnknownSymbolDrawsNothingAtItsSize) {
  EXPECT_FALSE(SymbolIcons::has("no.such.symbol"));
  const QPixmap pixmap = SymbolIcons::pixmap("no.such.symbol", Qt::black, 16, 2.0);
  // The size in logical units stays 16 although the ratio is 2.0.
  EXPECT_EQ(pixmap.deviceIndependentSize(), QSizeF(16, 16));
  EXPECT_EQ(opaquePixels(pixmap.toImage()), 0);
}

TEST_F(SymbolIconsTest, SharpAtHighPixelRatios) {
  const QPixmap pixmap = SymbolIcons::pixmap("checkmark", Qt::black, 18, 2.0);
  EXPECT_EQ(pixmap.size(), QSize(36, 36));
  EXPECT_EQ(pixmap.devicePixelRatio(), 2.0);
}

}  // namespace
