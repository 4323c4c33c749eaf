#pragma once
// Second screens on the fake host: two monitors (the first without a name),
// the real window builder and window-event handlers, a watched manual clock
// for the placements' save rounds and the placements file of the app's
// local data folder.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "kv3/base/files.hpp"
#include "lib/caller.hpp"
#include "lib/host_state.hpp"
#include "lib/window_kinds.hpp"
#include "lifecycle_fixture.hpp"
#include "second_screen/geometry.hpp"
#include "second_screen/state.hpp"
#include "shell/command_table.hpp"
#include "shell/window_builder.hpp"
#include "watched_clock.hpp"

namespace kv3::test {

// A monitor whose work area is the whole monitor less `bar` pixels at the bottom.
inline host::Monitor screen(std::optional<std::string> name, int x, int y, int w, int h, double scale = 1.0,
                            bool primary = false, int bar = 40) {
  return {std::move(name), {x, y}, {w, h}, {x, y}, {w, h - bar}, scale, primary};
}

class ScreensApp : public LifecycleApp {
 public:
  static inline const std::string kStation = "station-alpha__mission__6f1c2d3e-4b5a-4c6d-8e7f-9a0b1c2d3e4f";
  static inline const std::string kStationPath = "/org/alpha/mission-station/mission/6f1c2d3e-4b5a-4c6d-8e7f-9a0b1c2d3e4f";

  ScreensApp() {
    app.set_clock(watched);
    app.monitor_list = {first, second};
    host_state().open_window = lib::build_workspace_window;
  }
  ~ScreensApp() {
    // Let a save round still waiting on the clock finish.
    while (!app.settle(std::chrono::milliseconds(20))) watched->advance(std::chrono::seconds(1));
  }

  second_screen::State& state() { return app.state<second_screen::State>(); }
  std::filesystem::path file() { return root / "local" / std::string(second_screen::kPlacementsFile); }
  std::string file_text() { return read_file_limited(file(), 1'000'000).bytes.value_or("<none>"); }
  void write_file(const std::string& text) {
    std::ofstream(file(), std::ios::binary | std::ios::trunc) << text;
  }
  std::optional<second_screen::Placement> placement(const std::string& key) {
    auto map = state().placements.snapshot();
    auto it = map.find(key);
    return it == map.end() ? std::nullopt : std::optional(it->second);
  }

  // A window with the program's event handlers at its page, on `monitor`.
  std::shared_ptr<host::fake::FakeWindow> on(const std::string& label, const std::string& path,
                                             const host::Monitor& monitor) {
    auto w = open(label, path);
    w->monitor = monitor;
    return w;
  }
  std::shared_ptr<host::fake::FakeWindow> workspace(const std::string& slug = "alpha") {
    return on(lib::workspace_label(slug), "/org/" + slug + "/kv-3", first);
  }
  std::shared_ptr<host::fake::FakeWindow> display(const std::string& slug = "alpha") {
    return on(lib::radio_display_label(slug), "/org/" + slug + "/radio/display", second);
  }

  Result<lib::Reply> run(const std::string& command, const std::string& from, nlohmann::json args = nlohmann::json::object()) {
    lib::Call call;
    call.args = std::move(args);
    call.window_label = from;
    return lib::run_named_command(app, command, call);
  }
  static std::string reply_of(const Result<lib::Reply>& r) { return r ? r->dump() : r.error(); }

  std::shared_ptr<WatchedClock> watched = std::make_shared<WatchedClock>();
  host::Monitor first = screen(std::nullopt, 0, 0, 1920, 1080, 1.0, true);
  host::Monitor second = screen("DUMMY1", 1920, 0, 1280, 1024);
};

}  // namespace kv3::test
