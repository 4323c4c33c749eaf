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

#include "auth_broker/saved_sign_in.hpp"
#include "auth_broker/service_request.hpp"
#include "auth_broker/state.hpp"
#include "fake_engine_folder.hpp"
#include "fake_host.hpp"
#include "fake_service.hpp"
#include "lib/caller.hpp"
#include "lib/command.hpp"
#include "memory_credential_store.hpp"
#include "config/product.hpp"
#include "voice/engine.hpp"
#include "voice/state.hpp"

namespace kv3::test {

using Json = nlohmann::json;
inline constexpr const char* kNetId = "0f8fad5b-d9cb-469f-a165-70867728950e";
inline constexpr const char* kOrgId = "6f1c2d3e-4b5a-4c6d-8e7f-9a0b1c2d3e4f";
inline constexpr const char* kProfileId = "1b4e28ba-2fa1-11d2-883f-0016d3cca427";
inline constexpr const char* kTicketPath = "/api/voice/ticket";
inline constexpr const char* kRadioOrigin = "https://relay.ulmix.test/";
inline const std::string kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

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
    auto broker = std::make_shared<auth_broker::BrokerState>();
    broker->store = store;
    app.manage(broker);
    service.use_for_service_requests(clock);
    auth_broker::reset_shared_http_client_for_tests();
    service.route("POST", kTicketPath, [this](const RecordedRequest& r) { return ticket_reply(r); });
  }

  ~RadioFixture() override {
    // Nothing of the radio may outlive the fake host: end the session (its
    // task stops at once), stop the engine and its reader.
    voice::disconnect_voice(app, voice::current_radio_workspace(state()).value_or(""));
    voice::shut_down_engine(state());
    app.settle();
    auth_broker::set_service_client_settings({});
    auth_broker::reset_shared_http_client_for_tests();
  }

  void save_sign_in(const std::string& slug) {
    store->put(std::string(auth_broker::kSignInService), slug,
               auth_broker::stored_form({kToken, "/org/" + slug + "/kv-3"}));
  }

  // The service's ticket answer to `request`; tests change `ticket_extra`
  // (members merged in) or route the path themselves.
  FakeReply ticket_reply(const RecordedRequest& request) {
    auto body = Json::parse(request.body, nullptr, false);
    Json answer = {{"sessionId", body.is_object() ? body.value("sessionId", "") : ""},
                   {"origin", kRadioOrigin},
                   {"ticket", "ticket-" + std::to_string(++tickets_issued)}};
    std::lock_guard lock(ticket_mutex);
    answer.update(ticket_extra);
    return FakeReply::json(200, answer);
  }
  void set_ticket_extra(Json extra) {
    std::lock_guard lock(ticket_mutex);
    ticket_extra = std::move(extra);
  }
  std::vector<Json> ticket_bodies() {
    std::vector<Json> out;
    for (const auto& r : service.requests_to(kTicketPath)) out.push_back(Json::parse(r.body, nullptr, false));
    return out;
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

  lib::Call call(const std::string& label, const std::string& command = "", Json args = Json::object()) {
    lib::Call c{.command = command, .args = std::move(args), .window_label = label};
    if (auto w = app.window(label))
      if (auto u = w->url()) c.page_url = *u;
    // The bodies take a call that passed the workspace caller check; a caller
    // that fails it keeps no slug.
    (void)lib::run_caller_check(lib::CallerCheck::Workspace, app, c);
    return c;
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
    if (f.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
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
    return park_changed.wait_for(lock, std::chrono::seconds(60), [&] { return parks >= n; });
  }
  int park_count() {
    std::lock_guard lock(park_mutex);
    return parks;
  }

  std::shared_ptr<MemoryCredentialStore> store = std::make_shared<MemoryCredentialStore>();
  FakeService service;
  std::mutex ticket_mutex;
  Json ticket_extra = Json::object();
  std::atomic<int> tickets_issued{0};
  TempDir local, roaming, resources;
  FakeEngineFolder engine;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::mutex park_mutex;
  std::condition_variable park_changed;
  int parks = 0;
  host::fake::FakeApp app;
};

}  // namespace kv3::test
