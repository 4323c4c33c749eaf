// Windows on two monitors, under openbox (KV3_NEEDS_TWO_MONITORS): the X
// wrapper gives DUMMY0 (primary) at 0,0 1920x1080 and DUMMY1 at 1920,0
// 1280x1024.
#include <gtest/gtest.h>

#include "gui_harness.hpp"

namespace kv3 {
namespace {

testing::GuiHarness& gui() {
  host::HostConfig config;
  config.identifier = "space.qdrcorp.kv3.guitest";
  config.assets = [](const std::string&) { return std::optional<host::LocalAsset>(); };
  return testing::GuiHarness::build(host::Builder{}, std::move(config));
}

std::optional<std::string> monitor_name(host::Window& w) {
  auto m = w.current_monitor();
  if (!m || !*m) return std::nullopt;
  return (*m)->name;
}

TEST(TwoMonitors, TheHostSeesBothMonitorsAndWhichOneAWindowIsOn) {
  auto& g = gui();
  const auto monitors = g.app().monitors();
  ASSERT_EQ(monitors.size(), 2u);
  struct Expected {
    const char* name;
    host::PhysicalPosition position;
    host::PhysicalSize size;
    bool primary;
  };
  const Expected expected[] = {{"DUMMY0", {0, 0}, {1920, 1080}, true}, {"DUMMY1", {1920, 0}, {1280, 1024}, false}};
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(expected[i].name);
    EXPECT_EQ(monitors[i].name.value_or("<none>"), expected[i].name);
    EXPECT_EQ(monitors[i].position, expected[i].position);
    EXPECT_EQ(monitors[i].size, expected[i].size);
    // No panel: the work area is the whole monitor.
    EXPECT_EQ(monitors[i].work_position, expected[i].position);
    EXPECT_EQ(monitors[i].work_size, expected[i].size);
    EXPECT_EQ(monitors[i].scale, 1.0);
    EXPECT_EQ(monitors[i].primary, expected[i].primary);
  }
  auto primary = g.app().primary_monitor();
  ASSERT_TRUE(primary);
  EXPECT_EQ(primary->name.value_or("<none>"), "DUMMY0");

  auto built = g.app().build_window({.label = "probe", .url = "about:blank", .inner_size = {400, 300}});
  ASSERT_TRUE(built) << built.error();
  auto& w = **built;
  ASSERT_TRUE(w.set_position({100, 100}));
  EXPECT_TRUE(g.run_until([&] { return monitor_name(w) == "DUMMY0"; })) << monitor_name(w).value_or("none");
  ASSERT_TRUE(w.set_position({1920 + 200, 150}));
  EXPECT_TRUE(g.run_until([&] { return monitor_name(w) == "DUMMY1"; })) << monitor_name(w).value_or("none");
  (void)w.destroy();
}

}  // namespace
}  // namespace kv3
