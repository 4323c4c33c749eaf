// The CLIPBOARD selection of the X server. A private connection watches
// selection changes through XFixes (each one raises the change counter), asks
// the server which client owns the selection (XRes gives its process id) and
// converts the selection to UTF-8 text.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <poll.h>

#include <chrono>
#include <mutex>

#include "platform/clipboard.hpp"
#include "platform/game_process.hpp"

namespace kv3::platform {

namespace {

constexpr auto kConvertTimeout = std::chrono::milliseconds(1000);

// Connects at first use. One lock covers each public call, since the connection, its event queue
// and the counter are shared. Once the connection is lost, dead_ stays set and the calls answer as
// they do without an X server.
class X11Clipboard final : public Clipboard {
 public:
  explicit X11Clipboard(std::string display_name) : display_name_(std::move(display_name)) {}
  ~X11Clipboard() override {
    if (dpy_ && !dead_) XCloseDisplay(dpy_);
  }

  uint32_t sequence_number() override {
    std::lock_guard lock(mutex_);
    if (!connected()) return 0;
    drain();
    // drain() may itself discover that the connection is gone, so the flag is read again after it.
    return dead_ ? 0 : counter_;
  }

  bool owner_is_game() override {
    std::lock_guard lock(mutex_);
    if (!connected()) return false;
    ::Window owner = XGetSelectionOwner(dpy_, clipboard_);
    if (owner == None) return false;
    const int pid = x11_client_pid(dpy_, owner);
    // The owner need not be the game's process: another Windows program in the same prefix counts
    // as well.
    return pid > 0 && wine_prefix_runs_game(pid);
  }

  ClipboardText read_text(size_t max_bytes) override {
    std::lock_guard lock(mutex_);
    if (!connected()) return {};
    drain();
    if (XGetSelectionOwner(dpy_, clipboard_) == None) return {true, std::nullopt};
    // Removes what an earlier, timed-out conversion may have left, so that old text is not taken
    // for the new answer.
    XDeleteProperty(dpy_, window_, property_);
    XConvertSelection(dpy_, clipboard_, utf8_, property_, window_, CurrentTime);
    XFlush(dpy_);
    auto deadline = std::chrono::steady_clock::now() + kConvertTimeout;
    while (!dead_) {
      XEvent event;
      // Xlib's queue must be emptied before the poll below: events it has already read no longer
      // make the socket readable, and the wait would miss them.
      while (!dead_ && XPending(dpy_) > 0) {
        XNextEvent(dpy_, &event);
        if (event.type == SelectionNotify && event.xselection.requestor == window_ &&
            event.xselection.selection == clipboard_)
          return take_property(event.xselection.property, max_bytes);
        // Selection changes that arrive during the wait still have to raise the counter.
        count(event);
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || dead_) break;
      pollfd pfd{ConnectionNumber(dpy_), POLLIN, 0};
      poll(&pfd, 1, static_cast<int>(left.count()));
    }
    return {};  // the owner did not answer: try again later
  }

 private:
  bool connected() {
    if (dead_) return false;
    if (dpy_) return true;
    dpy_ = XOpenDisplay(display_name_.empty() ? nullptr : display_name_.c_str());
    if (!dpy_) return false;
    // Xlib's default on a lost connection is to exit the whole program; this handler only marks
    // the connection dead.
    XSetIOErrorExitHandler(dpy_, [](Display*, void* self) { static_cast<X11Clipboard*>(self)->dead_ = true; }, this);
    int error_base = 0;
    if (!XFixesQueryExtension(dpy_, &fixes_event_base_, &error_base)) {
      XCloseDisplay(dpy_);
      dpy_ = nullptr;
      return false;
    }
    clipboard_ = XInternAtom(dpy_, "CLIPBOARD", False);
    utf8_ = XInternAtom(dpy_, "UTF8_STRING", False);
    property_ = XInternAtom(dpy_, "KV3_CLIPBOARD", False);
    incr_ = XInternAtom(dpy_, "INCR", False);
    window_ = XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), 0, 0, 1, 1, 0, 0, 0);
    XFixesSelectSelectionInput(dpy_, DefaultRootWindow(dpy_), clipboard_,
                               XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                                   XFixesSelectionClientCloseNotifyMask);
    XSync(dpy_, False);
    // Zero is what sequence_number() returns without a connection, so counting starts at 1 and
    // skips zero when it wraps.
    counter_ = 1;
    return true;
  }

  void count(const XEvent& event) {
    if (event.type == fixes_event_base_ + XFixesSelectionNotify) {
      if (++counter_ == 0) counter_ = 1;
    }
  }

  // Handles the events that have arrived; answers to earlier conversions that
  // came too late are dropped.
  void drain() {
    while (!dead_ && XPending(dpy_) > 0) {
      XEvent event;
      XNextEvent(dpy_, &event);
      count(event);
    }
  }

  ClipboardText take_property(Atom property, size_t max_bytes) {
    // The owner answered but cannot give UTF-8 text, which differs from no answer at all.
    if (property == None) return {true, std::nullopt};
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    // The length is asked in units of four bytes, rounded up past the limit. With max_bytes 10 it
    // is 3 units, or 12 bytes: a text of 11 arrives whole and fails the items test, one of 13
    // leaves `after` at 1.
    long longs = static_cast<long>(max_bytes / 4 + 1);
    int rc = XGetWindowProperty(dpy_, window_, property_, 0, longs, True, AnyPropertyType, &type, &format, &items,
                                &after, &data);
    ClipboardText answer{true, std::nullopt};
    if (rc == Success && data && type != incr_ && format == 8 && after == 0 && items <= max_bytes)
      answer.text = std::string(reinterpret_cast<char*>(data), items);
    if (data) XFree(data);
    // The read deletes the property only when nothing remains, so a partly read one is deleted
    // here.
    if (after > 0 || type == incr_) XDeleteProperty(dpy_, window_, property_);
    XFlush(dpy_);
    return answer;
  }

  std::mutex mutex_;
  std::string display_name_;
  Display* dpy_ = nullptr;
  bool dead_ = false;
  int fixes_event_base_ = 0;
  Atom clipboard_ = None, utf8_ = None, property_ = None, incr_ = None;
  ::Window window_ = None;
  uint32_t counter_ = 0;
};

}  // namespace

std::shared_ptr<Clipboard> x11_clipboard(std::string display_name) {
  return std::make_shared<X11Clipboard>(std::move(display_name));
}

}  // namespace kv3::platform
