// corvane-x-pointer X Y BUTTON: moves the pointer of $DISPLAY to (X, Y) on the first screen and
// clicks BUTTON there (1 left, 3 right) as a person would, through the XTEST extension, so that
// grabs, popups and trays see a real press and release. The release waits until the press has been
// handled: until a window on the screen maps or unmaps (a popup closing, a menu opening), or, for a
// press that changes no window, 5 s. Exits 1 when there is no display or it has no XTEST, 2 on a
// wrong argument list.
#include <xcb/xcb.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "../../TestSupport/XTestFakeInput.hpp"

namespace {

using CorvaneTesting::XTest::fakeInput;

// Waits until a window that is a child of the root maps or unmaps, or until `limit` passes.
void awaitWindowChange(xcb_connection_t* connection, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline && !xcb_connection_has_error(connection)) {
    xcb_generic_event_t* event = xcb_poll_for_event(connection);
    if (event == nullptr) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    const auto kind = event->response_type & 0x7f;
    std::free(event);
    if (kind == XCB_MAP_NOTIFY || kind == XCB_UNMAP_NOTIFY) return;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fputs("usage: corvane-x-pointer X Y BUTTON\n", stderr);
    return 2;
  }
  const auto x = static_cast<int16_t>(std::atoi(argv[1]));
  const auto y = static_cast<int16_t>(std::atoi(argv[2]));
  const auto button = static_cast<uint8_t>(std::atoi(argv[3]));
  xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(connection)) return 1;
  if (!CorvaneTesting::XTest::present(connection)) {
    xcb_disconnect(connection);
    return 1;
  }
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
  fakeInput(connection, root, XCB_MOTION_NOTIFY, 0, x, y);
  // The application handles a press by what it shows: the windows on the screen are watched from
  // before it, so that no change is missed.
  const uint32_t watched = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
  xcb_change_window_attributes(connection, root, XCB_CW_EVENT_MASK, &watched);
  fakeInput(connection, root, XCB_BUTTON_PRESS, button, x, y);
  awaitWindowChange(connection, std::chrono::seconds(5));
  fakeInput(connection, root, XCB_BUTTON_RELEASE, button, x, y);
  xcb_disconnect(connection);
  return 0;
}
