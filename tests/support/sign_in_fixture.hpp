/*
 * Builds the sign-in broker's surroundings anew for each test and gives the test ways to drive and
 * inspect them. SetUp puts the in-memory store into the broker state, hands that state to the app,
 * and then connects the link observer, the clock and the service. Tests open windows, build calls
 * from them, and read back stored secrets, emitted events and the link steps, which the observer
 * collects under a mutex. TearDown withdraws waiting sign-ins before it settles the app, then puts
 * the service client settings back to their defaults.
 */
#pragma once
// A fake host with the sign-in broker on an in-memory store, a manual clock,
// the fake service and a workspace window: the common ground of the sign-in
// tests.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "auth_broker/saved_sign_in.hpp"
#include "auth_broker/service_request.hpp"
#include "auth_broker/state.hpp"
#include "fake_host.hpp"
#include "fake_service.hpp"
#include "memory_credential_store.hpp"
#include "lib/workspace_links.hpp"
#include "shell/startup.hpp"

namespace kv3::test {

// Two different tokens of equal length, so a test can tell a replaced token from a kept one.
inline const std::string kTokenA = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
inline const std::string kTokenB = "fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210";
inline const std::string kPublicPage = "https://www.ulmix.app/org/qdr-corp/kv-3";

class SignInFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto state = std::make_shared<auth_broker::BrokerState>();
    state->store = store;
    app.manage(state);
    lib::register_states(app);
    // Each step is kept as one string, the step name, a space and the slug; ended() builds its
    // expected list in the same form.
    lib::observe_workspace_links(app, [this](std::string_view step, const std::string& slug) {
      std::lock_guard lock(links_mutex_);
      links_ended_.push_back(std::string(step) + " " + slug);
    });
    // The app and the service requests share this one clock object, so advancing it moves time for
    // both.
    app.set_clock(clock);
    service.use_for_service_requests(clock);
    // Reset here and again in TearDown, so that no test goes on with a client made under another
    // test's settings.
    auth_broker::reset_shared_http_client_for_tests();
  }
  void TearDown() override {
    // Withdraw any sign-in still waiting for its browser, so its task ends.
    broker().open_requests.with([](auto& open) { open.clear(); });
    app.settle();
    auth_broker::set_service_client_settings({});
    auth_broker::reset_shared_http_client_for_tests();
  }

  auth_broker::BrokerState& broker() { return app.state<auth_broker::BrokerState>(); }

  std::shared_ptr<host::fake::FakeWindow> open_window(const std::string& label, const std::string& url) {
    host::WindowSpec spec;
    spec.label = label;
    spec.url = url;
    auto built = app.build_window(spec);
    // A failed build is recorded but does not stop the test; the lookup below still runs.
    EXPECT_TRUE(built.ok());
    return app.window(label);
  }
  std::shared_ptr<host::fake::FakeWindow> open_workspace(const std::string& slug = "qdr-corp") {
    return open_window("workspace-" + slug, "https://www.ulmix.app/org/" + slug + "/kv-3");
  }

  void save(const std::string& slug, const auth_broker::Credential& c) {
    store->put(std::string(auth_broker::kSignInService), slug, auth_broker::stored_form(c));
  }
  std::optional<std::string> saved(const std::string& slug) {
    auto e = store->get(std::string(auth_broker::kSignInService), slug);
    return e ? std::optional(e->secret) : std::nullopt;
  }

  // A call from a window, as the command handler passes it.
  lib::Call call_from(const std::string& label, const std::string& command = "") {
    lib::Call c;
    c.command = command;
    c.window_label = label;
    // With no window of that label the call keeps its label and its page_url stays unset.
    if (auto w = app.window(label)) {
      auto u = w->url();
      if (u) c.page_url = *u;
    }
    return c;
  }

  // "ulmix:desktop-auth" payloads emitted to `label`, in order.
  std::vector<nlohmann::json> auth_events(const std::string& label = "workspace-qdr-corp") {
    std::vector<nlohmann::json> out;
    for (auto& e : app.host_events)
      if (e.event == "ulmix:desktop-auth" && e.label == label) out.push_back(e.payload);
    return out;
  }
  std::vector<std::string> auth_states(const std::string& label = "workspace-qdr-corp") {
    std::vector<std::string> out;
    // A payload whose "state" is missing or not a string makes this conversion throw.
    for (auto& p : auth_events(label)) out.push_back(p["state"]);
    return out;
  }

  // The workspace link steps run so far ("end_workspace_pairing qdr-corp", ...).
  std::vector<std::string> links_ended() {
    std::lock_guard lock(links_mutex_);
    return links_ended_;
  }
  void forget_links_ended() {
    std::lock_guard lock(links_mutex_);
    links_ended_.clear();
  }
  // The steps when a workspace's pairing and then its radio end.
  static std::vector<std::string> ended(const std::string& slug = "qdr-corp", int times = 1) {
    std::vector<std::string> out;
    // With times = 2 the list has four entries: pairing, radio, pairing, radio.
    for (int i = 0; i < times; ++i) {
      out.push_back("end_workspace_pairing " + slug);
      out.push_back("disconnect_voice " + slug);
    }
    return out;
  }
  // The steps so far, taken when the store starts its first operation `op`.
  void links_ended_at(const std::string& op) {
    // Stays nullopt until `op` starts; an empty list instead means that `op` started before any
    // link step had run.
    calls_at_store.reset();
    store->during_operation([this, op](const std::string& o, const std::string&) {
      // Later runs of `op` leave the first record as it is. links_ended() takes links_mutex_, so a
      // store operation must not start while that mutex is held.
      if (o == op && !calls_at_store) calls_at_store = links_ended();
    });
  }
  std::optional<std::vector<std::string>> calls_at_store;

  // The target does not follow `tenant`: a body for another tenant still points at qdr-corp unless
  // `target` is passed too.
  static nlohmann::json session_body(const std::string& tenant = "qdr-corp", const std::string& token = kTokenA,
                                     const std::string& target = "/org/qdr-corp/kv-3") {
    return {{"tenant", tenant},
            {"token", token},
            {"target", target},
            {"expiresAt", "2030-01-01T00:00:00.000Z"},
            {"profile", {{"id", "p-1"}, {"name", "Pilot"}}}};
  }

  host::fake::FakeApp app;
  std::mutex links_mutex_;
  std::vector<std::string> links_ended_;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<MemoryCredentialStore> store = std::make_shared<MemoryCredentialStore>();
  FakeService service;
};

}  // namespace kv3::test
