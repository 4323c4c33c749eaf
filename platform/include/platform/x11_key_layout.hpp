#pragma once
// Which keys type a keysym in the keyboard layout in use, as one X
// connection sees it, kept up to date from that connection's own events: a
// new key map (setxkbmap, xmodmap) or another XKB group in use (a layout
// switch between the layouts a desktop configures). The global shortcut's
// grab and the key poll both ask it, so that a shortcut's letter means the
// key that types it now, as GTK's accelerators take it.
#include <cstdint>
#include <vector>

struct _XDisplay;  // Xlib's Display
union _XEvent;     // Xlib's XEvent

namespace kv3::platform {

class X11KeyLayout {
 public:
  // Asks the X server to tell `display` of the layout's changes; the layout
  // itself is read at the first question. `display` outlives this.
  explicit X11KeyLayout(_XDisplay* display);
  ~X11KeyLayout();
  X11KeyLayout(const X11KeyLayout&) = delete;
  X11KeyLayout& operator=(const X11KeyLayout&) = delete;

  // Takes in an event read from the connection: whether it changed the
  // layout (the next question then reads the key map again).
  bool follow(const _XEvent& event);

  // The keycodes that type `keysym` at any level of the group in use, those
  // of a lower level first; where that group types it with no key (a Latin
  // letter under a Cyrillic layout), those that type it in another group.
  std::vector<uint8_t> keycodes_typing(unsigned long keysym);

 private:
  void read_map();

  _XDisplay* display_;
  int xkb_event_ = -1;     // the XKB extension's event type; -1 without XKB
  void* map_ = nullptr;    // XkbDescPtr: key types and symbols, once read
  bool map_stale_ = true;  // read it again at the next question
  int group_ = 0;          // the group in use
};

}  // namespace kv3::platform
