#pragma once
// The MARKSPIRE overlay window: its opening, its actions (lock, unlock, fill a
// display, fit to a size, drag, close), the state event and the display list,
// and the commands the overlay page drives its window with.
#include <string>
#include <string_view>

#include "host/app.hpp"
#include "lib/command.hpp"

namespace kv3::game_view {

// The polling thread; the system sees its first 15 bytes.
inline constexpr std::string_view kPollThreadName = "markspire-shortcut";

// The opening's answer where no compositing manager draws the screen: the
// overlay's clear pixels would show black and hide the game.
inline constexpr std::string_view kNeedsCompositor =
    "The overlay needs a compositing window manager. Turn one on, then open the overlay again.";

// Opens (or brings back, refills and unlocks) the overlay of the calling
// window's workspace. A new overlay is first mapped covering its display.
// Blocks on window operations: call it from a task.
Status open_game_overlay_window(host::App& app, host::Window& calling_window);
// The same for the workspace `slug`.
Status open_game_overlay_of(host::App& app, const std::string& slug);

// What the overlay's error page says above its buttons: a locked overlay
// takes no click until its shortcut unlocks it.
std::string overlay_error_page_note(host::App& app);

// The screen's compositing manager started or stopped: without one the open
// overlay closes as its close action does.
void on_overlay_compositing_changed(host::App& app, host::Window& overlay, bool composited);

Status run_overlay_action(host::App& app, host::Window& overlay, std::string_view action);
Status set_overlay_locked(host::App& app, host::Window& overlay, bool locked);
Status place_overlay_on_display(host::App& app, host::Window& overlay);
Result<host::Monitor> overlay_display_geometry(host::App& app, host::Window& overlay);
Status fit_overlay_to_display(host::App& app, host::Window& overlay, double width, double height);
// Dispatches "ulmix:game-view" into the overlay's page.
void send_overlay_state(host::App& app, host::Window& overlay);
// The script that dispatches it.
std::string overlay_state_script(bool locked, std::string_view shortcut, bool conflict, bool screen_watch);

// An open window is an overlay and the polling copy of its shortcut is set.
bool overlay_window_exists(host::App& app);
// Starts the shortcut polling thread unless one runs.
void start_shortcut_poll_thread(host::App& app);

// --- commands ---
Result<lib::Reply> open_game_overlay_command(host::App& app, const lib::Call& call);
Result<lib::Reply> game_overlay_action_command(host::App& app, const lib::Call& call);
Result<lib::Reply> game_overlay_displays_command(host::App& app, const lib::Call& call);
Result<lib::Reply> game_overlay_display_command(host::App& app, const lib::Call& call);
Result<lib::Reply> game_overlay_shortcut_command(host::App& app, const lib::Call& call);
Result<lib::Reply> game_overlay_screen_watch_command(host::App& app, const lib::Call& call);

}  // namespace kv3::game_view
