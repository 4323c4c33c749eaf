/*
 * Reacts to host window events by label. The handler that attach_window_events registers passes
 * each event to on_window_event, which first drops the audio claim of a destroyed window, then
 * corrects position and stacking, then runs the step for the event's kind. For windows that ask
 * first, a close is held back unless its label is in close_approved. Destruction removes the
 * label's entries from the shared HostState. Steps that need the window look it up again by label
 * and are skipped when the host no longer lists it.
 */
#include "shell/window_events.hpp"

#include "game_view/overlay.hpp"
#include "game_view/state.hpp"
#include "lib/caller.hpp"
#include "lib/controls.hpp"
#include "lib/host_state.hpp"
#include "lib/round_trip.hpp"
#include "lib/window_kinds.hpp"
#include "second_screen/state.hpp"
#include "voice/state.hpp"

namespace kv3::lib {
namespace {

using Kind = host::WindowEvent::Kind;

// A minimized or full-screen window is left where it is; a query that fails counts as neither.
// Without a known position, size or primary monitor nothing is moved.
void bring_into_view(host::App& app, host::Window& window) {
  auto minimized = window.is_minimized();
  auto fullscreen = window.is_fullscreen();
  if ((minimized && *minimized) || (fullscreen && *fullscreen)) return;
  auto position = window.outer_position();
  auto size = window.outer_size();
  if (!position || !size) return;
  if (rect_in_view(*position, *size, app.monitors())) return;
  if (auto primary = app.primary_monitor())
    (void)second_screen::move_display_window(app, window, *primary, std::nullopt);
}

void clear_broadcast_claim(host::App& app, const std::string& label) {
  app.state<second_screen::State>().audio_owner.with([&](std::optional<std::string>& claim) {
    // Another window may hold the claim by now, so it is cleared only when the label matches.
    if (claim && *claim == label) claim.reset();
  });
}

void close_requested(host::App& app, const std::string& label, const host::WindowEvent& event) {
  // Approval is used up by the close it lets through: erase returns 1 for an approved label, and 0
  // for the next request.
  bool approved =
      app.state<HostState>().close_approved.with([&](std::set<std::string>& s) { return s.erase(label) > 0; });
  if (approved) return;
  *event.prevent_close = true;
  if (!prepare_request(app, label, false, false)) {
    reveal_controls(app);
    (void)emit_to_controls(app, "ulmix:close-blocked");
  }
}

void destroyed(host::App& app, const std::string& label) {
  if (auto slug = workspace_slug_of_label(label)) {
    bool others = false;
    // The window being destroyed may still be listed, so its own label is skipped. Voice ends with
    // the last window of the workspace.
    for (auto& w : app.windows())
      if (w->label() != label && workspace_slug_of_label(w->label()) == slug) others = true;
    if (!others) voice::disconnect_voice(app, std::string(*slug));
  }
  auto& state = app.state<HostState>();
  // recover_workspace can build a new window under the same label, which must not inherit these
  // marks.
  state.failed_labels.with([&](std::set<std::string>& s) { s.erase(label); });
  state.fullscreen_restore.with([&](std::map<std::string, bool>& m) { m.erase(label); });
  (void)emit_to_controls(app, "ulmix:workspaces-changed");
}

}  // namespace

bool rect_in_view(host::PhysicalPosition p, host::PhysicalSize s, const std::vector<host::Monitor>& monitors) {
  // 64-bit so that no window or monitor geometry can overflow the sums.
  const int64_t x = p.x, y = p.y, w = s.width, h = s.height, m = kInViewMargin;
  for (const auto& mon : monitors) {
    const int64_t mx = mon.work_position.x, my = mon.work_position.y;
    const int64_t mw = mon.work_size.width, mh = mon.work_size.height;
    // With a work area from x = 0 to 1920, a window at x = 1879 shows 41 pixels and passes this
    // axis; at 1880 it shows 40 and fails.
    if (mx < x + w - m && my < y + h - m && x < mx + mw - m && y < my + mh - m) return true;
  }
  return false;
}

void on_window_event(host::App& app, const std::string& label, const host::WindowEvent& event) {
  // The claim goes with its window, whether or not the host still lists it.
  if (event.kind == Kind::Destroyed) clear_broadcast_claim(app, label);

  if (auto window = app.get_window(label)) {
    const bool focus_gained = event.kind == Kind::Focused && event.focused;
    if (is_display_window(label) && (focus_gained || event.kind == Kind::ScaleFactorChanged)) bring_into_view(app, *window);
    if (is_display_window(label) &&
        (event.kind == Kind::Resized || event.kind == Kind::Moved || event.kind == Kind::ScaleFactorChanged))
      second_screen::record_window_placement(app, *window);
  }
  // Losing focus counts here too, unlike the focus_gained test above.
  if (stays_on_top(label) && (event.kind == Kind::Resized || event.kind == Kind::Focused)) {
    if (auto window = app.get_window(label)) (void)window->set_always_on_top(true);
  }

  switch (event.kind) {
    case Kind::CloseRequested:
      // Overlays and radio windows close without asking their pages.
      if (!asks_before_close(label)) return;
      close_requested(app, label, event);
      return;
    case Kind::CompositingChanged:
      if (!is_kind(label, WindowKind::GameOverlay)) return;
      if (auto window = app.get_window(label)) game_view::on_overlay_compositing_changed(app, *window, event.composited);
      return;
    case Kind::Destroyed:
      if (is_kind(label, WindowKind::GameOverlay)) game_view::release_overlay_shortcut(app);
      destroyed(app, label);
      return;
    default:
      return;
  }
}

void attach_window_events(host::App& app, host::Window& window) {
  // The label is captured by value but the app by reference, so the app must outlive the handler.
  window.on_event([&app, label = window.label()](const host::WindowEvent& e) { on_window_event(app, label, e); });
}

}  // namespace kv3::lib
