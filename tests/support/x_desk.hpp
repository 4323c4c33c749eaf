#pragma once
// The X display as a test sees it: which window is in front, a window's
// properties as the window manager set them, requests to the window manager,
// and a window of the test's own process. Include it last: Xlib's macros
// (None, Status, Bool) clash with other headers.
#include "child_processes.hpp"  // before Xlib: its Status macro would rename the result type

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <signal.h>

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace kv3::test {

// A window as it stands on screen, menu bar included, read over `x` (none
// while it is not viewable; the caller unrefs it).
inline GdkPixbuf* window_shot(Display* x, unsigned long window) {
  XWindowAttributes at{};
  if (!XGetWindowAttributes(x, window, &at) || at.map_state != IsViewable) return nullptr;
  XImage* image = XGetImage(x, window, 0, 0, at.width, at.height, AllPlanes, ZPixmap);
  if (!image) return nullptr;
  GdkPixbuf* shot = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, image->width, image->height);
  const int stride = gdk_pixbuf_get_rowstride(shot);
  guchar* pixels = gdk_pixbuf_get_pixels(shot);
  for (int y = 0; y < image->height; ++y)
    for (int col = 0; col < image->width; ++col) {
      const unsigned long p = XGetPixel(image, col, y);
      guchar* out = pixels + y * stride + col * 3;
      out[0] = (p >> 16) & 0xff, out[1] = (p >> 8) & 0xff, out[2] = p & 0xff;
    }
  XDestroyImage(image);
  return shot;
}

// A property of 32-bit items (atoms, windows, cardinals) of `window`, read
// over `x`; empty when unset.
inline std::vector<unsigned long> property(Display* x, unsigned long window, const char* name, Atom type) {
  Atom actual;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::vector<unsigned long> out;
  if (XGetWindowProperty(x, window, XInternAtom(x, name, False), 0, 1024, False, type, &actual, &format, &count,
                         &after, &data) == Success &&
      data && format == 32) {
    auto* items = reinterpret_cast<unsigned long*>(data);  // 32-bit items come as longs
    out.assign(items, items + count);
  }
  if (data) XFree(data);
  return out;
}

class XDesk {
 public:
  XDesk() : dpy_(XOpenDisplay(nullptr)) {}
  ~XDesk() {
    if (dpy_) XCloseDisplay(dpy_);
  }
  XDesk(const XDesk&) = delete;
  XDesk& operator=(const XDesk&) = delete;
  bool ok() const { return dpy_ != nullptr; }
  Display* display() const { return dpy_; }

  Atom atom(const char* name) { return XInternAtom(dpy_, name, False); }
  // A property of 32-bit items (atoms, windows, cardinals); empty when unset.
  std::vector<unsigned long> property(unsigned long window, const char* name, Atom type) {
    return test::property(dpy_, window, name, type);
  }
  // The atom list `name` of `window` holds the atom `item`.
  bool lists(unsigned long window, const char* name, const char* item) {
    for (auto a : property(window, name, XA_ATOM))
      if (a == atom(item)) return true;
    return false;
  }
  bool has_state(unsigned long window, const char* state) { return lists(window, "_NET_WM_STATE", state); }

  // Where the window manager stacks `window` among the windows it manages,
  // counted from the bottom; -1 where it is not among them.
  int stacked_at(unsigned long window) {
    const auto stacking = property(DefaultRootWindow(dpy_), "_NET_CLIENT_LIST_STACKING", XA_WINDOW);
    for (size_t i = 0; i < stacking.size(); ++i)
      if (stacking[i] == window) return static_cast<int>(i);
    return -1;
  }

