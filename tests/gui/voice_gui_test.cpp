// The private radio in the real engine: the program's own start-up, its
// public workspace window on the service origin (routed to the fake service)
// with the injected page bridge, the fake radio engine and a saved sign-in,
// all given in-process. A stand-in workspace page joins, hears "ulmix:voice"
// events and leaves; minimised (a window manager runs: KV3_NEEDS_WM), it stops
// hearing level meters but still hears the other events.
#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include "auth_broker/saved_sign_in.hpp"
#include "auth_broker/service_request.hpp"
#include "auth_broker/state.hpp"
#include "config/context.hpp"
#include "config/product.hpp"
#include "fake_engine_folder.hpp"
#include "fake_service.hpp"
#include "gui_harness.hpp"
#include "config/local_assets.hpp"
#include "shell/setup.hpp"
#include "shell/startup.hpp"
#include "memory_credential_store.hpp"
#include "voice/state.hpp"
#include "webkit_test_env.hpp"

namespace kv3 {
namespace {

using host::Json;
using test::FakeReply;

const std::string kPage = "https://" + std::string(config::service_host()) + "/org/qdr-corp/kv-3";
const std::string kToken(64, 'a');

// The stand-in for the service's workspace page: it keeps every radio event.
const char* kStandInPage = R"(<!doctype html><meta charset=utf-8><title>KV-3</title>
<script>
  window.voiceEvents = [];
  window.addEventListener('ulmix:voice', (e) => window.voiceEvents.push(e.detail));
</script>)";

struct World {
  test::FakeService service;
  test::FakeEngineFolder engine;
  std::shared_ptr<test::MemoryCredentialStore> store = std::make_shared<test::MemoryCredentialStore>();
  World() {
    service.route("GET", "/org/qdr-corp/kv-3", FakeReply::html(kStandInPage));
    service.route("POST", "/api/voice/ticket", [](const test::RecordedRequest& r) {
      auto body = Json::parse(r.body);
      return FakeReply::json(200, {{"sessionId", body["sessionId"]}, {"origin", "https://relay.ulmix.test/"},
                                   {"ticket", "gui-ticket"}});
    });
    store->put(std::string(auth_broker::kSignInService), "qdr-corp",
               auth_broker::stored_form({kToken, "/org/qdr-corp/kv-3"}));
  }
};

World& world() {
  static World w;
  return w;
}

testing::GuiHarness& gui() {
  auto context = lib::on_config_thread([] { return config::generated_context(config::compiled_asset_table()); });
  lib::RunOptions options;
  // Test-only configuration, in-process, before the program's own setup
  // opens the public workspace window.
  options.setup = [](host::App& app) -> Status {
    auto& w = world();
    auto& radio = app.state<voice::State>();
    radio.config.manifest = w.engine.manifest_text();
    radio.config.voice_folder = w.engine.path();
    app.state<auth_broker::BrokerState>().store = w.store;
    w.service.use_for_service_requests();
    // Test-only: every web context of the host reaches the stand-in service.
    host::gtk::set_web_context_hook(
        [&w](void* context) { test::route_context_to(WEBKIT_WEB_CONTEXT(context), w.service); });
    return lib::setup_app(app);
  };
  host::Builder builder = lib::make_builder(options);
  builder.access_check(context.access);
  return testing::GuiHarness::build(std::move(builder), config::host_config(context));
}

TEST(VoiceGui, APageJoinsHearsItsRadioAndLeaves) {
  auto& g = gui();
  ASSERT_TRUE(g.wait_loaded("workspace-qdr-corp", kPage));
  auto page = [&](const std::string& body) {
    auto r = g.eval("workspace-qdr-corp", body);
    EXPECT_TRUE(r) << body << ": " << (r ? "" : r.error());
    return r ? *r : Json();
  };
  auto events_of_kind = [&](const std::string& kind) {
    return page("return window.voiceEvents.filter((e) => e && e.kind === '" + kind + "').length;").get<int>();
  };

  auto joined = page("return await window.__ULMIX_ZADIDER__.voice.join({ organizationOnly: true });");
  EXPECT_EQ(joined["connected"], true) << joined.dump();
  ASSERT_TRUE(g.run_until([&] {
    return page("return window.voiceEvents.some((e) => e && e.state && e.state.connected === true);") == true;
  }));
  auto status = page("return await window.__ULMIX_ZADIDER__.voice.status();");
  EXPECT_EQ(status["state"]["connected"], true);
  EXPECT_EQ(status["scope"]["organizationOnly"], true);

  // Level meters reach a page that is shown.
  const std::string burst = R"(return await window.__ULMIX_ZADIDER__.voice.control({ kind: "diagnostics",
      fake: [{ levels: 3 }, { send: { kind: "reconnecting" } }, { reply: { ok: true } }] });)";
  EXPECT_EQ(page(burst)["ok"], true);
  ASSERT_TRUE(g.run_until([&] { return events_of_kind("reconnecting") == 1; }));
  EXPECT_EQ(events_of_kind("levels"), 3);

  // Minimised, it hears everything but the level meters.
  auto window = g.app().get_window("workspace-qdr-corp");
  ASSERT_TRUE(window->minimize());
  ASSERT_TRUE(g.run_until([&] {
    auto minimised = window->is_minimized();
    return minimised && *minimised;
  }));
  EXPECT_EQ(page(burst)["ok"], true);
  ASSERT_TRUE(g.run_until([&] { return events_of_kind("reconnecting") == 2; }));
  EXPECT_EQ(events_of_kind("levels"), 3);

  EXPECT_EQ(page("return await window.__ULMIX_ZADIDER__.voice.leave();"), nullptr);
  ASSERT_TRUE(g.run_until([&] { return events_of_kind("disconnected") == 1; }));
  EXPECT_FALSE(voice::current_radio_workspace(g.app().state<voice::State>()));
  EXPECT_EQ(world().engine.request_kinds(), (std::vector<std::string>{"connect", "diagnostics", "diagnostics"}));
}

}  // namespace
}  // namespace kv3
