#pragma once
// What a compositor puts on the screen, watched as it happens: shots of the
// whole screen taken as fast as the X server gives them, and a striped
// window of many colours whose mark tells which shots came after a change.
// Include it last, as x_client.hpp.
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "x_client.hpp"

namespace kv3::test {

// The place of the mark that a striped window shows (see below).
constexpr int kMarkX = 16, kMarkY = 16, kMarkSize = 32;

// Shots of the whole screen taken as fast as the X server gives them, on a
// thread and connection of their own, while the program runs. While asked to
// measure, it keeps the largest share of one colour seen in a shot, and that
// shot; of every shot it tells that share and the colour at the mark.
class ScreenShooter {
 public:
  struct Shot {
    double share = 1;
    unsigned mark = 0;
    uint32_t colour = 0;  // the most common one
  };
  ScreenShooter() : thread_([this] { shoot(); }) {}
  ~ScreenShooter() { stop(); }
  void stop() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // Measures the shots taken while `opening` goes on; -1 measures none.
  void measure(int opening) { opening_ = opening; }
  int measured() const { return measured_; }
  Shot latest() const {
    std::lock_guard lock(mutex_);
    return latest_;
  }
  double worst_share() const {
    std::lock_guard lock(mutex_);
    return worst_share_;
  }
  // Which opening the worst shot was taken in, and its most common colour.
  std::string worst_told() const {
    std::lock_guard lock(mutex_);
    char told[96];
    std::snprintf(told, sizeof told, "in opening %d, mostly #%06x", worst_opening_, worst_colour_);
    return told;
  }
  // The measured shot with the largest share of one colour (the caller unrefs it).
  GdkPixbuf* worst_shot() const {
    std::lock_guard lock(mutex_);
    if (worst_.empty()) return nullptr;
    GdkPixbuf* shot = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, width_, height_);
    for (int y = 0; y < height_; ++y)
      for (int x = 0; x < width_; ++x) {
        const uint32_t p = worst_[size_t(y) * width_ + x];
        guchar* out = gdk_pixbuf_get_pixels(shot) + y * gdk_pixbuf_get_rowstride(shot) + x * 3;
        out[0] = p >> 16 & 0xff, out[1] = p >> 8 & 0xff, out[2] = p & 0xff;
      }
    return shot;
  }

 private:
  void shoot() {
    Display* d = XOpenDisplay(nullptr);
    if (!d) return;
    const Window root = DefaultRootWindow(d);
    const int width = DisplayWidth(d, DefaultScreen(d)), height = DisplayHeight(d, DefaultScreen(d));
    std::unordered_map<uint32_t, int> counts;
    while (!done_) {
      const int opening = opening_;
      const bool measuring = opening >= 0;
      XImage* image = XGetImage(d, root, 0, 0, width, height, AllPlanes, ZPixmap);
      if (!image) continue;
      counts.clear();
      int sampled = 0, most = 0;
      uint32_t colour = 0;
      for (int y = 0; y < height; y += 4)
        for (int x = 0; x < width; x += 4, ++sampled) {
          const uint32_t pixel = XGetPixel(image, x, y) & 0xffffff;
          if (++counts[pixel] > most) most = counts[pixel], colour = pixel;
        }
      const Shot shot{double(most) / sampled, unsigned(XGetPixel(image, kMarkX + kMarkSize / 2, kMarkY + kMarkSize / 2) & 0xffffff),
                      colour};
      std::lock_guard lock(mutex_);
      latest_ = shot;
      if (measuring) ++measured_;
      if (measuring && shot.share > worst_share_) {
        worst_share_ = shot.share;
        worst_opening_ = opening, worst_colour_ = shot.colour;
        width_ = width, height_ = height;
        worst_.resize(size_t(width) * height);
        for (int y = 0; y < height; ++y)
          for (int x = 0; x < width; ++x) worst_[size_t(y) * width + x] = XGetPixel(image, x, y) & 0xffffff;
      }
      XDestroyImage(image);
    }
    XCloseDisplay(d);
  }

  std::atomic<bool> done_{false};
  std::atomic<int> opening_{-1};
  std::atomic<int> measured_{0};
  mutable std::mutex mutex_;
  Shot latest_;
  double worst_share_ = 0;
  int worst_opening_ = -1;
  uint32_t worst_colour_ = 0;
  int width_ = 0, height_ = 0;
  std::vector<uint32_t> worst_;
  std::thread thread_;
};

inline unsigned stripe_colour(int i) { return (unsigned(i) * 0x3f1d27u + 0x204060u) & 0xffffff; }

// A managed window of the test's own over the whole screen, without a frame,
// in sixteen upright stripes of different colours, with a small mark whose
// colour the test changes: a shot that shows the mark's new colour was
// composited after every event the X server had sent before the change.
// It is placed where it asks and brought to the front, so no window left by
// an earlier test covers it. Each mark repaints the whole window: xcompmgr
// may leave the screen black after a full-screen window with an alpha
// channel goes, until what was under it is damaged again.
class StripedWindow {
 public:
  explicit StripedWindow(XClient& x) : x_(x) {
    const Window root = DefaultRootWindow(x.d);
    const int w = DisplayWidth(x.d, DefaultScreen(x.d)), h = DisplayHeight(x.d, DefaultScreen(x.d));
    const Pixmap stripes = XCreatePixmap(x.d, root, w, h, DefaultDepth(x.d, DefaultScreen(x.d)));
    gc_ = XCreateGC(x.d, stripes, 0, nullptr);
    for (int i = 0; i < 16; ++i) {
      XSetForeground(x.d, gc_, stripe_colour(i));
      XFillRectangle(x.d, stripes, gc_, i * w / 16, 0, w / 16 + 1, h);
    }
    XSetWindowAttributes attributes{};
    attributes.background_pixmap = stripes;
    window_ = XCreateWindow(x.d, root, 0, 0, w, h, 0, CopyFromParent, InputOutput, CopyFromParent, CWBackPixmap,
                            &attributes);
    XFreePixmap(x.d, stripes);
    const long no_frame[5] = {2, 0, 0, 0, 0};  // _MOTIF_WM_HINTS: decorations given, none
    XChangeProperty(x.d, window_, x.atom("_MOTIF_WM_HINTS"), x.atom("_MOTIF_WM_HINTS"), 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(no_frame), 5);
    XSizeHints place{};
    place.flags = USPosition | USSize;
    place.width = w, place.height = h;
    XSetWMNormalHints(x.d, window_, &place);
    XStoreName(x.d, window_, "stripes");
    XMapWindow(x.d, window_);
    XSync(x.d, False);
  }
  // Whether the window manager has brought it to the front (it waits up to a minute).
  bool in_front() { return x_.bring_to_front(window_); }
  ~StripedWindow() {
    XFreeGC(x_.d, gc_);
    XDestroyWindow(x_.d, window_);
    XSync(x_.d, False);
  }
  // Paints the stripes again and the mark in a colour no stripe has, new
  // each time; answers it.
  unsigned next_mark() {
    const unsigned colour = 0xff0000 | ++marks_;
    XClearArea(x_.d, window_, 0, 0, 0, 0, False);
    XSetForeground(x_.d, gc_, colour);
    XFillRectangle(x_.d, window_, gc_, kMarkX, kMarkY, kMarkSize, kMarkSize);
    XSync(x_.d, False);
    return colour;
  }

 private:
  XClient& x_;
  Window window_ = 0;
  GC gc_ = nullptr;
  unsigned marks_ = 0;
};

}  // namespace kv3::test
