#include "shell/webview_events.hpp"

#include "lib/caller.hpp"
#include "lib/controls.hpp"
#include "lib/round_trip.hpp"
#include "lib/window_kinds.hpp"
#include "paired/state.hpp"

namespace kv3::lib {
namespace {

bool any_workspace_window(host::App& app) {
  for (auto& w : app.windows())
    if (workspace_slug_of_label(w->label())) return true;
  return false;
}

// With the last window of a workspace gone, a hidden `controls` would leave
// the program running with nothing on screen: it is shown, so that there is
// always a window to quit from or to open a workspace again. A quit or
// restart being asked ends the program or shows `controls` itself.
void show_controls_if_nothing_left(host::App& app) {
  if (any_workspace_window(app) || quit_or_restart_open(app)) return;
  auto controls = app.get_window(std::string(kControlsLabel));
  if (!controls) return;
  auto shown = controls->is_visible();
  if (shown && !*shown) reveal_controls(app);
}

void destroyed(host::App& app, const std::string& label) {
  if (workspace_slug_of_label(label)) {
    if (auto sheet = app.get_window(sheet_label(label))) (void)sheet->close();
    show_controls_if_nothing_left(app);
  }
  if (auto slug = label_rest(label, WindowKind::Workspace)) paired::end_workspace_pairing(app, std::string(*slug));
  // A hidden `controls` still counts as open.
  if (app.windows().empty()) app.exit(0);
}

}  // namespace

void on_webview_event(host::App& app, const host::WindowEvent& event) {
  using Kind = host::WindowEvent::Kind;
  if (event.kind == Kind::Destroyed) {
    destroyed(app, event.label);
  } else if (event.kind == Kind::CloseRequested && event.label == kControlsLabel) {
    if (!any_workspace_window(app)) return;
    *event.prevent_close = true;
    if (auto controls = app.get_window(event.label)) (void)controls->hide();
  }
}

}  // namespace kv3::lib
