#include <gtest/gtest.h>

#include "shell/menu.hpp"
#include "lifecycle_fixture.hpp"

namespace kv3::lib {
namespace {

using test::LifecycleApp;

std::string describe(const std::vector<host::MenuItem>& items) {
  std::string out;
  for (auto& i : items) {
    switch (i.kind) {
      case host::MenuItem::Kind::Submenu: out += "[" + i.text + ": " + describe(i.items) + "] "; break;
      case host::MenuItem::Kind::Separator: out += "| "; break;
      case host::MenuItem::Kind::Predefined: out += "<" + i.id + "> "; break;
      case host::MenuItem::Kind::Normal:
        out += i.id + "=" + i.text + " ";
        if (i.shortcut) out += "(" + std::to_string(i.shortcut->modifiers) + "+" + i.shortcut->key + ") ";
        break;
    }
    EXPECT_TRUE(i.enabled);
    if (i.kind != host::MenuItem::Kind::Normal) {
      EXPECT_FALSE(i.shortcut);
    }
  }
  return out;
}

TEST(AppMenu, HasTheProductEditAndWindowSubmenus) {
  EXPECT_EQ(describe(app_menu()),
            "[KV-3: workspaces=Public radio account\u2026 updates=Software Update\u2026 | quit-ulmix=Quit KV-3 (2+KeyQ) ] "
            "[Edit: <undo> <redo> | <cut> <copy> <paste> <select_all> ] "
            "[Window: <minimize> <maximize> <close_window> | recover-displays=Bring second screens into view ] ");
}

TEST(AppMenu, InstallsItsHandlerAndReportsAFailure) {
  LifecycleApp f;
  ASSERT_TRUE(install_app_menu(f.app));
  EXPECT_EQ(f.app.menus_.menu.size(), 3u);
  f.app.menus_.handler("updates");
  EXPECT_TRUE(f.controls_revealed());
  f.app.menus_.fail = true;
  EXPECT_FALSE(install_app_menu(f.app));
}

TEST(AppMenu, ProductItemsRevealControlsWithoutAnEvent) {
  for (std::string id : {"workspaces", "updates"}) {
    LifecycleApp f;
    on_menu_event(f.app, id);
    EXPECT_TRUE(f.controls_revealed()) << id;
    EXPECT_TRUE(*f.app.window("controls")->is_visible());
    EXPECT_TRUE(f.app.host_events.empty()) << id;
  }
  LifecycleApp f;
  on_menu_event(f.app, "copy");  // the standard items act inside the host
  on_menu_event(f.app, "no-such-item");
  EXPECT_TRUE(f.app.window("controls")->operations.empty());
}

TEST(AppMenu, RecoverDisplaysMovesOnlyDisplayAndStationWindows) {
  LifecycleApp f;
  std::vector<std::string> labels = {"workspace-qdr-corp", "game-overlay-qdr-corp", "radio-overlay-qdr-corp",
                                     "radio-display-qdr-corp",
                                     "station-qdr-corp__briefing__6f1c2d3e-4b5a-4c6d-8e7f-9a0b1c2d3e4f"};
  for (auto& l : labels) {
    auto w = f.open(l, std::nullopt);
    w->fail_operation("show", l == "radio-display-qdr-corp");
    w->position = {5000, 3000};
  }
  on_menu_event(f.app, "recover-displays");
  // The two display windows fill the primary monitor's work area (1920 x 1040) less 24 on every side.
  for (size_t i = 0; i < labels.size(); ++i) {
    auto w = f.app.window(labels[i]);
    const bool moved = i >= 3;
    const host::PhysicalPosition expected = moved ? host::PhysicalPosition{24, 24} : host::PhysicalPosition{5000, 3000};
    EXPECT_EQ(w->position, expected) << labels[i];
    if (moved) {
      EXPECT_EQ(w->size, (host::PhysicalSize{1872, 992})) << labels[i];
    }
  }
  // Shown, then stacked above the window the menu was used from.
  std::vector<std::string> stacking;
  for (const auto& op : f.app.window(labels[4])->operations)
    if (op == "show" || op == "raise") stacking.push_back(op);
  EXPECT_EQ(stacking, (std::vector<std::string>{"show", "raise"}));

  f.app.monitor_list.clear();  // no primary monitor: nothing moves
  f.app.window(labels[4])->position = {5000, 3000};
  on_menu_event(f.app, "recover-displays");
  EXPECT_EQ(f.app.window(labels[4])->position, (host::PhysicalPosition{5000, 3000}));
}

}  // namespace
}  // namespace kv3::lib
