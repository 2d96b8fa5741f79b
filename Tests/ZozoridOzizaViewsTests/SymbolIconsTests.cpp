#include <gtest/gtest.h>

#include <QImage>

#include "TestSupport/OffscreenApplication.hpp"
#include "ZozoridOziza/Views/SymbolIcons.hpp"

namespace {

using namespace ZozoridOziza::Views;

class SymbolIconsTest : public ::testing::Test {
 protected:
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
    ASSERT_TRUE(SymbolIcons::has(name));
    const QImage image = SymbolIcons::pixmap(name, Qt::black, 24).toImage();
    EXPECT_EQ(image.size(), QSize(24, 24));
    EXPECT_GT(opaquePixels(image), 10);
  }
}

TEST_F(SymbolIconsTest, SymbolsTakeTheGivenColourAndOpacity) {
  const QColor accent = QColor::fromRgbF(0.12f, 0.62f, 0.59f);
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
  EXPECT_NEAR(faint.pixelColor(24, 24).alpha(), 128, 2);
}

TEST_F(SymbolIconsTest, AnUnknownSymbolDrawsNothingAtItsSize) {
  EXPECT_FALSE(SymbolIcons::has("no.such.symbol"));
  const QPixmap pixmap = SymbolIcons::pixmap("no.such.symbol", Qt::black, 16, 2.0);
  EXPECT_EQ(pixmap.deviceIndependentSize(), QSizeF(16, 16));
  EXPECT_EQ(opaquePixels(pixmap.toImage()), 0);
}

TEST_F(SymbolIconsTest, SharpAtHighPixelRatios) {
  const QPixmap pixmap = SymbolIcons::pixmap("checkmark", Qt::black, 18, 2.0);
  EXPECT_EQ(pixmap.size(), QSize(36, 36));
  EXPECT_EQ(pixmap.devicePixelRatio(), 2.0);
}

}  // namespace
