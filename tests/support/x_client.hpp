#pragma once
// The X server as another client sees it, for tests that act as the player
// and as other programs do: window lookups, input shapes, focus, real key
// presses (XTest), and stand-in game windows of clients of their own.
// Include it last: Xlib's macros (Bool, Status, ...) would rename names in
// other headers.
#include <algorithm>
#include <chrono>
#include <functional>
#include <initializer_list>
#include <string>
#include <thread>
#include <vector>

#include "gui_harness.hpp"
#include "typed_keys.hpp"
#include "x_desk.hpp"
#include <gdk/gdkx.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/shape.h>
#include <X11/keysym.h>

namespace kv3::test {

// A connection of the test's own: to the X server it is another client.
struct XClient : XDesk {
  Display* d = display();
  bool titled(Window w, const std::string& prefix) {
    Atom actual;
    int format;
    unsigned long count = 0, after = 0;
    unsigned char* name = nullptr;
    bool match = XGetWindowProperty(d, w, atom("_NET_WM_NAME"), 0, 256, False, atom("UTF8_STRING"), &actual, &format,
                                    &count, &after, &name) == Success &&
                 name && std::string(reinterpret_cast<char*>(name), count).rfind(prefix, 0) == 0;
    if (name) XFree(name);
    return match;
  }
  // The managed window whose title starts with `prefix`.
  Window client_titled(const std::string& prefix) {
    for (Window w : property(DefaultRootWindow(d), "_NET_CLIENT_LIST", XA_WINDOW))
      if (titled(w, prefix)) return w;
    return 0;
  }
  std::vector<Window> children(Window w) {
    Window root = 0, parent = 0, *list = nullptr;
    unsigned count = 0;
    std::vector<Window> out;
    if (XQueryTree(d, w, &root, &parent, &list, &count) && list) out.assign(list, list + count);
    if (list) XFree(list);
    return out;
  }
  // Whether the X server shows a window whose title starts with `prefix`
  // (itself or inside its window manager's frame), whatever the window
  // manager lists.
  bool shows_titled(const std::string& prefix) {
    XSync(d, False);
    for (Window top : children(DefaultRootWindow(d))) {
      XWindowAttributes a{};
      if (!XGetWindowAttributes(d, top, &a) || a.map_state != IsViewable) continue;
      if (titled(top, prefix)) return true;
      for (Window inner : children(top))
        if (XGetWindowAttributes(d, inner, &a) && a.map_state == IsViewable && titled(inner, prefix)) return true;
    }
    return false;
  }
  // The child of the root that holds `w` (its frame, or itself unframed).
  Window top_level_of(Window w) {
    for (Window parent; (parent = parent_of(w)) != 0; w = parent)
      if (parent == DefaultRootWindow(d)) return w;
    return 0;
  }
  // The child of the root where X puts the pointer, input shapes considered.
  Window top_level_under_pointer() {
    Window root = 0, child = 0;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    return XQueryPointer(d, DefaultRootWindow(d), &root, &child, &rx, &ry, &wx, &wy, &mask) ? child : 0;
  }
  int input_rectangles(Window w) {
    int count = 0, ordering = 0;
    XRectangle* r = XShapeGetRectangles(d, w, ShapeInput, &count, &ordering);
    if (r) XFree(r);
    return count;
  }
  bool accepts_input(Window w) {
    XWMHints* hints = XGetWMHints(d, w);
    bool input = !hints || !(hints->flags & InputHint) || hints->input;
    if (hints) XFree(hints);
    return input;
  }
  // Waits, without a turn of the program's loop, until the X server has
  // destroyed `w` (up to a minute under load).
  bool gone(Window w) {
    auto previous = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });  // BadWindow once it is gone
    bool destroyed = false;
    for (int attempt = 0; attempt < 6000 && !destroyed; ++attempt) {
      XWindowAttributes a{};
      destroyed = !XGetWindowAttributes(d, w, &a);
      if (!destroyed) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    XSetErrorHandler(previous);
    return destroyed;
  }
  // Waits, without a turn of the program's loop, until the window manager
  // has let go of `w` (up to a minute under load). Letting go, it unmaps
  // and reparents whatever window then has that id.
  bool unlisted(Window w) {
    for (int attempt = 0; attempt < 6000; ++attempt) {
      const auto listed = property(DefaultRootWindow(d), "_NET_CLIENT_LIST", XA_WINDOW);
      if (std::find(listed.begin(), listed.end(), w) == listed.end()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  // Grabs Ctrl+Alt and the key `code` as the program grabs a shortcut;
  // false when another client holds it.
  bool grab_ctrl_alt(KeyCode code) {
    static int error = 0;
    error = 0;
    auto previous = XSetErrorHandler([](Display*, XErrorEvent* e) {
      error = e->error_code;
      return 0;
    });
    for (unsigned mask : ctrl_alt_masks())
      XGrabKey(d, code, mask, DefaultRootWindow(d), True, GrabModeAsync, GrabModeAsync);
    XSync(d, False);
    XSetErrorHandler(previous);
    return error == 0;
  }
  void ungrab_ctrl_alt(KeyCode code) {
    for (unsigned mask : ctrl_alt_masks()) XUngrabKey(d, code, mask, DefaultRootWindow(d));
    XSync(d, False);
  }
  // Whether another client (the program) holds Ctrl+Alt and the key `code`.
  bool other_client_grabs_ctrl_alt(KeyCode code) {
    if (!grab_ctrl_alt(code)) return true;
    ungrab_ctrl_alt(code);
    return false;
  }
  bool grab_ctrl_alt_i() { return grab_ctrl_alt(XKeysymToKeycode(d, XK_i)); }

 private:
  // Ctrl+Alt, whatever the state of CapsLock and NumLock.
  static std::vector<unsigned> ctrl_alt_masks() {
    std::vector<unsigned> masks;
    for (unsigned extra : {0u, unsigned(LockMask), unsigned(Mod2Mask), unsigned(LockMask | Mod2Mask)})
      masks.push_back(ControlMask | Mod1Mask | extra);
    return masks;
  }
};

// A wait on the X server that runs the program's loop meanwhile, so that the
// program acts on what it is sent.
inline XDesk::Wait running(testing::GuiHarness& gui) {
  return [&gui](const std::function<bool()>& done) { return gui.run_until(done); };
}

// Waits until the window manager has acted on every request the program and
// the test made so far, and the program has run what it was sent meanwhile:
// a WM_TAKE_FOCUS left waiting in its queue would take the keyboard back for
// its window after the test gave it elsewhere.
inline ::testing::AssertionResult window_manager_caught_up(testing::GuiHarness& gui) {
  GdkDisplay* display = gdk_display_get_default();
  gdk_display_sync(display);  // the X server has taken the program's requests
  XDesk desk;
  if (!desk.window_manager_caught_up(running(gui))) return ::testing::AssertionFailure() << "the window manager never answered";
  gdk_display_sync(display);  // what the window manager sent the program has come in
  (void)gui.run_until([] { return !gtk_events_pending(); });
  return ::testing::AssertionSuccess();
}

// Presents the program's `window` and waits until it is in front with the
// keyboard, as GTK and the X server both tell, with no focus act of the
// window manager's or the program's still to come.
inline ::testing::AssertionResult in_front(testing::GuiHarness& gui, GtkWindow* window) {
  gtk_window_present(window);
  XDesk desk;
  const unsigned long xid = gdk_x11_window_get_xid(gtk_widget_get_window(GTK_WIDGET(window)));
  for (int round = 0; round < 5; ++round) {
    gdk_display_sync(gdk_display_get_default());  // the present reaches the window manager first
    if (!desk.bring_to_front(xid, running(gui)))
      return ::testing::AssertionFailure() << "the window manager never brought 0x" << std::hex << xid << " to the front";
    if (auto caught_up = window_manager_caught_up(gui); !caught_up) return caught_up;
    if (gui.run_until([&] { return gtk_window_is_active(window) != FALSE; }) && desk.active() == xid &&
        desk.focus_within(xid))
      return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "0x" << std::hex << xid << " kept losing the keyboard";
}

// A window of another client, as a game would be: placed where the test
// says, it tells the keys it is given. Each is a client of its own, so that
// closing it ends that client, as a game that quits does.
struct StandInGame {
  testing::GuiHarness& gui;
  XDesk own;
  Display* d = own.display();
  Window w = 0;
  std::string name;
  bool managed = true;
  std::vector<KeySym> heard;
  // `takes_input` false: the window manager does not focus it when it maps.
  // `is_managed` false: no window manager manages it (override-redirect), as
  // a game made full-screen without one; it is shown without a turn of the
  // program's loop.
  StandInGame(testing::GuiHarness& gui, const char* name, int left, bool takes_input = true, bool is_managed = true)
      : gui(gui), name(name), managed(is_managed) {
    w = XCreateSimpleWindow(d, DefaultRootWindow(d), left, 100, 400, 300, 0, 0, 0);
    XSetWindowAttributes unmanaged{};
    unmanaged.override_redirect = True;
    if (!managed) XChangeWindowAttributes(d, w, CWOverrideRedirect, &unmanaged);
    XSizeHints hints{};
    hints.flags = USPosition;
    hints.x = left, hints.y = 100;
    XSetWMNormalHints(d, w, &hints);
    XWMHints input{};
    input.flags = InputHint;
    input.input = takes_input;
    XSetWMHints(d, w, &input);
    XSelectInput(d, w, KeyPressMask);
    XStoreName(d, w, name);
    show(true);
  }
  bool viewable() {
    XWindowAttributes a{};
    return XGetWindowAttributes(d, w, &a) && a.map_state == IsViewable;
  }
  void show(bool on) {
    on ? XMapWindow(d, w) : XUnmapWindow(d, w);
    XSync(d, False);
    if (managed) {
      EXPECT_TRUE(gui.run_until([&] { return viewable() == on; }));
    } else {
      EXPECT_EQ(viewable(), on) << "'" << name << "' 0x" << std::hex << w << std::dec << ": " << described();
    }
  }
  // What X says of the window: its map state and parent, or that it is gone.
  std::string described() {
    auto previous = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });  // BadWindow once it is gone
    XWindowAttributes a{};
    const bool exists = XGetWindowAttributes(d, w, &a);
    Window root = 0, parent = 0, *list = nullptr;
    unsigned count = 0;
    if (exists && XQueryTree(d, w, &root, &parent, &list, &count) && list) XFree(list);
    XSetErrorHandler(previous);
    if (!exists) return "gone";
    return "map state " + std::to_string(a.map_state) + ", override-redirect " + std::to_string(a.override_redirect) +
           ", parent " + (parent == root ? std::string("the root") : std::to_string(parent));
  }
  // Places it over `area` of the root, as a game made full-screen without a
  // window manager covers its display (for one no window manager manages).
  void cover(const GdkRectangle& area) {
    XMoveResizeWindow(d, w, area.x, area.y, area.width, area.height);
    XSync(d, False);
  }
  // Lets clicks through to the windows below, as a stream overlay or a frame
  // counter does: an empty input shape.
  void let_clicks_through() {
    XShapeCombineRectangles(d, w, ShapeInput, 0, 0, nullptr, 0, ShapeSet, Unsorted);
    XSync(d, False);
  }
  bool focused() {
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(d, &focus, &revert);
    return focus == w;
  }
  void take_focus() {
    XSetInputFocus(d, w, RevertToPointerRoot, CurrentTime);
    EXPECT_TRUE(gui.run_until([&] { return focused(); }));
  }
  // Whether it has been given `key` (since the last forget).
  bool was_given(KeySym key) {
    XSync(d, False);
    for (XEvent e; XCheckTypedWindowEvent(d, w, KeyPress, &e);) heard.push_back(XLookupKeysym(&e.xkey, 0));
    return std::find(heard.begin(), heard.end(), key) != heard.end();
  }
  void forget() {
    (void)was_given(NoSymbol);
    heard.clear();
  }
  void point_at_middle() {
    int cx = 0, cy = 0;
    Window child;
    XTranslateCoordinates(d, w, DefaultRootWindow(d), 200, 150, &cx, &cy, &child);
    XTestFakeMotionEvent(d, -1, cx, cy, CurrentTime);
    XSync(d, False);
  }
};

}  // namespace kv3::test
