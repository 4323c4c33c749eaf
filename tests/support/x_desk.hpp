#pragma once
// The X display as a test sees it: which window is in front, bringing one to
// the front through the window manager, and a window of the test's own
// process. Include it last: Xlib's macros (None, Status, Bool) clash with
// other headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <chrono>
#include <thread>

namespace kv3::test {

class XDesk {
 public:
  XDesk() : dpy_(XOpenDisplay(nullptr)) {}
  ~XDesk() {
    if (dpy_) XCloseDisplay(dpy_);
  }
  bool ok() const { return dpy_ != nullptr; }

  unsigned long active() {
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    unsigned long window = 0;
    XGetWindowProperty(dpy_, DefaultRootWindow(dpy_), XInternAtom(dpy_, "_NET_ACTIVE_WINDOW", False), 0, 1, False,
                       XA_WINDOW, &type, &format, &count, &after, &data);
    if (data && count == 1) window = reinterpret_cast<unsigned long*>(data)[0];
    if (data) XFree(data);
    return window;
  }
  // Asks the window manager to bring `window` to the front and waits until it has.
  bool bring_to_front(unsigned long window) {
    for (int attempt = 0; attempt < 6000; ++attempt) {  // up to a minute under load
      if (active() == window) return true;
      if (attempt % 50 == 0) {
        XEvent ev{};
        ev.xclient.type = ClientMessage;
        ev.xclient.window = window;
        ev.xclient.message_type = XInternAtom(dpy_, "_NET_ACTIVE_WINDOW", False);
        ev.xclient.format = 32;
        ev.xclient.data.l[0] = 2;  // from a pager: never refused as focus stealing
        ev.xclient.data.l[1] = CurrentTime;
        XSendEvent(dpy_, DefaultRootWindow(dpy_), False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
        XFlush(dpy_);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  unsigned long own_window() {
    if (!own_) {
      own_ = XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), 100, 100, 800, 600, 0, 0, 0);
      XMapWindow(dpy_, own_);
      XFlush(dpy_);
    }
    return own_;
  }

 private:
  Display* dpy_;
  unsigned long own_ = 0;
};

}  // namespace kv3::test
