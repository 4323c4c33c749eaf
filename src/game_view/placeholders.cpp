/*
 * Notes each call by name on the app; the release also resets the overlay state, first copying out
 * the shortcut to unregister it.
 */
#include "game_view/state.hpp"

namespace kv3::game_view {

void toggle_overlay_lock(host::App& app) { app.note_call("toggle_overlay_lock"); }

void release_overlay_shortcut(host::App& app) {
  app.note_call("release_overlay_shortcut");
  auto shortcut = app.state<State>().overlay.with([](Overlay& o) {
    auto s = o.registered_shortcut;
    o = Overlay{};
    return s;
  });
  if (shortcut) (void)app.shortcuts().unregister_shortcut(*shortcut);
}

}  // namespace kv3::game_view
