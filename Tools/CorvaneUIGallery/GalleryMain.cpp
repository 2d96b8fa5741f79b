// corvane-ui-gallery: renders every registered screen state of the popover, the set-up form and the
// windows to PNG files with Qt's offscreen platform, and writes manifest.json beside them with what
// each state shows (texts, placeholders, enabled and checked states), so that a reviewer can look at
// every screen without running the application and a test can read what each one offers.
//
//   corvane-ui-gallery [--output DIR] [--list] [NAME-PREFIX ...]
//
// DIR defaults to "gallery" in the working directory. With prefixes only the states whose names begin
// with one of them are rendered. Exits 1 when a state fails to render, is cut shorter than what it
// draws, or shows a text that cannot be read whole (cut off, or lying over another).
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <QApplication>
#include <QFont>
#include <QImage>
#include <QLayout>
#include <QWidget>
#include <nlohmann/json.hpp>

#include "Gallery.hpp"
#include "TestSupport/OffscreenApplication.hpp"
#include "TestSupport/OffscreenTextFit.hpp"

namespace {

bool selected(const std::string& name, const std::vector<std::string>& prefixes) {
  if (prefixes.empty()) return true;
  for (const auto& prefix : prefixes) {
    if (name.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

nlohmann::json describeJSON(const QWidget& widget) {
  nlohmann::json elements = nlohmann::json::array();
  for (const auto& entry : CorvaneTesting::describe(widget)) {
    nlohmann::json element{{"kind", entry.kind}, {"text", entry.text}, {"enabled", entry.enabled}};
    if (!entry.placeholder.empty()) element["placeholder"] = entry.placeholder;
    if (!entry.accessibleName.empty()) element["accessibleName"] = entry.accessibleName;
    if (entry.checked) element["checked"] = *entry.checked;
    elements.push_back(std::move(element));
  }
  return elements;
}

// True when the image holds more than one colour: an all-blank render means the state drew nothing.
bool drewSomething(const QImage& image) {
  if (image.isNull()) return false;
  const QRgb first = image.pixel(0, 0);
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      if (image.pixel(x, y) != first) return true;
    }
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  std::filesystem::path output = "gallery";
  bool listOnly = false;
  std::vector<std::string> prefixes;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--output" && i + 1 < argc) {
      output = argv[++i];
    } else if (argument == "--list") {
      listOnly = true;
    } else if (argument == "--help" || argument == "-h") {
      std::puts("usage: corvane-ui-gallery [--output DIR] [--list] [NAME-PREFIX ...]");
      return 0;
    } else {
      prefixes.push_back(argument);
    }
  }

  QApplication& application = CorvaneTesting::offscreenApplication();
  const QPalette lightPalette = application.palette();
  const QFont galleryFont = QApplication::font();
  std::vector<CorvaneGallery::GalleryState> states;
  try {
    states = CorvaneGallery::allStates();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "corvane-ui-gallery: %s\n", error.what());
    return 1;
  }
  if (listOnly) {
    for (const auto& state : states) std::printf("%s %dx%d\n", state.name.c_str(), state.width, state.height);
    return 0;
  }

  std::filesystem::create_directories(output);
  nlohmann::json manifest = nlohmann::json::object();
  int failures = 0;
  int rendered = 0;
  for (const auto& state : states) {
    if (!selected(state.name, prefixes)) continue;
    if (state.dark) {
      CorvaneTesting::applyDarkPalette(application);
    } else {
      application.setPalette(lightPalette);
    }
    QFont font = galleryFont;
    if (state.fontPoints > 0) font.setPointSizeF(state.fontPoints);
    QApplication::setFont(font);
    std::unique_ptr<QWidget> widget = state.make();
    CorvaneTesting::showAndSettle(*widget, state.width, state.height);
    if (state.afterShow) {
      state.afterShow(*widget);
      CorvaneTesting::settle();
    }
    const QImage image = CorvaneTesting::render(*widget);
    const std::string file = state.name + ".png";
    if (!drewSomething(image) || !image.save(QString::fromStdString((output / file).string()), "PNG")) {
      std::fprintf(stderr, "corvane-ui-gallery: %s did not render\n", state.name.c_str());
      ++failures;
      continue;
    }
    // A picture cut shorter than what it draws at its width would show a state it does not name.
    int needed = widget->minimumSizeHint().height();
    if (widget->hasHeightForWidth()) {
      needed = widget->heightForWidth(widget->width());
    } else if (widget->layout() && widget->layout()->hasHeightForWidth()) {
      needed = widget->layout()->totalHeightForWidth(widget->width());
    }
    if (needed > widget->height()) {
      std::fprintf(stderr, "corvane-ui-gallery: %s is cut off (%d of %d high)\n", state.name.c_str(),
                   widget->height(), needed);
      ++failures;
    }
    // Every text of the picture can be read whole: none cut off, none lying over another.
    const auto faults = state.textsChecked ? CorvaneTesting::textFitFaults(*widget) : std::vector<std::string>{};
    for (const std::string& fault : faults) {
      std::fprintf(stderr, "corvane-ui-gallery: %s: %s\n", state.name.c_str(), fault.c_str());
      ++failures;
    }
    manifest[state.name] = {{"file", file},
                            {"width", widget->width()},
                            {"height", widget->height()},
                            {"dark", state.dark},
                            {"elements", describeJSON(*widget)}};
    widget->hide();
    ++rendered;
  }
  application.setPalette(lightPalette);
  QApplication::setFont(galleryFont);
  std::ofstream(output / "manifest.json") << manifest.dump(2) << '\n';
  std::printf("corvane-ui-gallery: %d states rendered into %s\n", rendered, output.string().c_str());
  return failures == 0 ? 0 : 1;
}
