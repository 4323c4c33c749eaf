/*
 * Finds the window in front through X11, decides whether it belongs to the game, and copies part
 * of the root window into an Image. A Screen owns its display connection from open to destruction.
 * The id from active_window goes to owner_of and client_area, and the rectangle that client_area
 * returns is in root coordinates, as copy expects. X errors arrive late and set one flag shared by
 * the process, so client_area and copy clear it, send their requests, synchronise, and only then
 * read it.
 */
#include "screen.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <filesystem>
#include <vector>

#include "platform/game_process.hpp"

namespace kv3::screen_reader {
namespace {

// Protocol errors (a window that went away between two requests) are
// answered by the request's own result, never by ending the reader.
bool x_failed = false;
int note_error(Display*, XErrorEvent*) {
  x_failed = true;
  return 0;
}

// How many bits to shift a channel mask right to bring it to bits 0..7.
int shift_of(unsigned long mask) {
  // For mask 0xFF0000 the result is 16, and for 0xF800 it is 11 + 5 - 8 = 8. A channel narrower
  // than 8 bits at the bottom gives a negative value: 0x1F gives -3.
  int shift = 0;
  while (mask && !(mask & 1)) {
    mask >>= 1;
    ++shift;
  }
  int width = 0;
  while (mask & 1) {
    mask >>= 1;
    ++width;
  }
  return shift + width - 8;
}

uint32_t channel(unsigned long pixel, unsigned long mask, int shift) {
  const unsigned long v = pixel & mask;
  // A negative shift moves the bits left, so a full five-bit channel 0x1F becomes 0xF8.
  return static_cast<uint32_t>((shift >= 0 ? v >> shift : v << -shift) & 0xFF);
}

}  // namespace

Screen::Screen(Display* display) : display_(display) {}
Screen::~Screen() { XCloseDisplay(display_); }

Result<std::unique_ptr<Screen>> Screen::open() {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return fail("The X display could not be opened.");
  XSetErrorHandler(note_error);
  return std::unique_ptr<Screen>(new Screen(display));
}

unsigned long Screen::active_window() {
  const Atom active = XInternAtom(display_, "_NET_ACTIVE_WINDOW", False);
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  unsigned long window = 0;
  // Asks for a single item. Xlib hands out items of format 32 as longs, even where a long has 64
  // bits, hence the cast below.
  if (XGetWindowProperty(display_, DefaultRootWindow(display_), active, 0, 1, False, XA_WINDOW, &type, &format,
                         &count, &after, &data) == Success &&
      type == XA_WINDOW && format == 32 && count == 1 && data)
    window = reinterpret_cast<unsigned long*>(data)[0];
  // The buffer can be set even when the type or count did not match, so it is freed outside the
  // test.
  if (data) XFree(data);
  return window;
}

Screen::Owner Screen::owner_of(unsigned long window) {
  if (window == 0) return Owner::NotGame;
  const int pid = platform::x11_client_pid(display_, window);
  std::error_code ec;
  // The error_code overload keeps a failed lookup from throwing; it counts as a missing process
  // and gives Unknown.
  if (pid <= 0 || !std::filesystem::exists("/proc/" + std::to_string(pid), ec)) return Owner::Unknown;
  return platform::process_is_game(pid) ? Owner::Game : Owner::NotGame;
}

std::optional<Rect> Screen::client_area(unsigned long window) {
  x_failed = false;
  XWindowAttributes attributes{};
  const Status got = XGetWindowAttributes(display_, window, &attributes);
  int x = 0, y = 0;
  ::Window child = 0;
  const Bool translated =
      got ? XTranslateCoordinates(display_, window, DefaultRootWindow(display_), 0, 0, &x, &y, &child) : False;
  // Waits until the server has answered everything sent, so that an error has reached note_error
  // before x_failed is read.
  XSync(display_, False);
  if (!got || !translated || x_failed) return std::nullopt;
  // The position is kept but the size is zeroed, which client_size_usable rejects.
  if (attributes.map_state != IsViewable) return Rect{x, y, 0, 0};
  return Rect{x, y, attributes.width, attributes.height};
}

Result<Image> Screen::copy(const Rect& area) {
  // Starts black at the full requested size, so parts of the area outside the root window stay
  // black and the rest keeps its place.
  Image image = blank_image({area.width, area.height});
  if (!image) return fail("The screen could not be copied.");
  XWindowAttributes root{};
  XGetWindowAttributes(display_, DefaultRootWindow(display_), &root);
  const int left = std::max(area.x, 0), top = std::max(area.y, 0);
  const int right = std::min(area.x + area.width, root.width), bottom = std::min(area.y + area.height, root.height);
  // An area wholly outside the root window succeeds with the black image.
  if (right <= left || bottom <= top) return image;

  x_failed = false;
  XImage* shot = XGetImage(display_, DefaultRootWindow(display_), left, top, static_cast<unsigned>(right - left),
                           static_cast<unsigned>(bottom - top), AllPlanes, ZPixmap);
  XSync(display_, False);
  if (!shot || x_failed) {
    if (shot) XDestroyImage(shot);
    return fail("The screen could not be copied.");
  }
  // In this layout a pixel word can be read directly as 0x00RRGGBB in host byte order, sparing an
  // XGetPixel call per pixel. Its top byte may hold anything, since set_row masks it.
  const bool plain = shot->bits_per_pixel == 32 && shot->red_mask == 0xFF0000 && shot->green_mask == 0xFF00 &&
                     shot->blue_mask == 0xFF && shot->byte_order == LSBFirst &&
                     __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;
  const int rs = shift_of(shot->red_mask), gs = shift_of(shot->green_mask), bs = shift_of(shot->blue_mask);
  // One buffer serves all rows: each row overwrites the same columns, and those outside the root
  // window keep their 0.
  std::vector<uint32_t> row(static_cast<size_t>(area.width), 0);
  for (int y = top; y < bottom; ++y) {
    const int sy = y - top;
    for (int x = left; x < right; ++x) {
      const int sx = x - left;
      uint32_t rgb;
      if (plain) {
        // Rows may be padded, so the row start comes from bytes_per_line and not from the width.
        rgb = reinterpret_cast<const uint32_t*>(shot->data + static_cast<ptrdiff_t>(sy) * shot->bytes_per_line)[sx];
      } else {
        const unsigned long p = XGetPixel(shot, sx, sy);
        rgb = channel(p, shot->red_mask, rs) << 16 | channel(p, shot->green_mask, gs) << 8 |
              channel(p, shot->blue_mask, bs);
      }
      // The column counts from the unclipped edge: with area.x at -100, screen column 0 lands in
      // image column 100.
      row[static_cast<size_t>(x - area.x)] = rgb;
    }
    set_row(image, y - area.y, row.data());
  }
  XDestroyImage(shot);
  return image;
}

}  // namespace kv3::screen_reader
