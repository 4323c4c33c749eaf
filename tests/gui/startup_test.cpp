// Start-up with the real configuration on the real host: the hidden
// `controls` window as configured, with the launcher page loaded over the
// program's own scheme under its content-security policy.
#include <gtest/gtest.h>

#include "x11.hpp"  // before the host headers: it keeps Xlib's macros off the host's types
#include "x_desk.hpp"

#include "config/context.hpp"
#include "gtk_host.hpp"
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

// `controls` gets its menu bar from setup, after it is built. Its X window
// is made at the size that bar gives it, so that showing it sends the X
// server no resize: GTK holds a window's drawing from each resize it sends
// until the answer comes, and a first show that waited on one could stay
// undrawn. The X window is then mapped at the size it was made with.
TEST(StartupGui, RevealingControlsShowsItAtTheSizeItWasMadeWith) {
  auto& g = gui();
  ASSERT_TRUE(g.run_until([&] { return g.app().get_window("controls") != nullptr; }));
  ASSERT_TRUE(g.hide("controls"));
  auto controls = std::dynamic_pointer_cast<host::gtk::GtkWebWindow>(g.app().get_window("controls"));
  GdkWindow* made = gtk_widget_get_window(GTK_WIDGET(controls->window()));
  ASSERT_NE(made, nullptr) << "controls has no X window once the program has started";
  const unsigned long id = GDK_WINDOW_XID(made);
  int width = 0, height = 0;  // the size GTK gives the window, menu bar included
  gtk_window_get_size(controls->window(), &width, &height);
  const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(controls->window()));

  test::XDesk desk;
  ASSERT_TRUE(desk.ok());
  XWindowAttributes hidden{};
  ASSERT_TRUE(XGetWindowAttributes(desk.display(), id, &hidden));
  EXPECT_EQ(hidden.width, width * scale);
  EXPECT_EQ(hidden.height, height * scale) << "the X window was made before its menu bar";

  XSelectInput(desk.display(), id, StructureNotifyMask);
  XSync(desk.display(), False);
  on_second_instance(g.app(), {"kv3"}, "/");
  std::vector<std::string> resizes;  // the sizes the X window took before it was mapped
  bool mapped = false;
  ASSERT_TRUE(g.run_until([&] {
    while (!mapped && XPending(desk.display())) {
      XEvent event;
      XNextEvent(desk.display(), &event);
      if (event.type == MapNotify) mapped = true;
      if (event.type == ConfigureNotify &&
          (event.xconfigure.width != hidden.width || event.xconfigure.height != hidden.height))
        resizes.push_back(std::to_string(event.xconfigure.width) + "x" + std::to_string(event.xconfigure.height));
    }
    return mapped && *g.app().get_window("controls")->is_visible();
  }));
  EXPECT_TRUE(resizes.empty()) << "resized to " << resizes.front() << " from " << hidden.width << "x"
                               << hidden.height << " as it was shown";
}

}  // namespace
}  // namespace kv3::lib
