/*
 * Builds the application menu and carries out its choices. install_app_menu hands the host the
 * items and a callback, which passes the chosen id to on_menu_event, and that looks up the
 * function in a fixed map. The ids in app_menu must therefore match the keys of that map; an id
 * without an entry does nothing.
 */
#include "shell/menu.hpp"

#include <map>
#include <optional>

#include "lib/controls.hpp"
#include "lib/round_trip.hpp"
#include "lib/window_kinds.hpp"
#include "second_screen/state.hpp"

namespace kv3::lib {
namespace {

using Item = host::MenuItem;

// The desktop's convention for quitting a program.
const host::Shortcut kQuitShortcut{host::Control, "KeyQ"};

Item text(const char* id, const char* label, std::optional<host::Shortcut> shortcut = std::nullopt) {
  return {Item::Kind::Normal, id, label, std::move(shortcut)};
}
Item standard(const char* action) { return {Item::Kind::Predefined, action}; }
Item separator() { return {Item::Kind::Separator}; }
Item submenu(const char* title, std::vector<Item> items) {
  Item m{Item::Kind::Submenu, "", title};
  m.items = std::move(items);
  return m;
}

void quit(host::App& app) {
  // An open request keeps its course; the user is shown where it stands.
  if (!prepare_request(app, std::nullopt, true, false)) reveal_controls(app);
}

using Action = void (*)(host::App&);
// The keys are the ids given to text() in app_menu. A new item of that kind needs an entry here as
// well, or choosing it has no effect.
const std::map<std::string, Action>& actions() {
  static const std::map<std::string, Action> table = {
      {"workspaces", reveal_controls},
      {"updates", reveal_controls},
      {"quit-ulmix", quit},
      {"recover-displays", recover_displays},
  };
  return table;
}

}  // namespace

std::vector<host::MenuItem> app_menu() {
  using namespace predefined;
  return {
      submenu("KV-3", {text("workspaces", "Public radio account\u2026"), text("updates", "Software Update\u2026"),
                       separator(), text("quit-ulmix", "Quit KV-3", kQuitShortcut)}),
      submenu("Edit", {standard(kUndo), standard(kRedo), separator(), standard(kCut), standard(kCopy),
                       standard(kPaste), standard(kSelectAll)}),
      submenu("Window", {standard(kMinimize), standard(kMaximize), standard(kCloseWindow), separator(),
                         text("recover-displays", "Bring second screens into view")}),
  };
}

Status install_app_menu(host::App& app) {
  // The callback keeps a reference to `app`, which must outlive the menu.
  return app.menus().set_app_menu(app_menu(), [&app](const std::string& id) { on_menu_event(app, id); });
}

void on_menu_event(host::App& app, const std::string& id) {
  auto it = actions().find(id);
  if (it != actions().end()) it->second(app);
}

// Gathers the display windows on the primary monitor, wherever they were. Without a primary
// monitor nothing moves, and a window that fails does not stop the rest.
void recover_displays(host::App& app) {
  auto primary = app.primary_monitor();
  if (!primary) return;
  for (auto& w : app.windows())
    if (is_display_window(w->label())) (void)second_screen::bring_display_window_into_view(app, *w, *primary);
}

}  // namespace kv3::lib
