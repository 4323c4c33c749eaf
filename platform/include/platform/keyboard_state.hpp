#pragma once
// Which keys are held down right now, whatever window has the keyboard. Keys
// are named by the virtual-key codes the overlay shortcut keeps: a letter or
// digit is its upper-case ASCII code, F1-F12 are 0x70-0x7B; the modifiers
// below cover the left and the right key alike.
#include <bitset>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace kv3::platform {

namespace vk {
inline constexpr uint8_t Shift = 0x10;
inline constexpr uint8_t Control = 0x11;
inline constexpr uint8_t Alt = 0x12;
inline constexpr uint8_t LeftSuper = 0x5B;
inline constexpr uint8_t RightSuper = 0x5C;
inline constexpr uint8_t F1 = 0x70;
inline constexpr uint8_t F12 = 0x7B;
}  // namespace vk

// The keys held at one reading of the keyboard.
class HeldKeys {
 public:
  void hold(uint8_t virtual_key) { down_.set(virtual_key); }
  // False for a key the keyboard cannot tell (or when it could not be read).
  bool is_down(uint8_t virtual_key) const { return down_.test(virtual_key); }

 private:
  std::bitset<256> down_;
};

class KeyboardState {
 public:
  virtual ~KeyboardState() = default;
  // The whole keyboard at once: one question to the X server, however many
  // keys the caller then looks at.
  virtual HeldKeys read() = 0;
};

// Each user makes its own: the X11 one holds a connection that only the
// thread that made it may use.
using KeyboardStateFactory = std::function<std::unique_ptr<KeyboardState>()>;

// Reads the X server's key map on a connection of its own to $DISPLAY (or
// `display_name`). Without an X server every key reads as up.
std::unique_ptr<KeyboardState> x11_keyboard_state(const std::string& display_name = {});

}  // namespace kv3::platform
