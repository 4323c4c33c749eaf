// Start-up with the real configuration on the real host: the hidden
// `controls` window as configured, with the launcher page loaded over the
// program's own scheme under its content-security policy.
#include <gtest/gtest.h>

#include "config/context.hpp"
#include "gui_harness.hpp"
#include "shell/startup.hpp"

namespace kv3::lib {
namespace {

testing::GuiHarness& gui() {
  auto context = on_config_thread([] { return config::generated_context(config::compiled_asset_table()); });
  host::Builder builder = make_builder({});
  builder.access_check(context.access);
  return testing::GuiHarness::build(std::move(builder), config::host_config(context));
}

TEST(StartupGui, ControlsExistsHiddenWithItsConfiguredSizeAndTitle) {
  auto& g = gui();
  ASSERT_TRUE(g.run_until([&] { return g.app().get_window("controls") != nullptr; }));
  auto w = g.app().get_window("controls");
  EXPECT_TRUE(g.controls_hidden_since(0));
  EXPECT_EQ(*w->inner_size(), (host::PhysicalSize{740, 590}));
  ASSERT_TRUE(g.wait_loaded("controls", "kv3://localhost/index.html"));
  EXPECT_EQ(*g.eval("controls", "return document.title;"), "KV-3 \u00b7 Pellacrest Systems");
}

TEST(StartupGui, TheLauncherPageLoadsItsScriptStyleAndEmblemUnderThePolicy) {
  auto& g = gui();
  ASSERT_TRUE(g.wait_loaded("controls", "kv3://localhost/index.html"));
  // The module script runs and asks the host for the version through the
  // access check, the style sheet applies and the emblem decodes.
  std::string version;
  ASSERT_TRUE(g.run_until([&] {
    auto v = g.eval("controls", "return document.getElementById('installed-version').textContent;");
    version = v ? v->get<std::string>() : "";
    return !version.empty();
  }));
  EXPECT_EQ(version, "Installed 1.0.0-preview.22");
  auto r = g.eval("controls", R"JS(
      const img = document.querySelector('img');
      if (!img.complete) await new Promise((ok) => img.addEventListener('load', ok, { once: true }));
      return { emblem: img.naturalWidth, margin: getComputedStyle(document.body).marginTop };)JS");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["emblem"], 256);
  EXPECT_EQ((*r)["margin"], "0px");
}

TEST(StartupGui, RevealingControlsShowsIt) {
  auto& g = gui();
  on_second_instance(g.app(), {"kv3"}, "/");
  ASSERT_TRUE(g.run_until([&] { return *g.app().get_window("controls")->is_visible(); }));
}

}  // namespace
}  // namespace kv3::lib
