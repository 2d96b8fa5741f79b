// corvane-x-keys KEY...: presses and releases each key on $DISPLAY through the XTEST extension, one
// after the other, as a person types them, so that the focused window, a popup's grab or an open
// menu sees real key events. A key is an X key name ("Tab", "Return", "Up", "space"), with
// "Shift+" before it for a key pressed with Shift held. Exits 1 when there is no display, it has no
// XTEST or a key is not on its keyboard, 2 on a wrong argument list.
#include <xcb/xcb.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include "../../TestSupport/XTestFakeInput.hpp"

namespace {

using CorvaneTesting::XTest::fakeInput;

const std::map<std::string, xcb_keysym_t>& keysyms() {
  static const std::map<std::string, xcb_keysym_t> names{
      {"Tab", 0xff09},  {"Return", 0xff0d}, {"Escape", 0xff1b}, {"Up", 0xff52},
      {"Down", 0xff54}, {"space", 0x0020},  {"Shift_L", 0xffe1},
  };
  return names;
}

// The key code that gives the key symbol unshifted on the display's keyboard.
std::optional<uint8_t> keycodeOf(xcb_connection_t* connection, xcb_keysym_t keysym) {
  const xcb_setup_t* setup = xcb_get_setup(connection);
  const uint8_t count = setup->max_keycode - setup->min_keycode + 1;
  xcb_get_keyboard_mapping_reply_t* mapping = xcb_get_keyboard_mapping_reply(
      connection, xcb_get_keyboard_mapping(connection, setup->min_keycode, count), nullptr);
  if (!mapping) return std::nullopt;
  const xcb_keysym_t* symbols = xcb_get_keyboard_mapping_keysyms(mapping);
  std::optional<uint8_t> found;
  for (int code = 0; code < count && !found; ++code) {
    if (symbols[code * mapping->keysyms_per_keycode] == keysym) found = static_cast<uint8_t>(setup->min_keycode + code);
  }
  std::free(mapping);
  return found;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("usage: corvane-x-keys KEY...\n", stderr);
    return 2;
  }
  xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(connection)) return 1;
  if (!CorvaneTesting::XTest::present(connection)) {
    xcb_disconnect(connection);
    return 1;
  }
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
  const auto shift = keycodeOf(connection, keysyms().at("Shift_L"));
  int status = 0;
  for (int index = 1; index < argc && status == 0; ++index) {
    std::string name = argv[index];
    const bool shifted = name.rfind("Shift+", 0) == 0;
    if (shifted) name.erase(0, 6);
    const auto known = keysyms().find(name);
    if (known == keysyms().end()) {
      std::fprintf(stderr, "corvane-x-keys: unknown key %s\n", argv[index]);
      status = 2;
      break;
    }
    const auto code = keycodeOf(connection, known->second);
    if (!code || (shifted && !shift)) {
      status = 1;
      break;
    }
    if (shifted) fakeInput(connection, root, XCB_KEY_PRESS, *shift);
    fakeInput(connection, root, XCB_KEY_PRESS, *code);
    fakeInput(connection, root, XCB_KEY_RELEASE, *code);
    if (shifted) fakeInput(connection, root, XCB_KEY_RELEASE, *shift);
  }
  xcb_disconnect(connection);
  return status;
}
