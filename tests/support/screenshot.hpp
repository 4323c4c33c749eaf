#pragma once
// What a person sees on the screen (a window's page area, a widget, a
// rectangle), saved as <name>.png in $KV3_SCREENSHOT_DIR (else the working
// folder) so that it can be looked at, and what its pixels say: one pixel's
// colour, the commonest colour (a background) and the contrast of text
// against it.
#include <gdk/gdk.h>
#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <tuple>

#include "host/window.hpp"

namespace kv3::testing {

// The screen in `area` (root window coordinates; the caller unrefs it), or
// null where it cannot be read.
inline GdkPixbuf* screen_area(const GdkRectangle& area) {
  if (area.width <= 0 || area.height <= 0) return nullptr;
  return gdk_pixbuf_get_from_window(gdk_get_default_root_window(), area.x, area.y, area.width, area.height);
}

inline GdkPixbuf* whole_screen() {
  GdkWindow* root = gdk_get_default_root_window();
  return screen_area({0, 0, gdk_window_get_width(root), gdk_window_get_height(root)});
}

// Saves a shot as <name>.png.
inline void save_shot(GdkPixbuf* shot, const std::string& name) {
  if (!shot) return;
  const char* out_dir = std::getenv("KV3_SCREENSHOT_DIR");
  const std::string path = std::string(out_dir ? out_dir : ".") + "/" + name + ".png";
  GError* error = nullptr;
  EXPECT_TRUE(gdk_pixbuf_save(shot, path.c_str(), "png", &error, nullptr)) << (error ? error->message : "");
  g_clear_error(&error);
}

// A window's page area, saved as <name>.png (the caller unrefs it), or null
// after a test failure.
inline GdkPixbuf* save_screenshot(host::Window& window, const std::string& name) {
  auto at = window.inner_position();
  auto size = window.inner_size();
  if (!at || !size) {
    ADD_FAILURE() << "the window's page area is not known";
    return nullptr;
  }
  GdkPixbuf* shot = screen_area({at->x, at->y, size->width, size->height});
  if (!shot) {
    ADD_FAILURE() << "the screen could not be read";
    return nullptr;
  }
  save_shot(shot, name);
  return shot;
}

// The colour of one pixel of a shot, as 0xRRGGBB.
inline unsigned pixel_of(GdkPixbuf* shot, int x, int y) {
  const guchar* p = gdk_pixbuf_get_pixels(shot) + y * gdk_pixbuf_get_rowstride(shot) + x * gdk_pixbuf_get_n_channels(shot);
  return unsigned(p[0]) << 16 | unsigned(p[1]) << 8 | p[2];
}

// The screen where `widget` is shown (the caller unrefs it), or null when it
// is not on screen; `where` gets its place on the screen.
inline GdkPixbuf* widget_on_screen(GtkWidget* widget, GdkRectangle* where = nullptr) {
  GdkWindow* window = gtk_widget_get_window(widget);
  if (!window || !gtk_widget_get_mapped(widget)) return nullptr;
  GtkAllocation area;
  gtk_widget_get_allocation(widget, &area);
  int x = 0, y = 0;
  gdk_window_get_origin(window, &x, &y);
  if (!gtk_widget_get_has_window(widget)) x += area.x, y += area.y;
  const GdkRectangle place{x, y, area.width, area.height};
  if (where) *where = place;
  return screen_area(place);
}

inline bool same_pixels(GdkPixbuf* a, GdkPixbuf* b) {
  return gdk_pixbuf_get_width(a) == gdk_pixbuf_get_width(b) && gdk_pixbuf_get_height(a) == gdk_pixbuf_get_height(b) &&
         gdk_pixbuf_get_byte_length(a) == gdk_pixbuf_get_byte_length(b) &&
         std::memcmp(gdk_pixbuf_read_pixels(a), gdk_pixbuf_read_pixels(b), gdk_pixbuf_get_byte_length(a)) == 0;
}

struct Rgb {
  int r = 0, g = 0, b = 0;
  auto operator<=>(const Rgb&) const = default;
};

inline std::string describe(const Rgb& c) {
  char text[8];
  std::snprintf(text, sizeof text, "#%02x%02x%02x", c.r, c.g, c.b);
  return text;
}

// WCAG contrast ratio.
inline double contrast(const Rgb& a, const Rgb& b) {
  auto luminance = [](const Rgb& c) {
    auto linear = [](int v) {
      const double s = v / 255.0;
      return s <= 0.04045 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * linear(c.r) + 0.7152 * linear(c.g) + 0.0722 * linear(c.b);
  };
  const double x = luminance(a), y = luminance(b);
  return (std::max(x, y) + 0.05) / (std::min(x, y) + 0.05);
}

template <class F>
void each_pixel(GdkPixbuf* shot, F&& f) {
  const int channels = gdk_pixbuf_get_n_channels(shot), stride = gdk_pixbuf_get_rowstride(shot);
  const guchar* pixels = gdk_pixbuf_read_pixels(shot);
  for (int y = 0; y < gdk_pixbuf_get_height(shot); ++y)
    for (int x = 0; x < gdk_pixbuf_get_width(shot); ++x) {
      const guchar* p = pixels + y * stride + x * channels;
      f(Rgb{p[0], p[1], p[2]});
    }
}

// The colour most pixels have: the background of an area with text on it.
inline Rgb commonest_colour(GdkPixbuf* shot) {
  std::map<Rgb, int> counts;
  each_pixel(shot, [&](const Rgb& c) { ++counts[c]; });
  auto most = std::max_element(counts.begin(), counts.end(),
                               [](const auto& a, const auto& b) { return a.second < b.second; });
  return most == counts.end() ? Rgb{} : most->first;
}

// The pixel that stands out most from `background` (the core of the text's
// strokes, past their smoothed edges).
inline Rgb most_contrasting(GdkPixbuf* shot, const Rgb& background) {
  Rgb best = background;
  each_pixel(shot, [&](const Rgb& c) {
    if (contrast(c, background) > contrast(best, background)) best = c;
  });
  return best;
}

// What the page area of a window (below its menu bar) shows on screen, as
// shares of its pixels: green ones, and light ones.
struct Look {
  double green = 0, light = 0;
};
inline Look look_of(GdkPixbuf* shot) {
  constexpr int kBelowMenuBar = 40;
  if (!shot || gdk_pixbuf_get_height(shot) <= kBelowMenuBar) return {};
  const int channels = gdk_pixbuf_get_n_channels(shot), stride = gdk_pixbuf_get_rowstride(shot);
  const guchar* pixels = gdk_pixbuf_read_pixels(shot);
  double all = 0, green = 0, light = 0;
  for (int y = kBelowMenuBar; y < gdk_pixbuf_get_height(shot); y += 2)
    for (int x = 0; x < gdk_pixbuf_get_width(shot); x += 2) {
      const guchar* p = pixels + y * stride + x * channels;
      const int r = p[0], g = p[1], b = p[2];
      ++all;
      green += g > r && g > b;
      light += r + g + b > 3 * 160;
    }
  return {green / all, light / all};
}

// The launcher page stands in the window: mostly its green, with the light
// text and buttons of its card. A window that has not painted is black, or
// its own green without text; the workspace window is blue.
inline bool shows_launcher(const Look& look) { return look.green > 0.5 && look.light > 0.005; }

}  // namespace kv3::testing
