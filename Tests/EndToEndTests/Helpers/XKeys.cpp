// corvane-x-keys KEY...: presses and releases each key on $DISPLAY through the XTEST extension, one
// after the other, as a person types them, so that the focused window, a popup's grab or an open
// menu sees real key events. A key is an X key name ("Tab", "Return", "Up", "space"), with
// "Shift+" before it for a key pressed with Shift held, or "text:" and printable ASCII characters,
// each typed as its key (with Shift where the keyboard has it only so, as "@"). Exits 1 when there
// is no display, it has no XTEST or a key is not on its keyboard, 2 on a wrong argument list.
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

struct KeyCode {
  uint8_t code;
  bool shifted;
};

// The key code that gives the key symbol on the display's keyboard: unshifted where it can, else
// with Shift when `orShifted`.
std::optional<KeyCode> keycodeOf(xcb_connection_t* connection, xcb_keysym_t keysym, bool orShifted = false) {
  const xcb_setup_t* setup = xcb_get_setup(connection);
  const uint8_t count = setup->max_keycode - setup->min_keycode + 1;
  xcb_get_keyboard_mapping_reply_t* mapping = xcb_get_keyboard_mapping_reply(
      connection, xcb_get_keyboard_mapping(connection, setup->min_keycode, count), nullptr);
  if (!mapping) return std::nullopt;
  const xcb_keysym_t* symbols = xcb_get_keyboard_mapping_keysyms(mapping);
  std::optional<KeyCode> found;
  for (int column = 0; column < (orShifted ? 2 : 1) && !found && column < mapping->keysyms_per_keycode; ++column) {
    for (int code = 0; code < count && !found; ++code) {
      if (symbols[code * mapping->keysyms_per_keycode + column] == keysym) {
        found = KeyCode{static_cast<uint8_t>(setup->min_keycode + code), column == 1};
      }
    }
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
  const auto shiftKey = keycodeOf(connection, keysyms().at("Shift_L"));
  int status = 0;
  const auto press = [&](const KeyCode& key, bool shifted) {
    if (shifted) fakeInput(connection, root, XCB_KEY_PRESS, shiftKey->code);
    fakeInput(connection, root, XCB_KEY_PRESS, key.code);
    fakeInput(connection, root, XCB_KEY_RELEASE, key.code);
    if (shifted) fakeInput(connection, root, XCB_KEY_RELEASE, shiftKey->code);
  };
  for (int index = 1; index < argc && status == 0; ++index) {
    std::string name = argv[index];
    if (name.rfind("text:", 0) == 0) {
      for (const char character : name.substr(5)) {
        if (character < 0x20 || character > 0x7e) {
          status = 2;
          break;
        }
        // Printable ASCII characters are their own X key symbols.
        const auto code = keycodeOf(connection, static_cast<xcb_keysym_t>(character), true);
        if (!code || (code->shifted && !shiftKey)) {
          status = 1;
          break;
        }
        press(*code, code->shifted);
      }
      continue;
    }
    const bool shifted = name.rfind("Shift+", 0) == 0;
    if (shifted) name.erase(0, 6);
    const auto known = keysyms().find(name);
    if (known == keysyms().end()) {
      std::fprintf(stderr, "corvane-x-keys: unknown key %s\n", argv[index]);
      status = 2;
      break;
    }
    const auto code = keycodeOf(connection, known->second);
    if (!code || (shifted && !shiftKey)) {
      status = 1;
      break;
    }
    press(*code, shifted);
  }
  xcb_disconnect(connection);
  return status;
}
