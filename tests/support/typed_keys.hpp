#pragma once
// Keys typed on the X server's keyboard (XTest) into whichever window has
// it, as a user types them.
#include <X11/extensions/XTest.h>

#include "x11.hpp"

#include <vector>

namespace kv3::test {

// Presses `keys` in order, or lets them go, over the connection `x`.
inline void press_keys(Display* x, const std::vector<KeySym>& keys, bool down) {
  for (KeySym key : keys) XTestFakeKeyEvent(x, XKeysymToKeycode(x, key), down, CurrentTime);
  XSync(x, False);
}

// Pressed in order and let go the other way, as a chord like Ctrl+Q is; over
// `x`, by default the program's own connection.
inline void type_chord(const std::vector<KeySym>& chord,
                       Display* x = GDK_DISPLAY_XDISPLAY(gdk_display_get_default())) {
  press_keys(x, chord, true);
  press_keys(x, {chord.rbegin(), chord.rend()}, false);
}

}  // namespace kv3::test
