#pragma once
// The overlay's geometry over the host's monitor records: display ids, the
// display list, the display choice and fitting to a size. Pure functions.
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/types.hpp"
#include "kv3/base/result.hpp"

namespace kv3::game_view {

// "x,y,WxH" in physical pixels, e.g. "-1920,0,1920x1080".
std::string overlay_display_id(const host::Monitor& monitor);

// The monitor's name without control characters, cut to 60 characters.
std::string display_name(std::string_view name);

// One entry of `game_overlay_displays`: id, name, width, height, scale, primary, current.
nlohmann::ordered_json display_list_entry(const host::Monitor& monitor, bool primary, bool current);

// First match: the saved display, the monitor holding the window, the primary
// monitor, the first monitor.
std::optional<host::Monitor> choose_overlay_display(const std::optional<std::string>& saved_id,
                                                    const std::vector<host::Monitor>& monitors,
                                                    const std::optional<host::Monitor>& holding,
                                                    const std::optional<host::Monitor>& primary);

// The size a fit aims at, in logical pixels: at least 280 x 90, at most the
// monitor (less 40 in height). Fails for a size that is not finite.
Result<host::LogicalSize> fit_target(const host::Monitor& monitor, double width, double height);
// Whether the inner size (physical) is more than one logical pixel off the target on either side.
bool fit_needs_resize(host::PhysicalSize inner, double scale, host::LogicalSize target);
// The position that keeps a window of the target size inside the monitor's work area.
host::PhysicalPosition keep_in_work_area(host::PhysicalPosition position, const host::Monitor& monitor,
                                         host::LogicalSize target);

}  // namespace kv3::game_view
