#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

class QWidget;

namespace CorvaneGallery {

// One screen state to render: a widget built fresh for it at a fixed size. The name is the PNG's
// file stem and the manifest's key ("popover-home", "setup-register-failed", …); names are unique.
struct GalleryState {
  std::string name;
  int width = 0;
  int height = 0;
  std::function<std::unique_ptr<QWidget>()> make;
  bool dark = false;  // drawn with the dark palette
  // What a person does once the widget is shown, before it is drawn (moving the keyboard).
  std::function<void(QWidget&)> afterShow;
  // Whether the picture must show every text whole (none cut off, none over another).
  bool textsChecked = true;
  // The desktop's text size while the state is made and drawn, as the application font's size in
  // points (10 is the usual desktop font, 30 the largest text size); 0 keeps the gallery's font.
  double fontPoints = 0;
};

// Each source file of the gallery registers the states of its area with a static
//   const bool registered = CorvaneGallery::registerStates(&addMyStates);
// so that a new area needs no change elsewhere.
using StateProvider = void (*)(std::vector<GalleryState>&);
bool registerStates(StateProvider provider);

// Every registered state, sorted by name. Refuses (std::runtime_error) duplicate or empty names.
std::vector<GalleryState> allStates();

}  // namespace CorvaneGallery
