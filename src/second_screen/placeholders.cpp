/*
 * Implements three window functions by noting the call and the window's label on the app; no
 * window moves. placements.cpp defines the same functions, so one program can link only one of the
 * two.
 */
#include "second_screen/state.hpp"

namespace kv3::second_screen {

Status move_display_window(host::App& app, host::Window& window, const host::Monitor&,
                           const std::optional<Placement>&) {
  app.note_call("move_display_window " + window.label());
  return {};
}

void record_window_placement(host::App& app, host::Window& window) {
  app.note_call("record_window_placement " + window.label());
}

void open_display_window_from_placement(host::App& app, host::Window& window) {
  app.note_call("open_display_window_from_placement " + window.label());
}

}  // namespace kv3::second_screen
