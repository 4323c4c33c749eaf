#pragma once
// A fake application with the host's state, a manual clock, a hidden
// `controls` window and workspace-bound windows that carry the program's
// window-event handlers, as the real builder and start-up attach them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "fake_host.hpp"
#include "game_view/state.hpp"
#include "kv3/base/clock.hpp"
#include "lib/host_state.hpp"
#include "lib/round_trip.hpp"
#include "shell/webview_events.hpp"
#include "shell/window_events.hpp"
#include "paired/state.hpp"
#include "config/product.hpp"
#include "rendering/state.hpp"
#include "second_screen/state.hpp"
#include "voice/state.hpp"

namespace kv3::test {

class LifecycleApp {
 public:
  LifecycleApp() : root(make_root()), app(host::Paths{root / "local", root / "roaming", root / "resources"}) {
    app.set_clock(clock);
    app.manage(std::make_shared<rendering::State>());
    app.manage(std::make_shared<lib::HostState>());
    app.manage(std::make_shared<voice::State>());
    app.manage(std::make_shared<paired::State>());
    app.manage(std::make_shared<second_screen::State>());
    app.manage(std::make_shared<game_view::State>());
    open_plain("controls", "kv3://localhost/index.html", false);
  }
  ~LifecycleApp() {
    // Let no round-trip waiter outlive the app it settles.
    auto open = host_state().open_request.snapshot();
    if (open) lib::settle_request(app, open->request_id, false);
    EXPECT_TRUE(app.run_until([] { return lib::running_waiters() == 0; }));
    app.state<game_view::State>().stop_polling();
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }

  static std::string page(const std::string& path) { return config::service_origin() + path; }

  // A window the builder would make: both handlers attached.
  std::shared_ptr<host::fake::FakeWindow> open(const std::string& label, std::optional<std::string> path) {
    auto w = open_plain(label, path ? page(*path) : "about:blank", true);
    lib::attach_window_events(app, *w);
    if (!path) w->set_url(std::nullopt);
    return w;
  }
  // `controls` and the sheet windows get only the application-wide handler.
  std::shared_ptr<host::fake::FakeWindow> open_plain(const std::string& label, const std::string& url,
                                                     bool visible = true) {
    auto built = app.build_window({.label = label, .url = url, .visible = visible});
    EXPECT_TRUE(built) << label;
    auto w = app.window(label);
    w->on_event([this](const host::WindowEvent& e) { lib::on_webview_event(app, e); });
    return w;
  }

  lib::HostState& host_state() { return app.state<lib::HostState>(); }
  std::optional<std::string> open_request_id() {
    auto r = host_state().open_request.snapshot();
    return r ? std::optional(r->request_id) : std::nullopt;
  }
  std::vector<std::string> events_to_controls(const std::string& event) {
    std::vector<std::string> out;
    for (auto& e : app.host_events)
      if (e.label == "controls" && e.event == event) out.push_back(e.text);  // as sent, members in order
    return out;
  }
  bool controls_revealed() {
    auto& ops = app.window("controls")->operations;
    return std::find(ops.begin(), ops.end(), "show") != ops.end() &&
           std::find(ops.begin(), ops.end(), "set_focus") != ops.end();
  }

  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::filesystem::path root;  // the app's data folders, removed afterwards
  host::fake::FakeApp app;

 private:
  static std::filesystem::path make_root() {
    static int n = 0;
    auto root = std::filesystem::temp_directory_path() /
                ("kv3-lifecycle-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
    std::filesystem::create_directories(root / "local");
    return root;
  }
};

}  // namespace kv3::test
