#pragma once
// What the GTK backend asks of the X server about windows, its own and other
// clients': properties, the frame the window manager gives, and who holds the
// keyboard. Nothing here keeps window state but KeyboardHolder's one window.
// Free of Xlib's headers (and their macros): X ids and atoms are the unsigned
// longs Xlib defines them as.
#include <gdk/gdk.h>

#include <optional>
#include <vector>

#include "host/types.hpp"

namespace host::gtk {

// A window property of 32-bit items as the X server keeps it; empty when unset.
std::vector<unsigned long> window_property(GdkWindow* gw, const char* name, unsigned long type, long items);

// Whether the window manager keeps the window above others.
bool kept_above(GdkWindow* gw);

// The frame the window manager gives the window (_NET_FRAME_EXTENTS: left,
// right, top, bottom, device pixels); none while it has not said.
std::optional<Insets> announced_frame(GdkWindow* gw);

// Asks the window manager which frame it will give the window, before the
// window is mapped (_NET_REQUEST_FRAME_EXTENTS); false when it takes no such
// request (or there is none).
bool request_frame(GdkWindow* gw);

// The window of another client (or another of the program's) that held the
// keyboard when a window became focusable, so that it gets the keyboard back
// when that window stops being focusable. It is watched: a holder destroyed
// meanwhile is forgotten, as X may give its id to a new window of anyone.
class KeyboardHolder {
 public:
  KeyboardHolder() = default;
  KeyboardHolder(const KeyboardHolder&) = delete;
  KeyboardHolder& operator=(const KeyboardHolder&) = delete;
  ~KeyboardHolder();

  // Notes who holds the keyboard now: a window outside `own`, or none when
  // it is X's PointerRoot (the keys follow the pointer) or None. A focus
  // already inside `own` keeps the holder noted before.
  void note(GdkWindow* own);
  // When the keyboard is in `own`, hands it to the noted window if it is
  // still shown, else to the window under the pointer, looking through `own`
  // and its frame and through other programs' tooltips and menus: the
  // application window there, or a top-level window no window manager
  // manages (an override-redirect one only over its whole monitor, as a game
  // made full-screen without a window manager; a dock, or a window whose
  // WM_HINTS refuse input, takes none); else to PointerRoot.
  void give_back(GdkWindow* own);
  // Stops watching (the window that noted is gone).
  void stop();

 private:
  static GdkFilterReturn on_x_event(GdkXEvent* event, GdkEvent*, gpointer self);
  // watch and forget_if_destroyed run inside their caller's X error trap.
  void watch(GdkDisplay* display, unsigned long window);
  void unwatch();
  void forget_if_destroyed(GdkDisplay* display);

  GdkDisplay* display_ = nullptr;  // set while a holder is watched
  unsigned long window_ = 0;       // the holder's X id; 0 (None) for none
  long mask_before_ = 0;   // the program's event mask on the holder before the watch
  bool own_mask_ = false;  // the holder is GDK's: its mask is left as GDK set it
  bool filtering_ = false;
};

}  // namespace host::gtk
