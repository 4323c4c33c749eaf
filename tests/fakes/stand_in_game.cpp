// A stand-in for the game's window, for the screen reader's tests: a plain X
// window that draws known words in large DejaVu text where the game draws the
// HUD panels the reader watches ("target", "scan", "cargo") and in the
// top-right corner that `stats` reads.
//   stand_in_game fullscreen      covers the screen, as the game does
//   stand_in_game WIDTHxHEIGHT    a window of that client size
// Its process name is the last part of argv[0] (the test starts it as
// ...\StarCitizen.exe or as a launcher). Once the window shows its words at
// their final size it prints one "word TEXT X Y WIDTH HEIGHT" line per word
// (boxes in window pixels), then "ready 0xID"; it ends when stdin closes.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <cairo.h>
#include <poll.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "screen_reader/geometry.hpp"

namespace {

using kv3::screen_reader::Rect;

struct Word {
  std::string text;
  Rect box;
};

// Where each word goes at a client size: centred in its HUD panel, and in the
// top-right corner.
std::vector<std::pair<std::string, Rect>> places(int width, int height) {
  const Rect client{0, 0, width, height};
  std::vector<std::pair<std::string, Rect>> out;
  const std::pair<std::string_view, const char*> panels[] = {
      {"watch-cockpit", "ALPHA"}, {"watch-mining", "BRAVO"}, {"watch-mining", "DELTA"}};
  size_t mining = 0;
  for (const auto& [mode, word] : panels) {
    auto areas = *kv3::screen_reader::watch_areas(mode);
    const auto& area = mode == "watch-mining" ? areas[mining++] : areas[0];
    if (auto r = kv3::screen_reader::watch_rect(client, area)) out.emplace_back(word, *r);
  }
  const Rect corner = kv3::screen_reader::stats_crop(client);
  out.emplace_back("ECHO", Rect{corner.x + corner.width / 2, corner.y, corner.width / 2, corner.height / 2});
  return out;
}

// Drawn in memory and put on the window whole: cairo's X backend keeps
// per-display records that it never frees.
std::vector<Word> draw(Display* dpy, Window win, int width, int height) {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
  cairo_t* cr = cairo_create(surface);
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_paint(cr);
  cairo_set_source_rgb(cr, 0, 0, 0);
  cairo_select_font_face(cr, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_BOLD);
  cairo_set_font_size(cr, 40);
  std::vector<Word> drawn;
  for (const auto& [text, area] : places(width, height)) {
    cairo_text_extents_t ext;
    cairo_text_extents(cr, text.c_str(), &ext);
    const double x = area.x + (area.width - ext.width) / 2 - ext.x_bearing;
    const double y = area.y + (area.height - ext.height) / 2 - ext.y_bearing;
    cairo_move_to(cr, x, y);
    cairo_show_text(cr, text.c_str());
    drawn.push_back({text, Rect{static_cast<int>(x + ext.x_bearing), static_cast<int>(y + ext.y_bearing),
                                static_cast<int>(ext.width + 1), static_cast<int>(ext.height + 1)}});
  }
  cairo_destroy(cr);
  cairo_surface_flush(surface);
  // RGB24 is 32 bits a pixel in the machine's byte order, as a depth-24
  // TrueColor visual's ZPixmap.
  const int screen = DefaultScreen(dpy);
  XImage* image = XCreateImage(dpy, DefaultVisual(dpy, screen), static_cast<unsigned>(DefaultDepth(dpy, screen)),
                               ZPixmap, 0, reinterpret_cast<char*>(cairo_image_surface_get_data(surface)),
                               static_cast<unsigned>(width), static_cast<unsigned>(height), 32,
                               cairo_image_surface_get_stride(surface));
  if (image) {
    XPutImage(dpy, win, DefaultGC(dpy, screen), image, 0, 0, 0, 0, static_cast<unsigned>(width),
              static_cast<unsigned>(height));
    image->data = nullptr;  // the surface's
    XDestroyImage(image);
  }
  cairo_surface_destroy(surface);
  XSync(dpy, False);
  return drawn;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: stand_in_game fullscreen | WIDTHxHEIGHT\n");
    return 2;
  }
  std::string name = argv[0];
  if (auto cut = name.find_last_of("\\/"); cut != std::string::npos) name = name.substr(cut + 1);
  prctl(PR_SET_NAME, name.substr(0, 15).c_str());

  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) {
    std::fprintf(stderr, "no X display\n");
    return 1;
  }
  const bool fullscreen = std::strcmp(argv[1], "fullscreen") == 0;
  int width = DisplayWidth(dpy, DefaultScreen(dpy)), height = DisplayHeight(dpy, DefaultScreen(dpy));
  const int screen_width = width, screen_height = height;
  if (!fullscreen && std::sscanf(argv[1], "%dx%d", &width, &height) != 2) return 2;

  Window win = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, static_cast<unsigned>(width),
                                   static_cast<unsigned>(height), 0, 0, WhitePixel(dpy, DefaultScreen(dpy)));
  XStoreName(dpy, win, name.c_str());
  if (fullscreen) {
    Atom state = XInternAtom(dpy, "_NET_WM_STATE", False);
    Atom full = XInternAtom(dpy, "_NET_WM_STATE_FULLSCREEN", False);
    XChangeProperty(dpy, win, state, XA_ATOM, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&full), 1);
  } else {
    XSizeHints hints{};  // exactly this size
    hints.flags = PMinSize | PMaxSize;
    hints.min_width = hints.max_width = width;
    hints.min_height = hints.max_height = height;
    XSetWMNormalHints(dpy, win, &hints);
  }
  XSelectInput(dpy, win, ExposureMask | StructureNotifyMask);
  XMapWindow(dpy, win);
  XFlush(dpy);

  bool reported = false;
  while (true) {
    while (XPending(dpy) > 0) {
      XEvent ev;
      XNextEvent(dpy, &ev);
      if (ev.type == ConfigureNotify) {
        width = ev.xconfigure.width;
        height = ev.xconfigure.height;
      }
      if (ev.type != Expose || ev.xexpose.count != 0) continue;
      auto words = draw(dpy, win, width, height);
      const bool final_size = !fullscreen || (width == screen_width && height == screen_height);
      if (!reported && final_size) {
        for (const auto& w : words)
          std::printf("word %s %d %d %d %d\n", w.text.c_str(), w.box.x, w.box.y, w.box.width, w.box.height);
        std::printf("ready 0x%lx\n", win);
        std::fflush(stdout);
        reported = true;
      }
    }
    pollfd fds[2] = {{ConnectionNumber(dpy), POLLIN, 0}, {0, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents) {
      char buf[256];
      if (read(0, buf, sizeof buf) <= 0) break;
    }
  }
  XCloseDisplay(dpy);
  // Cairo keeps its font caches until told: a clean end for the leak checker.
  cairo_debug_reset_static_data();
  return 0;
}
