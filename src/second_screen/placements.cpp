/*
 * Remembers where display windows stood, puts them back when they open and saves the placements to
 * disk shortly after a change. A recorded move goes into the map in State and schedules a save; a
 * background task waits, writes the whole map and starts another round if the revision has moved
 * on. Loading replaces the whole map and happens once, so it has to come before the first recorded
 * move. The map is reached from window calls and from the save task, hence the lock around it and
 * the atomic flags.
 */
#include <chrono>
#include <cmath>
#include <system_error>

#include "kv3/base/files.hpp"
#include "lib/caller.hpp"
#include "lib/window_kinds.hpp"
#include "second_screen/geometry.hpp"
#include "second_screen/state.hpp"

namespace kv3::second_screen {
namespace {

namespace fs = std::filesystem;

// A drag that reports many moves costs about one write per delay, not one per move.
constexpr auto kSaveDelay = std::chrono::milliseconds(600);

State& state_of(host::App& app) { return app.state<State>(); }

// A question that fails counts as no.
bool says_yes(const Result<bool>& answer) { return answer && *answer; }

// Writes the placements as they are now, unless the program's end has
// written them already; `final` is that end.
void write_placements(host::App& app, bool final) {
  State& state = state_of(app);
  const fs::path folder = app.paths().local_data;
  // The text is built before file_final is locked, so the two locks are not held together.
  const std::string text = state.placements.with([](const Placements& p) { return placements_text(p); });
  // The lock is held through the write, so a delayed save that comes during or after the final one
  // finds the flag set and leaves the file alone.
  state.file_final.with([&](bool& written_for_good) {
    if (written_for_good) return;
    // Set ahead of the folder and size checks: the final call ends all saving even if it writes
    // nothing itself.
    written_for_good = final;
    // load_placements reads with the same size limit, so a longer text is not written at all.
    if (folder.empty() || text.size() > kPlacementsMaxBytes) return;
    std::error_code ec;
    fs::create_directories(folder, ec);
    // A failed write leaves the file as it was; the next move saves again.
    (void)write_file_atomic(folder / kPlacementsFile, text);
  });
}

void save_placements(host::App& app) {
  State& state = state_of(app);
  const uint64_t revision = state.revision.load();
  app.clock()->sleep_for(kSaveDelay);
  write_placements(app, false);
  // The flag must be cleared before the revisions are compared. A move that comes earlier sees the
  // flag still set and relies on the comparison: 5 before the wait and 7 now starts another save.
  // A move that comes later finds the flag clear and starts its own.
  state.save_pending.store(false);
  if (state.revision.load() != revision) schedule_placement_save(app);
}

}  // namespace

// A radio display of slug abc gets "abc:radio", other display windows "abc:station"; windows of
// the same kind and slug share one entry.
std::optional<std::string> placement_key(std::string_view label) {
  if (!lib::is_display_window(label)) return std::nullopt;
  auto slug = lib::workspace_slug_of_label(label);
  if (!slug) return std::nullopt;
  return std::string(*slug) + (lib::is_kind(label, lib::WindowKind::RadioDisplay) ? ":radio" : ":station");
}

void load_placements(host::App& app) {
  State& state = state_of(app);
  // The flag is set before reading, so a missing or refused file is not tried again and the map
  // stays as it is.
  if (state.loaded.exchange(true)) return;
  const fs::path folder = app.paths().local_data;
  if (folder.empty()) return;
  auto read = read_saved_file(folder / kPlacementsFile, kPlacementsMaxBytes);
  if (!read.ok()) return;
  auto loaded = parse_placements(*read.bytes);
  if (!loaded) return;
  state.placements.with([&](Placements& p) { p = std::move(*loaded); });
}

bool has_placement(host::App& app, const std::string& key) {
  load_placements(app);
  return state_of(app).placements.with([&](const Placements& p) { return p.count(key) > 0; });
}

void schedule_placement_save(host::App& app) {
  State& state = state_of(app);
  // Raised before the flag is tested; in the other order a running save could compare revisions in
  // between and miss this move.
  ++state.revision;
  if (state.save_pending.exchange(true)) return;  // the running save sees the new revision
  // The task keeps a reference to app, which must outlive it.
  app.tasks().spawn_blocking([&app] { save_placements(app); });
}

void save_placements_with_program(host::App& app) {
  // Writes a waiting save at once instead of sitting out the delay, and the final mark turns that
  // task's own write into a no-op. With nothing pending it does nothing.
  if (state_of(app).save_pending.load()) write_placements(app, true);
}

void record_window_placement(host::App& app, host::Window& window) {
  if (!lib::is_display_window(window.label())) return;
  // In these states the rectangle is not the one to restore, so the last normal placement stays
  // stored.
  if (says_yes(window.is_fullscreen()) || says_yes(window.is_maximized()) || says_yes(window.is_minimized())) return;
  auto key = placement_key(window.label());
  if (!key) return;
  auto display = window.current_monitor();
  if (!display || !*display) return;
  auto position = window.outer_position();
  if (!position) return;
  auto size = window.inner_size();
  if (!size) return;
  Placement placement = placement_on(**display, *position, *size);
  state_of(app).placements.with([&](Placements& p) { p[*key] = std::move(placement); });
  schedule_placement_save(app);
}

Status move_display_window(host::App&, host::Window& window, const host::Monitor& display,
                           const std::optional<Placement>& placement) {
  (void)window.set_fullscreen(false);
  (void)window.unmaximize();
  // The host takes physical pixels at the scale of the display the window is on now.
  auto scale = window.scale_factor();
  if (!scale) return fail(std::string(kCouldNotResize));
  // The frame and the menu bar come around the page; unknown, they count as none.
  const auto insets = window.page_insets();
  const WindowGeometry geometry =
      display_window_geometry(display, placement, insets ? logical_insets(*insets, *scale) : LogicalInsets{},
                              lib::built_kind_of(window.label()).min_inner);
  // The page size uses the window's present scale, the origin below the target's: a page 800 wide
  // in a window at 1.5 is set to 1200 pixels even if the target's scale is 2.
  const host::PhysicalSize size{static_cast<int>(std::lround(geometry.size.width * *scale)),
                                static_cast<int>(std::lround(geometry.size.height * *scale))};
  if (!window.set_size(size)) return fail(std::string(kCouldNotResize));
  if (!window.set_position(display_window_origin(display, geometry.position))) return fail(std::string(kCouldNotMove));
  return {};
}

Status bring_display_window_into_view(host::App& app, host::Window& window, const host::Monitor& display) {
  // Shown only after a successful move, so a hidden window appears at its new place or not at all.
  if (auto moved = move_display_window(app, window, display, std::nullopt); !moved) return moved;
  (void)window.show();
  // Show leaves a window on screen where it stands, under the window the user asked from.
  (void)window.raise();
  return {};
}

void open_display_window_from_placement(host::App& app, host::Window& window) {
  if (!lib::is_display_window(window.label())) return;
  load_placements(app);
  auto key = placement_key(window.label());
  if (!key) return;
  const auto placement = state_of(app).placements.with([&](const Placements& p) -> std::optional<Placement> {
    auto it = p.find(*key);
    return it == p.end() ? std::nullopt : std::optional(it->second);
  });

  const auto displays = app.monitors();
  auto current = window.current_monitor();
  // A local copy, because target may point to it until the move at the end.
  const std::optional<host::Monitor> here = current ? *current : std::nullopt;
  const host::Monitor* target = nullptr;
  if (placement) {
    // The fingerprint is tried first, then the name, which still finds a display that was moved or
    // changed resolution. Unnamed displays cannot match by name. After that come the window's
    // present display and the first in the list; with none of these the window stays as it is.
    for (const auto& d : displays)
      if (!target && display_fingerprint(d) == placement->monitor) target = &d;
    for (const auto& d : displays)
      if (!target && d.name && *d.name == placement->name) target = &d;
  }
  if (!target && here) target = &*here;
  if (!target && !displays.empty()) target = &displays.front();
  if (!target) return;
  (void)move_display_window(app, window, *target, placement);
}

}  // namespace kv3::second_screen
