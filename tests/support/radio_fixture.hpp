#pragma once
// The private radio on the fake host: a manual clock, the fake engine in its
// own voice folder with a matching manifest, data folders of its own, and
// helpers to open windows and read the "ulmix:voice" events they received.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fake_engine_folder.hpp"
#include "fake_host.hpp"
#include "lib/command.hpp"
#include "product.hpp"
#include "voice/engine.hpp"
#include "voice/state.hpp"

namespace kv3::test {

using Json = nlohmann::json;
inline constexpr const char* kNetId = "0f8fad5b-d9cb-469f-a165-70867728950e";

class RadioFixture : public ::testing::Test {
 protected:
  RadioFixture() : app(host::Paths{local.path(), roaming.path() / "space.qdrcorp.kv3.public", resources.path()}) {
    app.set_clock(clock);
    voice::Config config;
    config.manifest = engine.manifest_text();
    config.voice_folder = engine.path();
    config.session_parked = [this] {
      {
        std::lock_guard lock(park_mutex);
        ++parks;
      }
      park_changed.notify_all();
    };
    app.manage(std::make_shared<voice::State>(std::move(config)));
  }

  ~RadioFixture() override {
    // Nothing of the radio may outlive the fake host: end the session (its
    // task stops at once), stop the engine and its reader.
    voice::disconnect_voice(app, voice::current_radio_workspace(state()).value_or(""));
    voice::shut_down_engine(state());
    app.settle();
  }

  voice::State& state() { return app.state<voice::State>(); }

  // A window showing `path` on the service origin.
  std::shared_ptr<host::fake::FakeWindow> open(const std::string& label, const std::string& path) {
    auto built = app.build_window({.label = label, .url = config::service_origin() + path});
    EXPECT_TRUE(built.ok());
    return app.window(label);
  }
  std::shared_ptr<host::fake::FakeWindow> open_workspace(const std::string& slug) {
    return open("workspace-" + slug, "/org/" + slug + "/kv-3");
  }

  static lib::Call call(const std::string& label, const std::string& command, Json args = Json::object()) {
    return {.command = command, .args = std::move(args), .window_label = label};
  }

  // Marks a radio as joined without the service (engine tests).
  void pretend_joined(const std::string& slug) {
    state().workspace.with([&](auto& w) { w = slug; });
  }

  // The details of the "ulmix:voice" events a window received, in order.
  std::vector<Json> events(const std::string& label) {
    static const std::string head = "window.dispatchEvent(new CustomEvent('ulmix:voice',{detail:";
    static const std::string tail = "}));";
    std::vector<Json> out;
    auto window = app.window(label);
    if (!window) return out;
    for (const auto& script : window->evaluated_scripts()) {
      if (script.rfind(head, 0) != 0) continue;
      out.push_back(Json::parse(script.substr(head.size(), script.size() - head.size() - tail.size())));
    }
    return out;
  }
  size_t count_events(const std::string& label, const Json& detail) {
    size_t n = 0;
    for (const auto& e : events(label)) n += e == detail;
    return n;
  }
  // Pumps the fake main loop until `pred` holds (real time, up to 10 s).
  bool eventually(const std::function<bool()>& pred) { return app.run_until(pred); }

  // An engine exchange that may wait on the manual clock: runs it on its own thread.
  std::future<voice::Reply> exchange_async(Json request, std::optional<uint64_t> generation = std::nullopt) {
    return std::async(std::launch::async, [this, request = std::move(request), generation] {
      return voice::run_engine_exchange(app, generation, request);
    });
  }
  // An exchange that must answer without the clock moving; fails the test
  // (and frees the exchange) when it does not answer within 10 s.
  voice::Reply exchange(Json request, std::optional<uint64_t> generation = std::nullopt) {
    auto f = exchange_async(std::move(request), generation);
    if (f.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << "the exchange did not answer";
      clock->advance(voice::kReplyWait);
    }
    return f.get();
  }

  size_t pending_count() {
    return state().pending.with([](auto& p) { return p.size(); });
  }

  // Session-task parking: waits (real time) until the task parked n times.
  bool wait_for_parks(int n) {
    std::unique_lock lock(park_mutex);
    return park_changed.wait_for(lock, std::chrono::seconds(10), [&] { return parks >= n; });
  }
  int park_count() {
    std::lock_guard lock(park_mutex);
    return parks;
  }

  TempDir local, roaming, resources;
  FakeEngineFolder engine;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::mutex park_mutex;
  std::condition_variable park_changed;
  int parks = 0;
  host::fake::FakeApp app;
};

}  // namespace kv3::test
