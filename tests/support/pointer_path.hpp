#pragma once
// The pointer moved as a hand moves it, with real X input (XTest): one
// motion after another, each heard by the watched view before the next.
// Include it last, as x_client.hpp.
#include <memory>

#include "gtk_host.hpp"
#include "gui_harness.hpp"
#include "x_client.hpp"

namespace kv3::test {

// Counts the pointer's moves and crossings that reach a window's view
// (ahead of the view's own handlers), so a test can move the pointer as a
// hand does: one motion after another, each seen before the next.
struct ViewPointerWatch {
  GtkWidget* view = nullptr;
  gulong handler = 0;
  int heard = 0;
  explicit ViewPointerWatch(const host::WindowPtr& shown) {
    auto window = std::dynamic_pointer_cast<host::gtk::GtkWebWindow>(shown);
    if (!window) return;
    view = GTK_WIDGET(g_object_ref(window->view()));
    handler = g_signal_connect(view, "event", G_CALLBACK(+[](GtkWidget*, GdkEvent* e, gpointer p) -> gboolean {
                                 const GdkEventType type = gdk_event_get_event_type(e);
                                 if (type == GDK_MOTION_NOTIFY || type == GDK_ENTER_NOTIFY || type == GDK_LEAVE_NOTIFY)
                                   ++static_cast<ViewPointerWatch*>(p)->heard;
                                 return FALSE;
                               }), this);
  }
  ~ViewPointerWatch() {
    if (!view) return;
    if (g_signal_handler_is_connected(view, handler)) g_signal_handler_disconnect(view, handler);
    g_object_unref(view);
  }
  ViewPointerWatch(const ViewPointerWatch&) = delete;
  ViewPointerWatch& operator=(const ViewPointerWatch&) = delete;
};

struct Point {
  int x, y;
};
inline Point middle_of(const GdkRectangle& box) { return {box.x + box.width / 2, box.y + box.height / 2}; }

inline bool inside(const GdkRectangle& r, Point p) {
  return p.x >= r.x && p.y >= r.y && p.x < r.x + r.width && p.y < r.y + r.height;
}

// Moves the pointer to `to` along a straight path in `motions` motions, as a
// hand does. While `view_hears`, each motion that lands on `view_area` (or
// leaves it) is heard by the watched view before the next is made.
inline void move_pointer(testing::GuiHarness& gui, XClient& x, ViewPointerWatch& watch, const GdkRectangle& view_area,
                         Point to, bool view_hears = true, int motions = 15) {
  Window root = 0, child = 0;
  int from_x = 0, from_y = 0, wx = 0, wy = 0;
  unsigned mask = 0;
  XQueryPointer(x.d, DefaultRootWindow(x.d), &root, &child, &from_x, &from_y, &wx, &wy, &mask);
  bool was_on = inside(view_area, {from_x, from_y});
  for (int i = 1; i <= motions; ++i) {
    const Point at{from_x + (to.x - from_x) * i / motions, from_y + (to.y - from_y) * i / motions};
    const int before = watch.heard;
    XTestFakeMotionEvent(x.d, -1, at.x, at.y, CurrentTime);
    XSync(x.d, False);
    const bool on = inside(view_area, at);
    if (view_hears && (on || was_on)) {
      EXPECT_TRUE(gui.run_until([&] { return watch.heard > before; }));
    }
    was_on = on;
  }
}

// A click of the first button where the pointer is.
inline void click_here(XClient& x) {
  XTestFakeButtonEvent(x.d, 1, True, CurrentTime);
  XTestFakeButtonEvent(x.d, 1, False, CurrentTime);
  XSync(x.d, False);
}

}  // namespace kv3::test
