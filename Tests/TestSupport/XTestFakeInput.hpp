#pragma once

// XTEST's FakeInput request, for the small helpers that act on a test's X display as a person would
// (a key typed, a pointer moved and clicked), so that grabs, popups, menus and trays see real events.

#include <sys/uio.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>

#include <cstdint>
#include <cstdlib>

namespace CorvaneTesting::XTest {

inline xcb_extension_t extension = {"XTEST", 0};

// The protocol's FakeInput; libxcb fills in the opcodes and the length.
struct FakeInput {
  uint8_t majorOpcode;
  uint8_t minorOpcode;
  uint16_t length;
  uint8_t type;
  uint8_t detail;
  uint8_t pad0[2];
  uint32_t time;
  xcb_window_t root;
  uint8_t pad1[8];
  int16_t rootX;
  int16_t rootY;
  uint8_t pad2[7];
  uint8_t deviceId;
};
static_assert(sizeof(FakeInput) == 36, "the protocol's FakeInput is 36 bytes");

inline constexpr uint8_t fakeInputOpcode = 2;

// Whether the display has the extension.
inline bool present(xcb_connection_t* connection) {
  const xcb_query_extension_reply_t* reply = xcb_get_extension_data(connection, &extension);
  return reply != nullptr && reply->present;
}

// One event (a key or button pressed or released, the pointer moved to x, y), acted on by the server
// before this returns.
inline void fakeInput(xcb_connection_t* connection, xcb_window_t root, uint8_t type, uint8_t detail, int16_t x = 0,
                      int16_t y = 0) {
  static const xcb_protocol_request_t request = {2, &extension, fakeInputOpcode, 1};
  FakeInput body{};
  body.type = type;
  body.detail = detail;
  body.root = root;
  body.rootX = x;
  body.rootY = y;
  // Two leading vectors are libxcb's own; the request is a whole number of 4-byte words already.
  iovec parts[4] = {};
  parts[2].iov_base = &body;
  parts[2].iov_len = sizeof body;
  xcb_send_request(connection, 0, parts + 2, &request);
  // A round trip: the server has acted on the event before the next one goes.
  std::free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
}

}  // namespace CorvaneTesting::XTest
