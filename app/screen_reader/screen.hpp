#pragma once
// The X screen as the reader sees it: the window in front, whether its
// process is the game, the window's client area and copies of the screen.
#include <memory>
#include <optional>

#include "geometry.hpp"
#include "image.hpp"
#include "kv3/base/result.hpp"

struct _XDisplay;

namespace kv3::screen_reader {

class Screen {
 public:
  // Connects to $DISPLAY.
  static Result<std::unique_ptr<Screen>> open();
  ~Screen();
  Screen(const Screen&) = delete;
  Screen& operator=(const Screen&) = delete;

  // The window the root's _NET_ACTIVE_WINDOW names; 0 when none.
  unsigned long active_window();

  enum class Owner { Game, NotGame, Unknown };
  // Whether the window's own process (found through the X server) is the
  // game; Unknown when the server cannot tell or the process is gone.
  Owner owner_of(unsigned long window);

  // Whether `window` is still the one in front.
  bool still_in_front(unsigned long window) { return window != 0 && active_window() == window; }

  // The window's area in root coordinates; 0 × 0 when it is not shown
  // (minimised); nothing when it cannot be read.
  std::optional<Rect> client_area(unsigned long window);

  // A copy of the screen over `area`; parts outside the screen are black.
  Result<Image> copy(const Rect& area);

 private:
  explicit Screen(_XDisplay* display);
  _XDisplay* display_;
};

}  // namespace kv3::screen_reader
