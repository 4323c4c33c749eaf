#pragma once
#include <optional>
#include <string>

#include "host/app.hpp"
#include "kv3/base/guarded.hpp"

namespace kv3::second_screen {

struct State {
  // Label of the window that holds the broadcast audio, if any.
  Guarded<std::optional<std::string>> broadcast_audio_claim;
};

// Saved placement of a display window (its own module fills this in).
struct Placement {};

Status move_display_window(host::App& app, host::Window& window, const host::Monitor& monitor,
                           const std::optional<Placement>& placement);
void record_window_placement(host::App& app, host::Window& window);
void open_display_window_from_placement(host::App& app, host::Window& window);

}  // namespace kv3::second_screen
