#pragma once
// Full screen on or off as the window manager carries it out: a window
// manager may refuse it, and without one nothing happens at all.
#include <chrono>
#include <optional>
#include <string_view>

#include "host/app.hpp"

namespace kv3::lib {

// How long the window manager has to enter or leave full screen.
inline constexpr std::chrono::seconds kFullscreenLimit{2};

// A command's own texts for what went wrong.
struct FullscreenTexts {
  std::string_view unknown;    // whether the window is full screen cannot be told
  std::string_view unchanged;  // the change was refused, or not made within the limit
};

// Asks `window` for the opposite of its full-screen state and waits on the
// app's clock until the window has it, up to kFullscreenLimit after the page
// asked (`asked_at`; absent: now). A request whose limit has passed before it
// could act changes nothing. Call from a task, never from the main thread,
// which delivers the change; while it waits the task pool runs another thread
// in its place.
Status toggle_fullscreen(host::App& app, host::Window& window, const FullscreenTexts& texts,
                         std::optional<Clock::Steady::time_point> asked_at);

}  // namespace kv3::lib
