#pragma once
// Keys typed on the X server's keyboard (XTest) into whichever window has
// it, as a user types them.
#include <X11/extensions/XTest.h>

#include "x11.hpp"

#include <iterator>
#include <vector>

namespace kv3::test {

// Pressed in order and let go the other way, as a chord like Ctrl+Q is.
inline void type_chord(const std::vector<KeySym>& chord) {
  Display* d = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
  for (auto key = chord.begin(); key != chord.end(); ++key)
    XTestFakeKeyEvent(d, XKeysymToKeycode(d, *key), True, CurrentTime);
  for (auto key = std::rbegin(chord); key != std::rend(chord); ++key)
    XTestFakeKeyEvent(d, XKeysymToKeycode(d, *key), False, CurrentTime);
  XFlush(d);
}

}  // namespace kv3::test
