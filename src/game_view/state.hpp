#pragma once
#include <optional>

#include "host/app.hpp"
#include "kv3/base/guarded.hpp"

namespace kv3::game_view {

struct Overlay {
  std::optional<host::Shortcut> registered_shortcut;
};
struct State {
  Guarded<Overlay> overlay;
};

// Flips the lock of the open game overlay (at most once per 350 ms).
void toggle_overlay_lock(host::App& app);
// Takes the overlay shortcut out of the state and unregisters it.
void release_overlay_shortcut(host::App& app);

}  // namespace kv3::game_view
