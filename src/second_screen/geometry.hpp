#pragma once
// The pure parts of second screens: display fingerprints, the geometry a
// display window gets, and the placements file's text. No window, no file.
#include <optional>
#include <string>
#include <string_view>

#include "host/types.hpp"
#include "second_screen/state.hpp"

namespace kv3::second_screen {

// The optional name as its debug form: None, or Some("...") with backslash,
// double quote, tab, carriage return and line feed escaped.
std::string debug_form(const std::optional<std::string>& name);
// 20 lowercase hexadecimal digits of the SHA-256 of
// "<debug name>:<x>:<y>:<width>:<height>" (physical position and size).
std::string display_fingerprint(const host::Monitor& display);
// The name a placement keeps: the display's own, or "Display".
std::string placement_display_name(const host::Monitor& display);

// Size and position of a display window in logical pixels of the display:
// the page's size, and the outer frame's top-left relative to the work area.
struct WindowGeometry {
  host::LogicalSize size;
  host::LogicalPosition position;
  bool operator==(const WindowGeometry&) const = default;
};
// How far the page lies inside the window's outer frame, logical pixels: the
// window manager's frame on each side and the menu bar on top.
struct LogicalInsets {
  double left = 0, right = 0, top = 0, bottom = 0;
  bool operator==(const LogicalInsets&) const = default;
};
// The host's insets (physical pixels at `scale`) in logical pixels; a side
// that is not a finite, positive number counts as 0.
LogicalInsets logical_insets(const host::Insets& insets, double scale);
// The whole window, frame included, inside the work area whenever it fits.
// Without a placement the frame stands 24 in from every edge and the page
// takes the rest; a placement keeps its page size and frame position, the
// size cut and the position pulled back to fit. The page is never below
// `smallest_page`, the window's own minimum (the window would grow to it
// anyway): where the work area cannot hold that, the frame starts at the
// work area's top-left corner, as a window manager places a window larger
// than the monitor, and runs past the far edges.
WindowGeometry display_window_geometry(const host::Monitor& display, const std::optional<Placement>& placement,
                                       const LogicalInsets& insets, host::LogicalSize smallest_page);
// The physical top-left of the outer frame for a logical position on the display.
host::PhysicalPosition display_window_origin(const host::Monitor& display, host::LogicalPosition position);

// A window's placement on its display from its outer position and inner size (physical).
Placement placement_on(const host::Monitor& display, host::PhysicalPosition outer_position,
                       host::PhysicalSize inner_size);

// The file's text: one compact object, numbers in their shortest form.
std::string placements_text(const Placements& placements);
// The file's placements; none when anything in it is not a placement.
std::optional<Placements> parse_placements(std::string_view text);

}  // namespace kv3::second_screen
