#pragma once
// The game screen commands: reading the game screen once (`game_read_screen`)
// and watching its HUD panels (`game_watch_screen`), and the replies they
// build from the reader's JSON line.
#include <string_view>

#include "lib/command.hpp"

namespace kv3::game_screen {

Result<lib::Reply> game_read_screen_command(host::App& app, const lib::Call& call);
Result<lib::Reply> game_watch_screen_command(host::App& app, const lib::Call& call);

// The confirmation dialog's message and title.
std::string_view confirm_screen_reading();
std::string_view screen_reading_dialog_title();

// `ScreenReading`: text, mode, sampledAt, message, lines, preview, elapsedMs.
lib::Reply screen_reading(std::string_view mode, const lib::Json& reader);
// `ScreenWatchResult`: view, sampledAt, areas, message.
lib::Reply screen_watch_result(std::string_view view, const lib::Json& reader);
// The reader's `regions` as `ScreenArea`s: known names only, texts cut.
lib::Reply filter_screen_areas(const lib::Json& regions);

}  // namespace kv3::game_screen
