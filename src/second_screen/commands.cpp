/*
 * Answers page calls about displays, acting on the calling window or, when that is not a display
 * window, on the display windows of its workspace. An action name is looked up in a table of
 * functions; those that change the display go through move_display_window and then record the new
 * placement. The list command identifies displays by fingerprint, and the move action expects one
 * of those ids back. The audio claim stands apart: it keeps one window label in State, under a
 * lock.
 */
#include "second_screen/commands.hpp"

#include "lib/caller.hpp"
#include "lib/fullscreen.hpp"
#include "lib/window_kinds.hpp"
#include "second_screen/geometry.hpp"
#include "second_screen/state.hpp"

namespace kv3::second_screen {
namespace {

using lib::Reply;

Status message(std::string_view text) { return fail(std::string(text)); }

// A question that fails counts as no.
bool says_yes(const Result<bool>& answer) { return answer && *answer; }

// Folds a failed query and a window that is on no display into the same nullopt.
std::optional<host::Monitor> current_display(host::Window& window) {
  auto display = window.current_monitor();
  return display ? *display : std::nullopt;
}

Status move_to_display(host::App& app, host::Window& window, const std::optional<std::string>& id) {
  // The host's list cannot fail here: "Displays unavailable." has no road in.
  const host::Monitor* target = nullptr;
  // Kept in a local because target points into it until the move is done.
  const auto displays = app.monitors();
  for (const auto& d : displays)
    if (!target && id && display_fingerprint(d) == *id) target = &d;
  if (!target) return message(kDisplayGone);
  // With nullopt the window takes the default geometry of the new display and not its old size.
  // The placement is recorded only after a successful move, so a failed one leaves the stored
  // placement alone.
  if (auto moved = move_display_window(app, window, *target, std::nullopt); !moved) return moved;
  record_window_placement(app, window);
  return {};
}

Status set_on_top(host::Window& window, bool on) {
  return window.set_always_on_top(on) ? Status{} : message("Window order could not change.");
}

Status recover_to_primary(host::App& app, host::Window& window) {
  auto primary = app.primary_monitor();
  if (!primary) return message(kDisplayUnavailable);
  if (auto moved = move_display_window(app, window, *primary, std::nullopt); !moved) return moved;
  record_window_placement(app, window);
  return {};
}

// What a radio display or station window may do to itself.
struct Action {
  std::string_view name;
  Status (*run)(host::App&, host::Window&, const lib::Call&);
};
// The lambdas capture nothing, which lets them convert to the plain function pointer in Action;
// what they need must come in through the parameters.
const Action kActions[] = {
    {"move",
     [](host::App& app, host::Window& w, const lib::Call& call) {
       return move_to_display(app, w, lib::arg_opt_text(call, "id"));
     }},
    {"top-on", [](host::App&, host::Window& w, const lib::Call&) { return set_on_top(w, true); }},
    {"top-off", [](host::App&, host::Window& w, const lib::Call&) { return set_on_top(w, false); }},
    {"recover", [](host::App& app, host::Window& w, const lib::Call&) { return recover_to_primary(app, w); }},
    {"fullscreen",
     [](host::App& app, host::Window& w, const lib::Call& call) {
       return lib::toggle_fullscreen(app, w, {.unknown = "Window unavailable.", .unchanged = "Fullscreen unavailable."},
                                     call.asked_at);
     }},
};

Result<Reply> null_or(const Status& done) {
  if (!done) return done.failure();
  return Reply(nullptr);
}

}  // namespace

Status bring_second_screens_to(host::App& app, const std::string& slug, const host::Monitor& display) {
  for (const auto& w : app.windows()) {
    // A label without a slug gives an empty optional, which is unequal to any slug, so that window
    // is skipped too. Windows brought over before a failure stay where they were put.
    if (!lib::is_display_window(w->label()) || lib::workspace_slug_of_label(w->label()) != slug) continue;
    if (auto brought = bring_display_window_into_view(app, *w, display); !brought) return brought;
  }
  return {};
}

Result<Reply> second_screen_displays_command(host::App& app, const lib::Call& call) {
  host::Window& caller = *call.window;
  const auto here = current_display(caller);
  const bool on_top = says_yes(caller.is_always_on_top());
  const bool fullscreen = says_yes(caller.is_fullscreen());
  Reply list = Reply::array();
  size_t n = 0;
  for (const auto& d : app.monitors()) {
    ++n;
    Reply entry;
    entry["id"] = display_fingerprint(d);
    // The number is the place in the whole list, named displays included: an unnamed display after
    // a named one becomes "Display 2".
    entry["name"] = d.name ? *d.name : "Display " + std::to_string(n);
    entry["width"] = d.size.width;
    entry["height"] = d.size.height;
    entry["scale"] = d.scale;
    // Displays are told apart by their position on the desktop; when the caller's display is
    // unknown, no entry is marked current.
    entry["current"] = here && here->position == d.position;
    // These two describe the calling window, not the display, so they are the same in each entry.
    entry["alwaysOnTop"] = on_top;
    entry["fullscreen"] = fullscreen;
    list.push_back(std::move(entry));
  }
  return list;
}

Result<Reply> second_screen_action_command(host::App& app, const lib::Call& call) {
  const std::string action = lib::arg_text(call, "action");
  host::Window& caller = *call.window;
  if (lib::is_display_window(caller.label())) {
    for (const auto& a : kActions)
      if (a.name == action) return null_or(a.run(app, caller, call));
    return fail("Display action unavailable.");
  }
  // From other windows only "recover" is accepted, and it gathers the second screens on the
  // caller's display, whereas a display window recovers itself to the primary one.
  if (action != "recover") return fail(std::string(kOpenSecondScreenFirst));
  auto here = current_display(caller);
  if (!here) return fail(std::string(kDisplayUnavailable));
  return null_or(bring_second_screens_to(app, call.slug, *here));
}

Result<Reply> broadcast_audio_owner_command(host::App& app, const lib::Call& call) {
  const bool claim = lib::arg_bool(call, "claim");
  const std::string& label = call.window_label;
  // One decision under the lock, the look-up of the owner's window included,
  // so two claims at once get one true and one false.
  return app.state<State>().audio_owner.with([&](std::optional<std::string>& owner) {
    // A claim whose window no longer exists is dropped at the next call, so it cannot block the
    // other windows for good.
    if (owner && !app.get_window(*owner)) owner.reset();
    if (!claim) {
      // A release by a window that is not the owner changes nothing and still answers true.
      if (owner == label) owner.reset();
      return Reply(true);
    }
    // The owner may claim again. If A holds the claim, B gets false until A releases it or A's
    // window is gone.
    if (owner && *owner != label) return Reply(false);
    owner = label;
    return Reply(true);
  });
}

}  // namespace kv3::second_screen
