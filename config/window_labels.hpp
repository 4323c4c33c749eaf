#pragma once
// What the program's windows are labelled. A window of a kind is labelled
// its kind's prefix and a rest (src/lib/window_kinds.cpp holds the kinds);
// the access data grants commands by label. Config may not include the kit,
// so the text lives here, where both take it from.
#include <string_view>

namespace kv3::config {

inline constexpr std::string_view kControlsLabel = "controls";

inline constexpr std::string_view kWorkspaceLabelPrefix = "workspace-";
inline constexpr std::string_view kStationLabelPrefix = "station-";
inline constexpr std::string_view kRadioDisplayLabelPrefix = "radio-display-";
inline constexpr std::string_view kRadioOverlayLabelPrefix = "radio-overlay-";
inline constexpr std::string_view kGameOverlayLabelPrefix = "game-overlay-";
inline constexpr std::string_view kPrivateSheetLabelPrefix = "kv3-private-sheet-";

}  // namespace kv3::config
