/*
 * Runs the start of the program on a fake host and checks what it leaves behind: the shortcut,
 * link and menu handlers, the watcher on the controls window, the loaded rendering preference and
 * the workspace window. The window opens in a task that can outlast setup_app, so a test lets the
 * app settle before it looks at windows. Start links, faults and preference files must be in place
 * before setup_app is called, because it acts on them while it runs. Each case has its own
 * fixture, so no handler or window carries over.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "shell/deep_links.hpp"
#include "shell/setup.hpp"
#include "shell/startup.hpp"
#include "rendering/preferences_file.hpp"
#include "windows_fixture.hpp"

namespace kv3::lib {
namespace {

using test::WindowsFixture;
const std::string kLower = "0f8fad5b-d9cb-469f-a165-70867728950e";

// Lets the opening task finish, then gives the address the window was built with, or an empty text
// when no window came up. A later navigation shows in url() and not in the spec.
std::string opened_at(WindowsFixture& f) {
  EXPECT_TRUE(f.app->settle());
  auto window = f.app->window(kPublicWorkspaceLabel);
  return window ? window->spec().url : "";
}

TEST(Setup, StartsThePublicWorkspaceAndWatchesControls) {
  WindowsFixture f;
  auto& app = *f.app;
  ASSERT_TRUE(setup_app(app));
  EXPECT_TRUE(app.shortcuts_.handler);
  EXPECT_EQ(app.deep_links_.handlers.size(), 1u);
  EXPECT_TRUE(app.menus_.handler);
  EXPECT_EQ(opened_at(f), WindowsFixture::service(kPublicWorkspacePath));
  // The opening task may already have told `controls` about the new window.
  auto& ops = f.controls()->operations;
  EXPECT_EQ(std::count(ops.begin(), ops.end(), "on_process_failure"), 1);
  auto prefs = app.state<rendering::State>().preference.snapshot();
  EXPECT_TRUE(prefs.active_enabled && prefs.stored_enabled && !prefs.load_warning);

  // A hand-over from a second start navigates the open window.
  app.deep_links_.open({"pellacrest-kv3://case/" + kLower});
  ASSERT_TRUE(app.settle());
  EXPECT_EQ(*app.window(kPublicWorkspaceLabel)->url(),
            WindowsFixture::service(std::string(kPublicWorkspacePath) + "?case=" + kLower));
}

TEST(Setup, TheStartLinkChoosesThePage) {
  const std::string link = "pellacrest-kv3://case/" + kLower;
  struct Case {
    std::vector<std::string> start;
    std::string page;
  };
  // The case id of a link moves into the query of the public page. An entry that is not a URL is
  // passed over and the next one is used. A link with an unusable id, or no link at all, opens the
  // plain page.
  const Case cases[] = {
      {{link}, std::string(kPublicWorkspacePath) + "?case=" + kLower},
      {{"pellacrest-kv3://case/nope"}, kPublicWorkspacePath},
      {{"not a url", link}, std::string(kPublicWorkspacePath) + "?case=" + kLower},
      {{}, kPublicWorkspacePath},
  };
  for (const auto& c : cases) {
    WindowsFixture f;
    f.app->deep_links_.start_links = c.start;
    ASSERT_TRUE(setup_app(*f.app));
    EXPECT_EQ(opened_at(f), WindowsFixture::service(c.page));
  }
}

TEST(Setup, AFailingStepEndsSetupAndTheLaterStepsDoNotRun) {
  {
    WindowsFixture f;
    f.app->shortcuts_.fail_set_handler = true;
    EXPECT_FALSE(setup_app(*f.app));
    // The menu handler is set after the shortcut handler, so it must still be missing here.
    EXPECT_FALSE(f.app->menus_.handler);
  }
  {
    WindowsFixture f;
    f.app->deep_links_.fail_current = true;
    EXPECT_FALSE(setup_app(*f.app));
    // When the start links cannot be read, setup ends before it starts to open the workspace, so
    // there is no window even after the app has settled.
    EXPECT_EQ(opened_at(f), "");
  }
  {
    WindowsFixture f;
    f.controls()->fail_operation("on_process_failure");
    EXPECT_FALSE(setup_app(*f.app));
  }
  {
    WindowsFixture f;  // without `controls` the watcher step is skipped
    ASSERT_TRUE(f.controls()->destroy());
    EXPECT_TRUE(setup_app(*f.app));
  }
}

// A second start that comes while the start still opens its workspace window
// is acted on after that window is built: `controls` comes out in front of
// it, a case link navigates it. The build is held until the second start has
// come, so that the opening never ends first.
TEST(Setup, ASecondStartDuringTheOpeningActsOnceTheWindowIsBuilt) {
  const std::string link = "pellacrest-kv3://case/" + kLower;
  const struct {
    std::vector<std::string> args;
    bool reveals;
    std::string page;
  } cases[] = {
      {{"kv3"}, true, kPublicWorkspacePath},
      {{"kv3", link}, false, std::string(kPublicWorkspacePath) + "?case=" + kLower},
  };
  for (const auto& c : cases) {
    WindowsFixture f;
    auto& app = *f.app;
    app.hold_builds();
    ASSERT_TRUE(setup_app(app));
    // A second start with a link reaches the program twice, through the link handler and through
    // its arguments. The page must still end at the case, and controls must stay where it is.
    if (c.args.size() > 1) app.deep_links_.open({c.args[1]});
    on_second_instance(app, c.args, "/");
    app.let_builds_go();
    ASSERT_TRUE(app.settle());
    auto window = app.window(kPublicWorkspaceLabel);
    ASSERT_TRUE(window);
    EXPECT_EQ(*window->url(), WindowsFixture::service(c.page)) << c.args.back();
    // The built window tells `controls` about itself before it is shown.
    const auto& ops = f.controls()->operations;
    const auto told = std::find(ops.begin(), ops.end(), "emit");
    const auto shown = std::find(ops.begin(), ops.end(), "show");
    EXPECT_NE(told, ops.end()) << c.args.back();
    EXPECT_EQ(shown != ops.end(), c.reveals) << c.args.back();
    EXPECT_TRUE(shown == ops.end() || told < shown) << c.args.back();
  }
}

TEST(Setup, RenderingPreferenceIsLoadedIntoTheState) {
  struct Case {
    std::string file;  // empty: no file
    bool active;
    std::optional<std::string> warning;
  };
  // A file that cannot be used leaves acceleration on and adds a warning. The version 2 file asks
  // for false and still gets true, because its setting is not read from a newer format.
  const Case cases[] = {
      {"", true, std::nullopt},
      {R"({"version":1,"gpu_acceleration":false})", false, std::nullopt},
      {R"({"version":2,"gpu_acceleration":false})", true, "These rendering preferences need a newer ULMIX version."},
      {std::string(4097, ' ') + "{}", true, "Rendering preferences are invalid. Choose your preference again."},
  };
  for (const auto& c : cases) {
    WindowsFixture f;
    if (!c.file.empty()) std::ofstream(f.root / "local" / "rendering.json") << c.file;
    ASSERT_TRUE(setup_app(*f.app));
    auto prefs = f.app->state<rendering::State>().preference.snapshot();
    EXPECT_EQ(prefs.active_enabled, c.active) << c.file;
    EXPECT_EQ(prefs.stored_enabled, c.active) << c.file;
    EXPECT_EQ(prefs.load_warning, c.warning) << c.file;
    ASSERT_TRUE(f.app->settle());
    // The preference has to be loaded before the window is built, since it goes into the window's
    // spec.
    EXPECT_EQ(f.app->built_specs.back().hardware_acceleration, c.active) << c.file;
  }
}

TEST(Setup, OnlyAPressOfTheOverlayShortcutTogglesTheLock) {
  WindowsFixture f;
  auto& app = *f.app;
  ASSERT_TRUE(setup_app(app));
  ASSERT_TRUE(app.settle());
  ASSERT_TRUE(app.build_window({.label = "game-overlay-alpha", .url = WindowsFixture::service("/org/alpha/game-overlay")}));
  auto& locked = app.state<game_view::State>().locked;
  // The pressed shortcut is compared as a whole with the registered one. A release of the right
  // keys, or F9 with Control but without Shift, must leave the lock alone, as must a press while
  // nothing is registered.
  const host::Shortcut overlay{host::Control | host::Shift, "F9"};
  app.shortcuts_.press(overlay);  // none registered yet
  app.state<game_view::State>().registered_shortcut.with([&](auto& s) { s = overlay; });
  app.shortcuts_.press(overlay, host::ShortcutState::Released);
  app.shortcuts_.press({host::Control, "F9"});
  EXPECT_FALSE(locked.snapshot());
  app.shortcuts_.press(overlay);
  EXPECT_TRUE(locked.snapshot());
  // The lock also has to reach the open overlay window, which then lets the mouse through.
  EXPECT_TRUE(app.window("game-overlay-alpha")->ignores_cursor());
}

}  // namespace
}  // namespace kv3::lib
