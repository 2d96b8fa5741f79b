// The bundled symbol icons on one sheet, each with its name, in the accent colour.
#include <QGridLayout>
#include <QLabel>
#include <QWidget>

#include "Gallery.hpp"
#include "ZozoridOziza/Views/SymbolIcons.hpp"

namespace {

// Registers a gallery state during static initialisation, passing symbolSheet along as a function,
// so building widgets waits until something calls it.
std::unique_ptr<QWidget> symbolSheet() {
  auto sheet = std::make_unique<QWidget>();
  auto* grid = new QGridLayout(sheet.get());
  const auto names = ZozoridOziza::Views::SymbolIcons::names();
  const QColor accent = QColor::fromRgbF(0.12f, 0.62f, 0.59f);
  for (std::size_t i = 0; i < names.size(); ++i) {
    // Created without a parent; addWidget below hands both labels to the sheet, which then deletes
    // them.
    auto* icon = new QLabel;
    icon->setPixmap(ZozoridOziza::Views::SymbolIcons::pixmap(names[i], accent, 24));
    auto* name = new QLabel(QString::fromStdString(names[i]));
    // Three icon and name pairs share a row: index 4 gives row 1, icon in column 2, name in column
    // 3.
    const int row = static_cast<int>(i / 3);
    const int column = static_cast<int>(i % 3) * 2;
    grid->addWidget(icon, row, column);
    grid->addWidget(name, row, column + 1);
  }
  return sheet;
}

void addSymbolStates(std::vector<CorvaneGallery::GalleryState>& states) {
  states.push_back({"symbols", 720, 320, symbolSheet});
}

const bool registered = CorvaneGallery::registerStates(&addSymbolStates);

}  // namespace
