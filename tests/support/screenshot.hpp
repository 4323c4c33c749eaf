#pragma once
// What a person sees on the screen, saved as <name>.png in $KV3_SCREENSHOT_DIR
// (else the working folder) so that it can be looked at.
#include <gdk/gdk.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "host/window.hpp"

namespace kv3::testing {

// The screen's rectangle as a person sees it (the caller unrefs it), or null
// after a test failure.
inline GdkPixbuf* screen_area(int x, int y, int width, int height) {
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), x, y, width, height);
  if (!shot) ADD_FAILURE() << "the screen could not be read";
  return shot;
}
inline GdkPixbuf* whole_screen() {
  GdkWindow* root = gdk_get_default_root_window();
  return screen_area(0, 0, gdk_window_get_width(root), gdk_window_get_height(root));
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

// The rectangle's shot, saved as <name>.png.
inline GdkPixbuf* save_screen_area(int x, int y, int width, int height, const std::string& name) {
  GdkPixbuf* shot = screen_area(x, y, width, height);
  save_shot(shot, name);
  return shot;
}

// A window's page area.
inline GdkPixbuf* save_screenshot(host::Window& window, const std::string& name) {
  auto at = window.inner_position();
  auto size = window.inner_size();
  if (!at || !size) {
    ADD_FAILURE() << "the window's page area is not known";
    return nullptr;
  }
  return save_screen_area(at->x, at->y, size->width, size->height, name);
}

// The colour of one pixel of a shot, as 0xRRGGBB.
inline unsigned pixel_of(GdkPixbuf* shot, int x, int y) {
  const guchar* p = gdk_pixbuf_get_pixels(shot) + y * gdk_pixbuf_get_rowstride(shot) + x * gdk_pixbuf_get_n_channels(shot);
  return unsigned(p[0]) << 16 | unsigned(p[1]) << 8 | p[2];
}

}  // namespace kv3::testing
