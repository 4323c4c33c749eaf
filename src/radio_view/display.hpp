#pragma once
// The radio in a window of its own: the radio display (meant for a second
// monitor) or the MARKSPIRE overlay, and what the radio display page does to
// its own window.
#include "lib/command.hpp"

namespace kv3::radio_view {

inline constexpr std::string_view kChooseMode = "Choose Display or Overlay.";
inline constexpr std::string_view kOpenRadioDisplayFirst = "Open a radio display first.";
inline constexpr std::string_view kRadioActionUnavailable = "Radio view action unavailable.";

// Opens the radio display of the caller's workspace (on another monitor than
// the caller's the first time), or the overlay. Blocks on window operations:
// a task.
Result<lib::Reply> open_radio_view_command(host::App& app, const lib::Call& call);
Result<lib::Reply> radio_view_action_command(host::App& app, const lib::Call& call);

}  // namespace kv3::radio_view
