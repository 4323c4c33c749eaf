/*
 * Connects shortcuts, menu and deep links to the application, then opens the first workspace
 * window. Steps run in order and a returned failure skips the rest. The handlers keep a pointer to
 * the application, so it must outlive them.
 */
#include "shell/setup.hpp"

#include "game_view/state.hpp"
#include "lib/controls.hpp"
#include "shell/deep_links.hpp"
#include "shell/failure_watcher.hpp"
#include "shell/menu.hpp"
#include "rendering/preferences_file.hpp"

namespace kv3::lib {

Status setup_app(host::App& app) {
  host::App* handle = &app;
  if (auto s = app.shortcuts().set_handler([handle](const host::Shortcut& shortcut, host::ShortcutState state) {
        on_global_shortcut(*handle, shortcut, state);
      });
      !s)
    return s;

  rendering::load_rendering_preferences(app);

  if (auto s = install_app_menu(app); !s) return s;

  app.deep_links().on_open_url([handle](const std::vector<std::string>& urls) {
    after_start_opening(*handle, [handle, urls] { on_deep_link_urls(*handle, urls); });
  });
  auto links = app.deep_links().current();
  if (!links) return links.failure();
  std::string target = kPublicWorkspacePath;
  // The first link that parses and has a target wins; without one the public workspace path stays.
  for (const auto& text : *links) {
    auto url = parse_url(text);
    if (!url) continue;
    if (auto found = deep_link_target(*url)) {
      target = *found;
      break;
    }
  }
  open_start_workspace(app, target);

  // A missing `controls` is no failure here; only a watcher that cannot be attached is.
  if (auto controls = app.get_window(std::string(kControlsLabel))) {
    if (auto s = watch_webview_failures(app, *controls, std::string(kControlsLabel)); !s) return s;
  }
  return {};
}

void on_global_shortcut(host::App& app, const host::Shortcut& shortcut, host::ShortcutState state) {
  game_view::on_overlay_shortcut_event(app, shortcut, state);
}

}  // namespace kv3::lib
