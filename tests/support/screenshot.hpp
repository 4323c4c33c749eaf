#pragma once
// A window's page area as a person sees it, saved as <name>.png in
// $KV3_SCREENSHOT_DIR (else the working folder) so that it can be looked at.
#include <gdk/gdk.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "host/window.hpp"

namespace kv3::testing {

// The shot (the caller unrefs it), or null after a test failure.
inline GdkPixbuf* save_screenshot(host::Window& window, const std::string& name) {
  auto at = window.inner_position();
  auto size = window.inner_size();
  if (!at || !size) {
    ADD_FAILURE() << "the window's page area is not known";
    return nullptr;
  }
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), at->x, at->y, size->width, size->height);
  if (!shot) {
    ADD_FAILURE() << "the screen could not be read";
    return nullptr;
  }
  const char* out_dir = std::getenv("KV3_SCREENSHOT_DIR");
  const std::string path = std::string(out_dir ? out_dir : ".") + "/" + name + ".png";
  GError* error = nullptr;
  EXPECT_TRUE(gdk_pixbuf_save(shot, path.c_str(), "png", &error, nullptr)) << (error ? error->message : "");
  g_clear_error(&error);
  return shot;
}

}  // namespace kv3::testing
