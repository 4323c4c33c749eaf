#pragma once
// The events of every window the workspace window builder makes: the close
// round trip for workspace and station windows, overlays kept on top, display
// windows kept in view, and the bookkeeping when a window goes.
#include <string>

#include "host/app.hpp"

namespace kv3::lib {

// How far (physical pixels) a display window must reach into a monitor's
// work area on both axes to count as in view.
inline constexpr int kInViewMargin = 40;

// `label` is the window's own, fixed when the handler is registered.
void on_window_event(host::App& app, const std::string& label, const host::WindowEvent& event);

// Registers on_window_event on a window just built.
void attach_window_events(host::App& app, host::Window& window);

// True when the rectangle reaches more than kInViewMargin pixels into a
// monitor's work area on both axes.
bool rect_in_view(host::PhysicalPosition position, host::PhysicalSize size, const std::vector<host::Monitor>& monitors);

}  // namespace kv3::lib
