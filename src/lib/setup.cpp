// Minimal setup step so start-up runs end to end: the global-shortcut handler
// and the start-up deep link are read, nothing else yet. The application
// setup issue replaces this file with the full step (rendering preference,
// menu, deep-link subscription, public workspace window, failure watcher).
#include "lib/setup.hpp"

#include "game_view/state.hpp"

namespace kv3::lib {

Status setup_app(host::App& app) {
  if (auto s = app.shortcuts().set_handler(
          [&app](const host::Shortcut& shortcut, host::ShortcutState state) { on_global_shortcut(app, shortcut, state); });
      !s)
    return s;
  if (auto links = app.deep_links().current(); !links) return links.failure();
  return {};
}

void on_global_shortcut(host::App& app, const host::Shortcut& shortcut, host::ShortcutState state) {
  if (state == host::ShortcutState::Released) return;
  const bool ours = app.state<game_view::State>().overlay.with(
      [&](game_view::Overlay& o) { return o.registered_shortcut && *o.registered_shortcut == shortcut; });
  if (ours) game_view::toggle_overlay_lock(app);
}

}  // namespace kv3::lib
