#pragma once

#include <string>
#include <vector>

class QWidget;

namespace CorvaneTesting {

// What keeps a person from reading a text of a laid-out widget tree, one line per fault, naming the
// text: a text cut off (wider or taller than the rect it is drawn in, with no ellipsis; a text of
// several lines given less height than its lines; a text that runs past a container that clips it),
// or two shown texts lying over each other. A label that elides on purpose (ends its last line in an
// ellipsis where the room runs out) is read as it draws itself, and is cut too where it shows less
// than its first word (a title reduced to "…", a name to "Co…", says nothing). Texts scrolled out of a scrolling
// area's view are still checked for cuts (the area scrolls only up and down), and are not compared
// for overlaps. Labels, the popover's own buttons and Qt's buttons are read; text fields and text
// boxes scroll their text and are left alone.
std::vector<std::string> textFitFaults(const QWidget& root);

}  // namespace CorvaneTesting
