// Calls from real pages pass the host's access check before any command runs:
// a workspace window on the service origin (a stand-in reached through a
// proxy, keeping https, the configured host and port 443) and the `controls`
// window with its local page, each calling an admitted and a refused command.
#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include "config/context.hpp"
#include "config/product.hpp"
#include "fake_service.hpp"
#include "program_harness.hpp"
#include "config/local_assets.hpp"
#include "shell/startup.hpp"
#include "shell/window_builder.hpp"
#include "webkit_test_env.hpp"

namespace kv3 {
namespace {

using host::Json;

test::FakeService& service() {
  static test::FakeService s;
  return s;
}

testing::GuiHarness& gui() {
  static bool prepared = [] {
    service().route("GET", "/org/qdr-corp/kv-3", test::FakeReply::html("<title>workspace</title><p>kv-3</p>"));
    return true;
  }();
  (void)prepared;
  return testing::program_harness(service());
}

// Calls `command` in the page of `label`; {"value": ...} or {"error": text}.
Json call(const std::string& label, const std::string& command, const std::string& args = "{}") {
  auto r = gui().eval(label, "try { const v = await window.__KV3_HOST__.invoke('" + command + "', " + args +
                                 "); return {value: v, text: JSON.stringify(v)}; }"
                                 " catch (e) { return {error: e}; }");
  EXPECT_TRUE(r) << command << ": " << (r ? "" : r.error());
  return r ? *r : Json();
}

TEST(AccessInTheEngine, WorkspacePageOnTheServiceOrigin) {
  auto& g = gui();
  const std::string page = "https://" + std::string(config::service_host()) + "/org/qdr-corp/kv-3";
  ASSERT_TRUE(lib::build_workspace_window(g.app(), "qdr-corp", "workspace-qdr-corp", "/org/qdr-corp/kv-3"));
  ASSERT_TRUE(g.wait_loaded("workspace-qdr-corp", page));
  ASSERT_TRUE(service().requests_to("/org/qdr-corp/kv-3").size() >= 1);

  // Admitted by the table, then the caller check passes on the workspace page.
  auto controls = g.app().get_window("controls");
  ASSERT_TRUE(controls);
  EXPECT_EQ(call("workspace-qdr-corp", "show_controls"), Json({{"value", nullptr}, {"text", "null"}}));
  EXPECT_EQ(controls->is_visible().ok() && *controls->is_visible(), true);

  // Refused before any command code runs.
  EXPECT_EQ(call("workspace-qdr-corp", "get_installation"),
            Json({{"error", "Command get_installation not allowed by ACL"}}));
  EXPECT_EQ(call("workspace-qdr-corp", "app.version"), Json({{"error", "Command app.version not allowed by ACL"}}));
  EXPECT_EQ(call("workspace-qdr-corp", "Voice_join"), Json({{"error", "Command Voice_join not allowed by ACL"}}));
}

TEST(AccessInTheEngine, ControlsWithItsLocalPage) {
  auto& g = gui();
  ASSERT_TRUE(g.wait_loaded("controls", config::controls_window_spec().url));

  EXPECT_EQ(call("controls", "voice_join", "{scope: {organizationOnly: true}}"),
            Json({{"error", "Command voice_join not allowed by ACL"}}));
  EXPECT_EQ(call("controls", "no_such_command"), Json({{"error", "Command no_such_command not allowed by ACL"}}));

  // Admitted: the installation record keeps its member order on the way to the page.
  EXPECT_EQ(call("controls", "get_installation")["text"], R"({"platform":"linux","automaticUpdates":false})");
  EXPECT_EQ(call("controls", "app.version")["value"], "1.0.0-preview.22");
}

}  // namespace
}  // namespace kv3
