#pragma once
// Second screens: where radio display and station windows were last placed,
// kept in second-screen-v1.json, and the one routine that moves such a window
// onto a display. No two mutexes of the state are ever held together.
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "host/app.hpp"
#include "kv3/base/guarded.hpp"

namespace kv3::second_screen {

// Where a display window was last placed, relative to its display's work area,
// in logical pixels; the inner (page) size.
struct Placement {
  std::string monitor;  // display fingerprint
  std::string name;     // the display's name, "Display" when it had none
  double x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Placement&) const = default;
};

using Placements = std::unordered_map<std::string, Placement>;

struct State {
  // Label of the window that holds the broadcast audio, if any.
  Guarded<std::optional<std::string>> audio_owner;
  // Placement key ("<slug>:radio", "<slug>:station") to its placement.
  Guarded<Placements> placements;
  std::atomic<uint64_t> revision{0};     // one more for each save asked for
  std::atomic<bool> loaded{false};       // the file was read (or tried) once
  std::atomic<bool> save_pending{false}; // a save task runs
  // Held while the file is written; true once the program's end has written
  // it, after which no save task writes (what it holds may be older).
  Guarded<bool> file_final{false};
};

inline constexpr std::string_view kPlacementsFile = "second-screen-v1.json";
inline constexpr size_t kPlacementsMaxBytes = 64'000;
inline constexpr std::string_view kCouldNotResize = "The display could not resize.";
inline constexpr std::string_view kCouldNotMove = "The display could not move.";

// Puts the window on the display: with the placement's geometry, or (none)
// its frame 24 logical pixels in from every edge of the work area, the page
// taking the rest; the window's frame and menu bar are counted, so the whole
// window stays inside the work area. Leaves full screen and maximized first,
// sets the size, then the position.
Status move_display_window(host::App& app, host::Window& window, const host::Monitor& display,
                           const std::optional<Placement>& placement);
// What a user who lost a display window asks for: the window moved onto the
// display with the default geometry, shown (restored when minimised) and
// stacked above the program's other windows, without taking the keyboard.
Status bring_display_window_into_view(host::App& app, host::Window& window, const host::Monitor& display);
// Keeps where a radio display or station window now is (not while it is
// maximized, minimized or full screen) and schedules a save.
void record_window_placement(host::App& app, host::Window& window);
// A radio display or station window just built goes back to its placement.
void open_display_window_from_placement(host::App& app, host::Window& window);

// Reads the placements file, once per process.
void load_placements(host::App& app);
// Whether a placement is kept under the key (the file is read first).
bool has_placement(host::App& app, const std::string& key);
// The key of a radio display or station window: "<slug>:radio" or "<slug>:station".
std::optional<std::string> placement_key(std::string_view label);
// Writes the placements about 600 ms from now (one save task at a time).
void schedule_placement_save(host::App& app);
// The program is ending: a save still waiting its turn is written now, so a
// window moved just before the quit keeps its place.
void save_placements_with_program(host::App& app);

}  // namespace kv3::second_screen
