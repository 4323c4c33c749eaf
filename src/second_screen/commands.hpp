#pragma once
// The pages' display commands: the display list, the actions on a radio
// display or station window (and bringing a workspace's second screens into
// view), and the one broadcast-audio claim of the process.
#include "lib/command.hpp"

namespace kv3::second_screen {

inline constexpr std::string_view kOpenSecondScreenFirst = "Open a second-screen window first.";
inline constexpr std::string_view kDisplayGone = "That display is no longer connected.";
inline constexpr std::string_view kDisplayUnavailable = "Display unavailable.";

// Moves every radio display and station window of the workspace to the
// display with the default geometry and shows it; stops at the first failed move.
Status bring_second_screens_to(host::App& app, const std::string& slug, const host::Monitor& display);

Result<lib::Reply> second_screen_displays_command(host::App& app, const lib::Call& call);
Result<lib::Reply> second_screen_action_command(host::App& app, const lib::Call& call);
Result<lib::Reply> broadcast_audio_owner_command(host::App& app, const lib::Call& call);

}  // namespace kv3::second_screen
