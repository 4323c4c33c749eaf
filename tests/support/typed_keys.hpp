#pragma once
// Keys typed on the X server's keyboard (XTest) into whichever window has
// it, as a user types them.
#include <X11/extensions/XTest.h>

#include "x11.hpp"

#include <vector>

namespace kv3::test {

// Presses the keys `codes` in order, or lets them go, over the connection `x`.
inline void press_key_codes(Display* x, const std::vector<KeyCode>& codes, bool down) {
  for (KeyCode code : codes) XTestFakeKeyEvent(x, code, down, CurrentTime);
  XSync(x, False);
}

// The keys that type `keys` (in the key map `x` last read).
inline std::vector<KeyCode> key_codes(Display* x, const std::vector<KeySym>& keys) {
  std::vector<KeyCode> codes;
  for (KeySym key : keys) codes.push_back(XKeysymToKeycode(x, key));
  return codes;
}

// Presses `keys` in order, or lets them go, over the connection `x`.
inline void press_keys(Display* x, const std::vector<KeySym>& keys, bool down) {
  press_key_codes(x, key_codes(x, keys), down);
}

// Pressed in order and let go the other way, as a chord like Ctrl+Q is; over
// `x`, by default the program's own connection.
inline void type_chord(const std::vector<KeySym>& chord,
                       Display* x = GDK_DISPLAY_XDISPLAY(gdk_display_get_default())) {
  press_keys(x, chord, true);
  press_keys(x, {chord.rbegin(), chord.rend()}, false);
}

}  // namespace kv3::test
