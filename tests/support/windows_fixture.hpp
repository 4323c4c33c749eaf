/*
 * Construction lays out fresh folders, starts the fake app on them with a manual clock, registers
 * the shared state and only then builds the hidden window. Destruction releases waiting work
 * first, then drops the app, then deletes the folders.
 */
#pragma once
// A fake application with the state objects that window building, navigation
// and setup touch, a local data folder of its own and a `controls` window.
#include <filesystem>
#include <memory>
#include <string>
#include <unistd.h>

#include "auth_broker/state.hpp"
#include "config/product.hpp"
#include "fake_host.hpp"
#include "game_view/state.hpp"
#include "kv3/base/clock.hpp"
#include "lib/host_state.hpp"
#include "memory_credential_store.hpp"
#include "rendering/state.hpp"
#include "second_screen/state.hpp"
#include "shell/deep_links.hpp"

namespace kv3::test {

struct WindowsFixture {
  std::filesystem::path root;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::unique_ptr<host::fake::FakeApp> app;

  explicit WindowsFixture(platform::KeyboardStateFactory keyboard = {}) {
    // The process id keeps test processes running at once apart, the counter the fixtures within
    // one: process 812 gets kv3-windows-812-0, then kv3-windows-812-1.
    root = std::filesystem::temp_directory_path() /
           ("kv3-windows-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++));
    // Process ids are reused, so an earlier run may have left a folder of this name.
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root / "local");
    app = std::make_unique<host::fake::FakeApp>(host::Paths{root / "local", root / "roaming", root / "resources"});
    app->set_clock(clock);
    auto broker = std::make_shared<auth_broker::BrokerState>();
    broker->store = std::make_shared<MemoryCredentialStore>();
    app->manage(broker);
    app->manage(std::make_shared<lib::HostState>());
    app->manage(std::make_shared<lib::StartOpening>());
    app->manage(std::make_shared<rendering::State>());
    app->manage(std::make_shared<second_screen::State>());
    app->manage(std::make_shared<game_view::State>(std::move(keyboard)));
    (void)app->build_window({.label = "controls", .url = "kv3://localhost/", .visible = false});
  }
  ~WindowsFixture() {
    // Withdraw a browser sign-in still waiting, so its task ends.
    app->state<auth_broker::BrokerState>().open_requests.with([](auto& open) { open.clear(); });
    // Must follow the clear: the time does not move here, so waiters need this wake-up to look
    // again and find their request gone.
    clock->notify();
    app->state<game_view::State>().stop_polling();
    app.reset();
    // With an error code, a failed deletion is ignored; an exception leaving a destructor would
    // end the test process.
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }

  std::shared_ptr<host::fake::FakeWindow> controls() { return app->window("controls"); }
  static std::string service(const std::string& path) { return config::service_origin() + path; }

 private:
  static int& counter() {
    static int n = 0;
    return n;
  }
};

}  // namespace kv3::test
