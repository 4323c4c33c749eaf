/*
 * Opens the overlay window, runs its named actions, places it on a display and tracks presses of
 * its shortcut. The page's commands end in these functions, which change the host window first,
 * then the shared State, and then send the page a state event. State's fields are read and written
 * under locks, and a field that cannot be read is answered with a failure or a default. Opening
 * registers the shortcut before it builds the window. Presses are numbered by the count of
 * releases, so repeated reports of one press do not toggle the lock again.
 */
#include "game_view/overlay.hpp"

#include <cmath>

#include "game_view/geometry.hpp"
#include "game_view/settings.hpp"
#include "game_view/state.hpp"
#include "lib/caller.hpp"
#include "lib/open_window.hpp"
#include "lib/window_kinds.hpp"

namespace kv3::game_view {

using lib::Reply;

namespace {

bool is_overlay_label(std::string_view label) { return lib::is_kind(label, lib::WindowKind::GameOverlay); }

Status message(std::string_view text) { return fail(std::string(text)); }

constexpr std::string_view kNoDisplay = "No display is available for MARKSPIRE.";

// The display choice's inputs, each query that fails counting as none.
std::optional<host::Monitor> holding_monitor(host::Window& overlay) {
  auto m = overlay.current_monitor();
  return m ? *m : std::nullopt;
}

Status fill_then_tell(host::App& app, host::Window& overlay) {
  // A failed placement returns here, and the page gets no state event.
  if (auto s = place_overlay_on_display(app, overlay); !s) return s;
  send_overlay_state(app, overlay);
  return {};
}

Status fit_then_tell(host::App& app, host::Window& overlay, double width, double height) {
  if (auto s = fit_overlay_to_display(app, overlay, width, height); !s) return s;
  send_overlay_state(app, overlay);
  return {};
}

// `run` is a plain function pointer, so the lambdas in the table must capture nothing.
struct Action {
  std::string_view name;
  Status (*run)(host::App&, host::Window&);
};

// Names are matched exactly. "fit" is not among them because it needs a width and height, which
// game_overlay_action_command passes on directly.
const Action kActions[] = {
    {"lock", [](host::App& app, host::Window& w) { return set_overlay_locked(app, w, true); }},
    {"unlock", [](host::App& app, host::Window& w) { return set_overlay_locked(app, w, false); }},
    {"toggle",
     [](host::App& app, host::Window& w) {
       // A lock flag that cannot be read counts as unlocked, so the toggle then locks.
       return set_overlay_locked(app, w, !read_field(app.state<State>().locked).value_or(false));
     }},
    {"status",
     [](host::App& app, host::Window& w) -> Status {
       send_overlay_state(app, w);
       return {};
     }},
    {"drag", [](host::App&, host::Window& w) { return w.start_dragging() ? Status{} : message("Overlay could not move."); }},
    {"close", [](host::App&, host::Window& w) { return w.close() ? Status{} : message("MARKSPIRE could not close."); }},
    {"cover", fill_then_tell},
    {"layout-bodycam", fill_then_tell},
    {"layout-wide", [](host::App& app, host::Window& w) { return fit_then_tell(app, w, 680, 360); }},
    {"layout-portrait", [](host::App& app, host::Window& w) { return fit_then_tell(app, w, 340, 300); }},
};

Reply null_reply() { return Reply(nullptr); }

}  // namespace

// ---------------- opening ----------------

Status open_game_overlay_window(host::App& app, host::Window& calling_window) {
  auto slug = lib::calling_workspace_slug(calling_window);
  if (!slug) return slug.failure();
  return open_game_overlay_of(app, *slug);
}

namespace {

// A new overlay is built unshown over its display and shown there only while
// a compositing manager runs: the window hears compositing stop from its
// build on, and a stop before that is seen here.
Status open_new_overlay(host::App& app, const std::string& slug, const std::string& label, const std::string& path) {
  // The window does not exist yet, so no monitor can be holding it and the choice goes from the
  // saved display to the primary one.
  auto display = choose_overlay_display(load_overlay_settings(app).display, app.monitors(), std::nullopt,
                                        app.primary_monitor());
  if (!display) return message(kNoDisplay);
  const lib::NewWindowOptions options{
      .covering = *display, .hidden = true, .error_page_note = [&app] { return overlay_error_page_note(app); }};
  if (auto built = lib::open_workspace_window(app, slug, label, path, options); !built) return built;
  auto overlay = app.get_window(label);
  Status shown = overlay && app.screen_composited() ? place_overlay_on_display(app, *overlay)
                                                    : message(lib::kNotOpenedMessage);
  if (shown) shown = overlay->show();
  if (shown) return {};
  // A hidden window left behind would be found by its label at the next opening, which would then
  // take the path for an existing overlay.
  if (overlay) (void)overlay->destroy();
  // If compositing stopped during the build, the answer names that cause instead of the step that
  // failed.
  return app.screen_composited() ? shown : message(kNeedsCompositor);
}

}  // namespace

// Refuses before it changes anything when another workspace's overlay is open or no compositing
// manager runs. State has one lock flag and one registered shortcut for the app, so two overlays
// would share them.
Status open_game_overlay_of(host::App& app, const std::string& slug) {
  const std::string path = lib::game_overlay_path(slug);
  const std::string label = lib::game_overlay_label(slug);

  for (const auto& w : app.windows())
    if (is_overlay_label(w->label()) && w->label() != label)
      return message("Close MARKSPIRE in the other organization first.");
  if (!app.screen_composited()) return message(kNeedsCompositor);

  const OverlayShortcut shortcut = current_overlay_shortcut(app);
  // The false leaves the settings file as it is. A grab the host refuses is recorded as a conflict
  // and does not by itself fail the registration.
  if (!register_overlay_shortcut(app, shortcut, false))
    return fail(spaced_shortcut(shortcut.canonical) +
                " is in use. Release it in the other app, or change MARKSPIRE\u2019s shortcut, then reopen MARKSPIRE.");

  if (!app.get_window(label)) {
    auto opened = open_new_overlay(app, slug, label, path);
    // With no window opened, nothing is left for the shortcut to unlock, so it is given back.
    if (!opened) release_overlay_shortcut(app);
    return opened;
  }
  // An overlay that is already open is brought back, moved again to the chosen display and
  // unlocked, so that it takes clicks even if it was locked before.
  if (auto shown = lib::open_workspace_window(app, slug, label, path); !shown) return shown;
  if (auto overlay = app.get_window(label)) {
    if (auto s = place_overlay_on_display(app, *overlay); !s) return s;
    return run_overlay_action(app, *overlay, "unlock");
  }
  return {};
}

std::string overlay_error_page_note(host::App& app) {
  return "If MARKSPIRE is locked, press " + current_overlay_shortcut(app).canonical + " first to unlock it.";
}

void on_overlay_compositing_changed(host::App& app, host::Window& overlay, bool composited) {
  // Only a stop has an effect; when compositing starts again, nothing is reopened.
  if (!composited) (void)run_overlay_action(app, overlay, "close");
}

// ---------------- actions ----------------

Status run_overlay_action(host::App& app, host::Window& overlay, std::string_view action) {
  for (const auto& a : kActions)
    if (a.name == action) return a.run(app, overlay);
  return message("MARKSPIRE action unavailable.");
}

// Applies the lock to the window before it writes the flag, so a failed click-through change
// leaves the flag at its old value. The focusable and taskbar settings are best effort and their
// failures are dropped. Focus is taken only on unlocking, since a locked overlay has just been
// made unfocusable.
Status set_overlay_locked(host::App& app, host::Window& overlay, bool locked) {
  if (!overlay.set_always_on_top(true)) return message("MARKSPIRE could not stay on top.");
  if (!overlay.set_ignore_cursor_events(locked)) return message("Click-through could not be changed.");
  (void)overlay.set_focusable(!locked);
  (void)overlay.set_skip_taskbar(true);
  if (!write_field(app.state<State>().locked, locked)) return message("MARKSPIRE controls are unavailable.");
  send_overlay_state(app, overlay);
  if (!locked) (void)overlay.set_focus();
  return {};
}

// Chooses anew at each call, so a display saved or unplugged since the last one is taken into
// account.
Result<host::Monitor> overlay_display_geometry(host::App& app, host::Window& overlay) {
  auto chosen = choose_overlay_display(load_overlay_settings(app).display, app.monitors(), holding_monitor(overlay),
                                       app.primary_monitor());
  if (!chosen) return fail(std::string(kNoDisplay));
  return *chosen;
}

// Covers the whole monitor, not just its work area, with physical values taken straight from the
// monitor record. Position and size must succeed; staying on top and off the taskbar are best
// effort.
Status place_overlay_on_display(host::App& app, host::Window& overlay) {
  auto monitor = overlay_display_geometry(app, overlay);
  if (!monitor) return monitor.failure();
  if (!overlay.set_position(monitor->position)) return message("MARKSPIRE could not move to this display.");
  if (!overlay.set_size(monitor->size)) return message("MARKSPIRE could not fill this display.");
  (void)overlay.set_always_on_top(true);
  (void)overlay.set_skip_taskbar(true);
  // Both a new and a reopened overlay pass through here, so the polling thread runs for either; a
  // repeated call starts no second one.
  start_shortcut_poll_thread(app);
  return {};
}

// Fits within the monitor that holds the window now, not the saved display. The size is settled
// first, because the position is then corrected for that target size.
Status fit_overlay_to_display(host::App&, host::Window& overlay, double width, double height) {
  auto monitor = holding_monitor(overlay);
  if (!monitor) return message("Display unavailable.");
  auto target = fit_target(*monitor, width, height);
  if (!target) return target.failure();
  auto inner = overlay.inner_size();
  if (!inner) return message("Overlay size unavailable.");
  const double scale = monitor->scale;
  if (fit_needs_resize(*inner, scale, *target)) {
    // For example, a 680 x 360 target at scale 1.5 becomes 1020 x 540 physical pixels.
    host::PhysicalSize size{static_cast<int>(std::lround(target->width * scale)),
                            static_cast<int>(std::lround(target->height * scale))};
    if (!overlay.set_size(size)) return message("Overlay could not fit its panels.");
  }
  auto position = overlay.outer_position();
  // The size is already right, so an unknown position ends the fit as a success without a move.
  if (!position) return {};
  auto kept = keep_in_work_area(*position, *monitor, *target);
  // Skips the move when the window already lies inside the work area.
  if (kept == *position) return {};
  if (!overlay.set_position(kept)) return message("Overlay could not stay within this display.");
  return {};
}

// ---------------- the state event ----------------

std::string overlay_state_script(bool locked, std::string_view shortcut, bool conflict, bool screen_watch) {
  std::string json_shortcut;
  try {
    // The JSON dump doubles as a JavaScript string literal, with quotes and backslashes escaped.
    // It throws on text that is not valid UTF-8, and the default shortcut is then sent instead.
    json_shortcut = nlohmann::json(std::string(shortcut)).dump();
  } catch (const nlohmann::json::exception&) {
    json_shortcut = nlohmann::json(std::string(kDefaultShortcut)).dump();
  }
  auto flag = [](bool b) { return b ? "true" : "false"; };
  // The event carries the whole state each time, so the page needs no earlier event to make sense
  // of it.
  return std::string("window.dispatchEvent(new CustomEvent('ulmix:game-view',{detail:{locked:") + flag(locked) +
         ",shortcut:" + json_shortcut + ",inGame:true,conflict:" + flag(conflict) +
         ",screenWatch:" + flag(screen_watch) + ",version:3}}));";
}

// Gathers each value afresh, with an unreadable flag or an absent setting sent as false. A failed
// eval is ignored, so callers cannot tell whether the page heard.
void send_overlay_state(host::App& app, host::Window& overlay) {
  auto& state = app.state<State>();
  const bool locked = read_field(state.locked).value_or(false);
  const bool conflict = read_field(state.conflict).value_or(false);
  const bool screen_watch = load_overlay_settings(app).screen_watch.value_or(false);
  (void)overlay.eval(overlay_state_script(locked, current_overlay_shortcut(app).canonical, conflict, screen_watch));
}

// ---------------- release and toggle ----------------

void release_overlay_shortcut(host::App& app) {
  auto& state = app.state<State>();
  std::optional<host::Shortcut> registered;
  {
    auto lock = state.registered_shortcut.lock();
    // Takes the shortcut out under the lock and unregisters it after the lock is let go. A second
    // release finds none and skips the host call.
    if (!lock.poisoned()) registered = std::exchange(*lock, std::nullopt);
  }
  if (registered) (void)app.shortcuts().unregister_shortcut(*registered);
  (void)write_field(state.poll_keys, std::optional<PollKeys>{});
  (void)write_field(state.conflict, false);
  (void)write_field(state.locked, false);
  // Ends the press even if none was heard down, so that a press begun under this shortcut cannot
  // share its number with a later one.
  end_shortcut_press(state);
}

// The count doubles as the number of the current press: after 3 releases, the press now held is
// number 3 and the next one is 4.
uint64_t shortcut_releases(State& state) {
  auto lock = state.presses.lock();
  return lock.poisoned() ? 0 : lock->releases;
}

bool shortcut_held_when_registered(State& state) {
  auto lock = state.presses.lock();
  return !lock.poisoned() && lock->held_when_registered;
}

// Returns the press number. Repeated down events before the let-go return the same number, which
// toggle_overlay_lock uses to drop the repeats.
uint64_t note_shortcut_down(State& state) {
  auto lock = state.presses.lock();
  if (lock.poisoned()) return 0;
  lock->held = true;
  return lock->releases;
}

// Marks the press down only if no release was counted since the caller took `releases`. With 4
// taken and 5 counted now, the caller's view of the keys is stale and the answer is none.
std::optional<uint64_t> note_shortcut_down_since(State& state, uint64_t releases) {
  auto lock = state.presses.lock();
  if (lock.poisoned() || lock->releases != releases) return std::nullopt;
  lock->held = true;
  return lock->releases;
}

// A combination that is already down while it is being registered must not count as a press, so
// its number is marked as toggled in advance.
void note_held_when_registered(State& state, const PollKeys& keys) {
  auto keyboard = state.keyboard ? state.keyboard() : nullptr;
  if (!keyboard) return;
  // Taken before the keyboard is read, so that a release between the reading and the lock below
  // shows as a changed count and the mark is dropped.
  const uint64_t releases = shortcut_releases(state);
  if (!combination_down(keyboard->read(), keys)) return;
  auto lock = state.presses.lock();
  if (lock.poisoned() || lock->releases != releases) return;
  lock->held = true;
  lock->held_when_registered = true;
  // toggle_overlay_lock now ignores this press; after the let-go the count is one higher and the
  // next press toggles as usual.
  lock->toggled = releases;
}

namespace {

// `heard`: only a press that was heard down ends (the grab and the poll both
// hear one let-go).
void let_go_of_shortcut(State& state, bool heard) {
  auto lock = state.presses.lock();
  // After the first let-go `held` is false, so the second listener's report changes nothing and
  // one release is counted once.
  if (lock.poisoned() || (heard && !lock->held)) return;
  lock->held = false;
  lock->held_when_registered = false;
  ++lock->releases;
}

}  // namespace

// For a let-go that was heard from the keys.
void note_shortcut_up(State& state) { let_go_of_shortcut(state, true); }
// For a shortcut being replaced or released: the count rises whether or not a press was held.
void end_shortcut_press(State& state) { let_go_of_shortcut(state, false); }

// Flips the lock for a press unless that press has already done so or the last toggle is too
// recent. Each lock is let go before the next is taken, so none is held while the window is
// changed.
void toggle_overlay_lock(host::App& app, uint64_t press) {
  auto& state = app.state<State>();
  const auto now = app.clock()->now();
  {
    auto lock = state.presses.lock();
    if (lock.poisoned() || lock->toggled == press) return;
  }
  {
    auto lock = state.last_toggle.lock();
    if (lock.poisoned()) return;
    // This returns before the press is marked, so a later report of the same held press can still
    // toggle once the spacing has passed.
    if (*lock && now - **lock < kToggleSpacing) return;
    *lock = now;
  }
  {
    auto lock = state.presses.lock();
    if (lock.poisoned()) return;
    lock->toggled = press;
  }
  host::WindowPtr overlay;
  for (const auto& w : app.windows())
    if (is_overlay_label(w->label())) {
      overlay = w;
      break;
    }
  if (!overlay) return;
  auto locked = read_field(state.locked);
  // Unlike the "toggle" action, an unreadable flag leaves the overlay as it is.
  if (!locked) return;
  (void)set_overlay_locked(app, *overlay, !*locked);
}

void on_overlay_shortcut_event(host::App& app, const host::Shortcut& shortcut, host::ShortcutState event) {
  auto& state = app.state<State>();
  auto registered = read_field(state.registered_shortcut);
  // Drops events that arrive late for a shortcut that has since been replaced or released.
  if (!registered || !(*registered == shortcut)) return;
  if (event == host::ShortcutState::Released)
    note_shortcut_up(state);
  else
    toggle_overlay_lock(app, note_shortcut_down(state));
}

bool overlay_window_exists(host::App& app) {
  bool window = false;
  for (const auto& w : app.windows()) window = window || is_overlay_label(w->label());
  if (!window) return false;
  auto keys = read_field(app.state<State>().poll_keys);
  // The outer optional is empty when the field could not be read, the inner one when no polling
  // keys are set.
  return keys && keys->has_value();
}

// ---------------- commands ----------------

Result<Reply> open_game_overlay_command(host::App& app, const lib::Call& call) {
  if (auto s = open_game_overlay_of(app, call.slug); !s) return s.failure();
  return null_reply();
}

Result<Reply> game_overlay_action_command(host::App& app, const lib::Call& call) {
  const std::string action = lib::arg_text(call, "action");
  const auto width = lib::arg_opt_number(call, "width");
  const auto height = lib::arg_opt_number(call, "height");
  const host::WindowPtr& overlay = call.window;
  Status done;
  // Only "fit" needs both sizes; the other actions ignore them.
  if (action == "fit") {
    if (!width) return fail("Overlay width missing.");
    if (!height) return fail("Overlay height missing.");
    done = fit_overlay_to_display(app, *overlay, *width, *height);
  } else {
    done = run_overlay_action(app, *overlay, action);
  }
  if (!done) return done.failure();
  return null_reply();
}

Result<Reply> game_overlay_displays_command(host::App& app, const lib::Call& call) {
  const host::WindowPtr& overlay = call.window;
  auto chosen = overlay_display_geometry(app, *overlay);
  auto primary = app.primary_monitor();
  // "Current" marks the display the overlay would be placed on, which is the saved one if
  // connected, even when the window has been dragged elsewhere.
  const auto current_id = chosen ? std::optional(overlay_display_id(*chosen)) : std::nullopt;
  const auto primary_id = primary ? std::optional(overlay_display_id(*primary)) : std::nullopt;
  Reply list = Reply::array();
  for (const auto& m : app.monitors()) {
    const auto id = overlay_display_id(m);
    // An empty optional equals no id, so without a primary or chosen display no entry is marked.
    list.push_back(display_list_entry(m, primary_id == id, current_id == id));
  }
  return list;
}

Result<Reply> game_overlay_display_command(host::App& app, const lib::Call& call) {
  const std::string id = lib::arg_text(call, "id");
  const host::WindowPtr& overlay = call.window;
  bool connected = false;
  for (const auto& m : app.monitors()) connected = connected || overlay_display_id(m) == id;
  if (!connected) return fail("That display is no longer connected.");
  // Loads the stored settings and changes one field, so that the shortcut and screen watching
  // survive the save.
  Settings settings = load_overlay_settings(app);
  settings.display = id;
  // The save must come before the placement, which reads the chosen display back from the settings
  // file.
  if (auto s = save_overlay_settings(app, settings); !s) return s.failure();
  if (auto s = place_overlay_on_display(app, *overlay); !s) return s.failure();
  send_overlay_state(app, *overlay);
  return null_reply();
}

Result<Reply> game_overlay_shortcut_command(host::App& app, const lib::Call& call) {
  const std::string accelerator = lib::arg_text(call, "accelerator");
  const host::WindowPtr& overlay = call.window;
  if (accelerator.size() > kShortcutMaxBytes) return fail(std::string(kShortcutPartsMessage));
  auto shortcut = parse_overlay_shortcut(accelerator);
  if (!shortcut) return shortcut.failure();
  if (auto s = register_overlay_shortcut(app, *shortcut, true); !s) return s.failure();
  // Started after the registration has set the polling keys.
  start_shortcut_poll_thread(app);
  send_overlay_state(app, *overlay);
  // The page gets the normalized text back: "shift + ctrl + k" is answered as "Ctrl+Shift+K".
  return Reply(shortcut->canonical);
}

Result<Reply> game_overlay_screen_watch_command(host::App& app, const lib::Call& call) {
  const bool enabled = lib::arg_bool(call, "enabled");
  const host::WindowPtr& overlay = call.window;
  Settings settings = load_overlay_settings(app);
  // Off is stored as absent, which the readers treat as false.
  settings.screen_watch = enabled ? std::optional(true) : std::nullopt;
  if (auto s = save_overlay_settings(app, settings); !s) return s.failure();
  send_overlay_state(app, *overlay);
  return Reply(enabled);
}

}  // namespace kv3::game_view
