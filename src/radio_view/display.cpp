/*
 * Opens the radio in its own window and runs the actions that window's page asks for. Opening
 * first turns the mode into a page path, which also rejects unknown modes, then goes either to the
 * game overlay or to the workspace's radio display. A display that is neither open nor has a
 * stored placement is also sent to another monitor. Actions are looked up by name in a table and
 * act on the calling window itself.
 */
#include "radio_view/display.hpp"

#include "game_view/overlay.hpp"
#include "lib/caller.hpp"
#include "lib/fullscreen.hpp"
#include "lib/open_window.hpp"
#include "lib/window_kinds.hpp"
#include "second_screen/state.hpp"

namespace kv3::radio_view {
namespace {

using lib::Reply;
using lib::WindowKind;

Status message(std::string_view text) { return fail(std::string(text)); }

// The first display at another position than the caller's, with the default
// geometry; nothing moves with one display, and no failure is told.
void send_to_second_screen(host::App& app, host::Window& caller, const std::string& label) {
  auto window = app.get_window(label);
  if (!window) return;
  // Two things can be missing: the answer, when the query fails, and the monitor inside it. Either
  // way the window stays where it opened.
  auto here = caller.current_monitor();
  if (!here || !*here) return;
  for (const auto& d : app.monitors()) {
    // Displays are told apart by position alone; the first one elsewhere is taken and the loop
    // ends, even if the move fails.
    if (d.position == (*here)->position) continue;
    (void)second_screen::move_display_window(app, *window, d, std::nullopt);
    return;
  }
}

Status open_radio_display(host::App& app, const lib::Call& call, const std::string& path) {
  const std::string label = lib::radio_display_label(call.slug);
  const auto key = second_screen::placement_key(label);
  // Must be worked out before the window is opened, since afterwards `get_window` would find it
  // and it would never be sent. A window already open or with a stored placement stays where the
  // user has it.
  const bool send = !app.get_window(label) && !(key && second_screen::has_placement(app, *key));
  if (auto opened = lib::open_workspace_window(app, call.slug, label, path); !opened) return opened;
  if (send) send_to_second_screen(app, *call.window, label);
  return {};
}

// Narrower than the command's own check: a radio overlay may drag and close itself, but is refused
// here.
Status toggle_fullscreen(host::App& app, host::Window& window, const lib::Call& call) {
  if (!lib::is_kind(window.label(), WindowKind::RadioDisplay)) return message(kRadioActionUnavailable);
  return lib::toggle_fullscreen(app, window,
                                {.unknown = "Display unavailable.", .unchanged = "The display could not change size."},
                                call.asked_at);
}

struct Action {
  std::string_view name;
  Status (*run)(host::App&, host::Window&, const lib::Call&);
};
const Action kActions[] = {
    {"drag",
     [](host::App&, host::Window& w, const lib::Call&) {
       return w.start_dragging() ? Status{} : message("The radio view could not move.");
     }},
    {"fullscreen", toggle_fullscreen},
    {"close",
     [](host::App&, host::Window& w, const lib::Call&) {
       return w.close() ? Status{} : message("The radio view could not close.");
     }},
};

Result<Reply> null_or(const Status& done) {
  if (!done) return done.failure();
  return Reply(nullptr);
}

}  // namespace

Result<Reply> open_radio_view_command(host::App& app, const lib::Call& call) {
  const std::string mode = lib::arg_text(call, "mode");
  // Checked before the overlay branch too, so both modes must yield a path although only the
  // display uses it.
  auto path = lib::satellite_path(call.slug, mode);
  if (!path) return fail(std::string(kChooseMode));
  // "overlay" opens MARKSPIRE: no radio overlay window is made.
  if (mode == "overlay") return null_or(game_view::open_game_overlay_window(app, *call.window));
  return null_or(open_radio_display(app, call, *path));
}

Result<Reply> radio_view_action_command(host::App& app, const lib::Call& call) {
  const std::string action = lib::arg_text(call, "action");
  host::Window& caller = *call.window;
  // The action applies to the caller, so without this check a workspace window could close itself
  // through this command.
  if (!lib::is_kind(caller.label(), WindowKind::RadioDisplay) && !lib::is_kind(caller.label(), WindowKind::RadioOverlay))
    return fail(std::string(kOpenRadioDisplayFirst));
  for (const auto& a : kActions)
    if (a.name == action) return null_or(a.run(app, caller, call));
  return fail(std::string(kRadioActionUnavailable));
}

}  // namespace kv3::radio_view
