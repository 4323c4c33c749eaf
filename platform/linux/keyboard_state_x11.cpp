// Key state from XQueryKeymap, one round trip a reading. Every keycode whose
// key map carries one of a virtual key's keysyms counts: left and right
// modifiers, and letters under any layout level.
#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <array>
#include <map>
#include <vector>

#include "platform/keyboard_state.hpp"

namespace kv3::platform {
namespace {

std::vector<KeySym> keysyms_of(uint8_t key) {
  if (key >= 'A' && key <= 'Z') return {static_cast<KeySym>(XK_a + (key - 'A')), static_cast<KeySym>(XK_A + (key - 'A'))};
  if (key >= '0' && key <= '9') return {static_cast<KeySym>(XK_0 + (key - '0'))};
  if (key >= vk::F1 && key <= vk::F12) return {static_cast<KeySym>(XK_F1 + (key - vk::F1))};
  switch (key) {
    case vk::Shift: return {XK_Shift_L, XK_Shift_R};
    case vk::Control: return {XK_Control_L, XK_Control_R};
    case vk::Alt: return {XK_Alt_L, XK_Alt_R};
    case vk::LeftSuper: return {XK_Super_L};
    case vk::RightSuper: return {XK_Super_R};
    default: return {};
  }
}

class X11KeyboardState : public KeyboardState {
 public:
  explicit X11KeyboardState(const std::string& name) {
    display_ = XOpenDisplay(name.empty() ? nullptr : name.c_str());
    if (!display_) return;
    int min = 0, max = 0;
    XDisplayKeycodes(display_, &min, &max);
    int per = 0;
    KeySym* map = XGetKeyboardMapping(display_, static_cast<KeyCode>(min), max - min + 1, &per);
    if (!map) return;
    std::map<KeySym, std::vector<KeyCode>> codes_of_sym;
    for (int code = min; code <= max; ++code)
      for (int level = 0; level < per; ++level) {
        KeySym sym = map[(code - min) * per + level];
        if (sym != NoSymbol) codes_of_sym[sym].push_back(static_cast<KeyCode>(code));
      }
    XFree(map);
    for (unsigned key = 0; key < codes_of_key_.size(); ++key)
      for (KeySym sym : keysyms_of(static_cast<uint8_t>(key)))
        if (auto it = codes_of_sym.find(sym); it != codes_of_sym.end())
          codes_of_key_[key].insert(codes_of_key_[key].end(), it->second.begin(), it->second.end());
  }
  ~X11KeyboardState() override {
    if (display_) XCloseDisplay(display_);
  }

  HeldKeys read() override {
    HeldKeys held;
    if (!display_) return held;
    char keys[32] = {};
    XQueryKeymap(display_, keys);
    for (unsigned key = 0; key < codes_of_key_.size(); ++key)
      for (KeyCode code : codes_of_key_[key])
        if (keys[code / 8] & (1 << (code % 8))) {
          held.hold(static_cast<uint8_t>(key));
          break;
        }
    return held;
  }

 private:
  Display* display_ = nullptr;
  // The keycodes that count as each virtual key.
  std::array<std::vector<KeyCode>, 256> codes_of_key_;
};

}  // namespace

std::unique_ptr<KeyboardState> x11_keyboard_state(const std::string& display_name) {
  return std::make_unique<X11KeyboardState>(display_name);
}

}  // namespace kv3::platform
