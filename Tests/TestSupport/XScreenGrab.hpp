#pragma once

// The whole screen of a test's X display, read through a connection of the test's own (GetImage on
// the root window, as a screenshot program reads it). The tray tests look at the screen many times a
// second while they wait for what it shows: a screenshot program started for each look cost a
// process's start (Qt's platform plugin, under the sanitizers) and a PNG written and read back, which
// on two busy cores took longer than most of the states the tests wait for.

#include <xcb/xcb.h>

#include <QImage>

#include <cstdint>
#include <cstdlib>
#include <string>

namespace CorvaneTesting {

class XScreenGrab {
 public:
  // `display`: ":N".
  explicit XScreenGrab(const std::string& display) : connection_(xcb_connect(display.c_str(), nullptr)) {}
  ~XScreenGrab() { xcb_disconnect(connection_); }
  XScreenGrab(const XScreenGrab&) = delete;
  XScreenGrab& operator=(const XScreenGrab&) = delete;

  // The screen now, as RGB32; a null image when the display cannot be read or keeps its pixels in a
  // layout other than 24 bits in 32 (every display the tests start).
  QImage grab() {
    if (xcb_connection_has_error(connection_)) return {};
    const xcb_setup_t* setup = xcb_get_setup(connection_);
    const xcb_screen_t* screen = xcb_setup_roots_iterator(setup).data;
    if (screen == nullptr || screen->root_depth != 24 || setup->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST) {
      return {};
    }
    int bitsPerPixel = 0;
    for (xcb_format_iterator_t format = xcb_setup_pixmap_formats_iterator(setup); format.rem; xcb_format_next(&format)) {
      if (format.data->depth == screen->root_depth) bitsPerPixel = format.data->bits_per_pixel;
    }
    if (bitsPerPixel != 32) return {};
    const int width = screen->width_in_pixels;
    const int height = screen->height_in_pixels;
    xcb_get_image_reply_t* reply = xcb_get_image_reply(
        connection_,
        xcb_get_image(connection_, XCB_IMAGE_FORMAT_Z_PIXMAP, screen->root, 0, 0, static_cast<uint16_t>(width),
                      static_cast<uint16_t>(height), ~0u),
        nullptr);
    if (reply == nullptr) return {};
    QImage image;
    const std::size_t rowBytes = static_cast<std::size_t>(width) * 4;
    if (xcb_get_image_data_length(reply) >= 0 &&
        static_cast<std::size_t>(xcb_get_image_data_length(reply)) >= rowBytes * static_cast<std::size_t>(height)) {
      // The pad byte is undefined and RGB32 wants it opaque: Qt's own conversion sets it (a loop over
      // the pixels here would run unoptimised, as the tests' code is built).
      image = QImage(xcb_get_image_data(reply), width, height, static_cast<qsizetype>(rowBytes), QImage::Format_ARGB32)
                  .convertToFormat(QImage::Format_RGB32);
    }
    std::free(reply);
    return image;
  }

 private:
  xcb_connection_t* connection_;
};

}  // namespace CorvaneTesting
