// Key state from XQueryKeymap, one round trip a reading. A virtual key counts
// every keycode that types one of its keysyms in the layout in use: left and
// right modifiers, and letters under any level of the group in use. The
// keycodes are worked out again only when the layout changed, which the X
// server tells this connection in events read with the key map's answer.
#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <array>
#include <optional>
#include <vector>

#include "platform/keyboard_state.hpp"
#include "platform/x11_key_layout.hpp"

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
    layout_.emplace(display_);
    work_out_keycodes();
  }
  ~X11KeyboardState() override {
    layout_.reset();
    if (display_) XCloseDisplay(display_);
  }

  HeldKeys read() override {
    HeldKeys held;
    if (!display_) return held;
    char keys[32] = {};
    XQueryKeymap(display_, keys);
    // A change told before the answer came is one the keys were pressed under.
    if (follow_layout()) work_out_keycodes();
    for (unsigned key = 0; key < codes_of_key_.size(); ++key)
      for (KeyCode code : codes_of_key_[key])
        if (keys[code / 8] & (1 << (code % 8))) {
          held.hold(static_cast<uint8_t>(key));
          break;
        }
    return held;
  }

 private:
  // Takes in the events already read from the connection, without asking the
  // X server: whether the layout changed.
  bool follow_layout() {
    bool changed = false;
    while (XEventsQueued(display_, QueuedAlready) > 0) {
      XEvent event;
      XNextEvent(display_, &event);
      changed |= layout_->follow(event);
    }
    return changed;
  }

  void work_out_keycodes() {
    for (unsigned key = 0; key < codes_of_key_.size(); ++key) {
      auto& codes = codes_of_key_[key];
      codes.clear();
      for (KeySym sym : keysyms_of(static_cast<uint8_t>(key)))
        for (uint8_t code : layout_->keycodes_typing(sym)) codes.push_back(code);
    }
  }

  Display* display_ = nullptr;
  std::optional<X11KeyLayout> layout_;
  // The keycodes that count as each virtual key.
  std::array<std::vector<KeyCode>, 256> codes_of_key_;
};

}  // namespace

std::unique_ptr<KeyboardState> x11_keyboard_state(const std::string& display_name) {
  return std::make_unique<X11KeyboardState>(display_name);
}

}  // namespace kv3::platform