  unsigned long active() {
    auto window = property(DefaultRootWindow(dpy_), "_NET_ACTIVE_WINDOW", XA_WINDOW);
    return window.size() == 1 ? window[0] : 0;
  }
  // Sends the window manager a request about `window` (a client message to the root).
  void ask_window_manager(unsigned long window, const char* message, std::array<long, 5> data) {
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = window;
    ev.xclient.message_type = atom(message);
    ev.xclient.format = 32;
    for (size_t i = 0; i < data.size(); ++i) ev.xclient.data.l[i] = data[i];
    XSendEvent(dpy_, DefaultRootWindow(dpy_), False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
    XFlush(dpy_);
  }
  // Asks the window manager to add (or remove) `state` to the window's states.
  void ask_state(unsigned long window, const char* state, bool add = true) {
    ask_window_manager(window, "_NET_WM_STATE", {add ? 1 : 0, static_cast<long>(atom(state)), 0, 1, 0});
  }
  // How a helper here waits on the X server: until `done` holds (false after
  // a minute or so under load). By default it sleeps between looks; a test
  // whose program owns the windows concerned passes a wait that runs the
  // program's loop meanwhile, so that the program acts on what it is sent.
  using Wait = std::function<bool(const std::function<bool()>&)>;
  static bool sleep_until(const std::function<bool()>& done) {
    for (int attempt = 0; attempt < 6000; ++attempt) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  // The window that holds `window`; 0 when it is gone (or is the root).
  unsigned long parent_of(unsigned long window) {
    ::Window root = 0, parent = 0, *list = nullptr;
    unsigned count = 0;
    if (!XQueryTree(dpy_, window, &root, &parent, &list, &count)) return 0;
    if (list) XFree(list);
    return parent;
  }
  // Whether X's keyboard focus is in `window` (GTK gives it to a child of its window).
  bool focus_within(unsigned long window) {
    ::Window focus = 0;
    int revert = 0;
    XGetInputFocus(dpy_, &focus, &revert);
    for (; focus != 0 && focus != PointerRoot && focus != DefaultRootWindow(dpy_); focus = parent_of(focus))
      if (focus == window) return true;
    return false;
  }
  // Waits until the window manager has acted on every request the X server
  // took before this call: it handles its events in turn, so once it answers
  // a question asked now (the frame a new window would get) it has also done
  // what came before. A request of another connection counts once the X
  // server has taken it (that connection's XSync).
  bool window_manager_caught_up(const Wait& wait = sleep_until) {
    XSetWindowAttributes attributes{};
    const ::Window probe = XCreateWindow(dpy_, DefaultRootWindow(dpy_), 0, 0, 10, 10, 0, CopyFromParent, InputOnly,
                                         CopyFromParent, 0, &attributes);
    ask_window_manager(probe, "_NET_REQUEST_FRAME_EXTENTS", {0, 0, 0, 0, 0});
    const bool answered = wait([&] { return property(probe, "_NET_FRAME_EXTENTS", XA_CARDINAL).size() == 4; });
    XDestroyWindow(dpy_, probe);
    XFlush(dpy_);
    return answered;
  }
  // Asks the window manager to bring `window` to the front and waits until it
  // is active with X's keyboard focus and the window manager has caught up:
  // a focus act of its still on the way (for a present asked earlier) would
  // otherwise give the keyboard to another window after this returns.
  bool bring_to_front(unsigned long window, const Wait& wait = sleep_until) {
    const auto in_front = [&] { return active() == window && focus_within(window); };
    for (int round = 0; round < 5; ++round) {
      auto asked = std::chrono::steady_clock::time_point{};
      const bool stands = wait([&] {
        if (in_front()) return true;
        // Source 2, a pager: never refused as focus stealing. Asked again
        // now and then, in case the window was not ready to take it.
        if (std::chrono::steady_clock::now() - asked > std::chrono::milliseconds(500)) {
          ask_window_manager(window, "_NET_ACTIVE_WINDOW", {2, CurrentTime, 0, 0, 0});
          asked = std::chrono::steady_clock::now();
        }
        return false;
      });
      if (!stands) return false;
      if (window_manager_caught_up(wait) && in_front()) return true;
    }
    return false;
  }
  // What the window's close button sends it (WM_DELETE_WINDOW).
  void ask_to_close(unsigned long window) {
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = window;
    ev.xclient.message_type = atom("WM_PROTOCOLS");
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = static_cast<long>(atom("WM_DELETE_WINDOW"));
    ev.xclient.data.l[1] = CurrentTime;
    XSendEvent(dpy_, window, False, NoEventMask, &ev);
    XFlush(dpy_);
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

// Openbox stopped while it lives (or until resume()): what the program asks
// of the window manager meanwhile stays unanswered, and the keyboard focus
// stays where X puts it. One at a time. Should this process die of a signal
// meanwhile (a crash, an interrupt), it continues openbox first: a stopped
// openbox acts on no SIGTERM, so whoever started it could not end it.
class StoppedWindowManager {
 public:
  StoppedWindowManager() {
    XDesk desk;
    const auto pid = desk.ok() ? desk.property(DefaultRootWindow(desk.display()), "_OPENBOX_PID", XA_CARDINAL)
                               : std::vector<unsigned long>{};
    if (pid.size() != 1) return;
    // Through a pidfd: openbox is no child of this process, and should it
    // end meanwhile, its id may pass to another process.
    auto process = platform::ProcessHandle::open(static_cast<pid_t>(pid[0]));
    if (!process) return;
    process_.emplace(std::move(*process));
    pid_ = static_cast<pid_t>(pid[0]);
    held_ = &*process_;
    struct sigaction continue_first {};
    continue_first.sa_sigaction = continue_then_die;
    continue_first.sa_flags = SA_SIGINFO;
    sigemptyset(&continue_first.sa_mask);
    for (size_t i = 0; i < std::size(kDeadlySignals); ++i)
      sigaction(kDeadlySignals[i], &continue_first, &earlier_[i]);
    if (!process_->signal(SIGSTOP)) resume();
  }
  ~StoppedWindowManager() { resume(); }
  StoppedWindowManager(const StoppedWindowManager&) = delete;
  StoppedWindowManager& operator=(const StoppedWindowManager&) = delete;
  // The window manager has stopped, not only been told to (waits up to a minute).
  bool stopped() {
    for (int attempt = 0; process_ && attempt < 6000; ++attempt) {
      if (!process_->ended() && process_state(pid_) == 'T') return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  void resume() {
    if (!process_) return;
    if (held_.exchange(nullptr))
      for (size_t i = 0; i < std::size(kDeadlySignals); ++i) sigaction(kDeadlySignals[i], &earlier_[i], nullptr);
    (void)process_->signal(SIGCONT);
    process_.reset();
  }

 private:
  static constexpr int kDeadlySignals[] = {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL, SIGTERM, SIGINT, SIGHUP};
  // Continues openbox and puts back what the signal did before, which it does
  // once this handler returns: a fault of the kernel's comes again as the
  // faulting instruction runs again; a signal sent by a process is sent anew
  // (it stays blocked until then).
  static void continue_then_die(int signal, siginfo_t* info, void*) {
    if (const platform::ProcessHandle* held = held_.exchange(nullptr)) (void)held->signal(SIGCONT);
    for (size_t i = 0; i < std::size(kDeadlySignals); ++i)
      if (kDeadlySignals[i] == signal) sigaction(signal, &earlier_[i], nullptr);
    if (info->si_code <= 0) raise(signal);
  }
  // Read by the signal handler: the openbox held stopped, and the handlers
  // it replaced.
  static inline std::atomic<const platform::ProcessHandle*> held_{nullptr};
  static inline struct sigaction earlier_[std::size(kDeadlySignals)]{};
  std::optional<platform::ProcessHandle> process_;
  pid_t pid_ = 0;
};

}  // namespace kv3::test
