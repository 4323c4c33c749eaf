/*
 * Checks build_workspace_window against a fake host: the settings a window gets from its label,
 * what is attached to it, when it is announced, and when no window is made. The tests set up a
 * fresh WindowsFixture, call the builder and then read what the fake recorded in built_specs, a
 * window's operations, host_events and the opened addresses. The fixture already holds a
 * `controls` window, so window counts start at one. A window that exists is brought forward even
 * while a quit is open. For a new one the data folder comes before the window, and the failure
 * watcher before the window-event handler and the announcement.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "lib/window_kinds.hpp"
#include "shell/page_scripts.hpp"
#include "shell/window_builder.hpp"
#include "windows_fixture.hpp"

namespace kv3::lib {
namespace {

using test::WindowsFixture;
const std::string kUuid = "0f8fad5b-d9cb-469f-a165-70867728950e";

// What the builder gives each kind, written out by hand apart from the kinds'
// table that the builder reads, so that a wrong value in a row is caught.
struct KindSettings {
  host::LogicalSize inner, min_inner;
  // `in_taskbar` has the opposite sense of the spec's `skip_taskbar`, and the comparison below
  // turns it round.
  bool decorations, transparent, always_on_top, shadow, in_taskbar, focus;
  // The fourth number is the alpha: 255 is opaque, while the overlays use 0 to go with
  // `transparent`.
  host::Rgba background;
  bool keeps_menu;
};
// Also expected for stations, radio displays and labels of no kind.
constexpr KindSettings kWorkspaceWindow{.inner = {1040, 900}, .min_inner = {360, 500}, .decorations = true,
                                        .transparent = false, .always_on_top = false, .shadow = true,
                                        .in_taskbar = true, .focus = true, .background = {10, 16, 25, 255},
                                        .keeps_menu = true};
// Differs from the game overlay in more than size: it appears in the taskbar and takes the focus
// when it opens.
constexpr KindSettings kRadioOverlay{.inner = {360, 340}, .min_inner = {320, 280}, .decorations = false,
                                     .transparent = true, .always_on_top = true, .shadow = false,
                                     .in_taskbar = true, .focus = true, .background = {0, 0, 0, 0},
                                     .keeps_menu = false};
// Takes no focus and stays out of the taskbar, and its minimum height of 90 lets it shrink to a
// narrow strip.
constexpr KindSettings kGameOverlay{.inner = {760, 500}, .min_inner = {280, 90}, .decorations = false,
                                    .transparent = true, .always_on_top = true, .shadow = false,
                                    .in_taskbar = false, .focus = false, .background = {0, 0, 0, 0},
                                    .keeps_menu = false};

// The builder gives a window its kind's settings: a window of every kind it
// builds, a label of no kind (built as a workspace window) and a kind's bare
// prefix.
TEST(WindowBuilder, SettingsFollowTheWindowKind) {
  using K = WindowKind;
  // `built_as` is the kind whose settings the window must get. "radio-panel-qdr" matches no prefix
  // and falls back to a workspace window, while the bare "game-overlay-" still counts as its kind,
  // since the slug is passed separately. A title shows the slug itself where the workspace has no
  // other name, as for mbt-radio.
  const struct {
    std::string label;
    std::string slug;
    std::string title;
    WindowKind built_as;
    KindSettings settings;
  } cases[] = {
      {"workspace-qdr-corp", "qdr-corp", "KV-3 — Public radio", K::Workspace, kWorkspaceWindow},
      {"station-mbt-radio__opord__" + kUuid, "mbt-radio", "KV-3 — mbt-radio", K::Station, kWorkspaceWindow},
      // A radio display has a workspace window's settings.
      {"radio-display-qdr", "qdr", "Radio · KV-3 — QDR Group", K::RadioDisplay, kWorkspaceWindow},
      {"radio-overlay-qdr-corp", "qdr-corp", "Radio overlay · KV-3 — Public radio", K::RadioOverlay, kRadioOverlay},
      {"game-overlay-qdr-corp", "qdr-corp", "Game overlay · KV-3 — Public radio", K::GameOverlay, kGameOverlay},
      {"game-overlay-", "qdr", "Game overlay · KV-3 — QDR Group", K::GameOverlay, kGameOverlay},
      {"radio-panel-qdr", "qdr", "KV-3 — QDR Group", K::Workspace, kWorkspaceWindow},
  };
  // Collects the kinds covered by the cases, so a kind added to the builder's table without a case
  // here fails the loop at the end.
  std::set<WindowKind> built;
  for (const auto& c : cases) {
    // A fresh fixture for each case keeps the last built spec the one under test.
    WindowsFixture f;
    ASSERT_TRUE(build_workspace_window(*f.app, c.slug, c.label, "/org/" + c.slug + "/kv-3")) << c.label;
    const KindSettings& want = c.settings;
    const auto& spec = f.app->built_specs.back();
    EXPECT_EQ(spec.title, c.title) << c.label;
    EXPECT_EQ(spec.inner_size, want.inner) << c.label;
    EXPECT_EQ(spec.min_inner_size, want.min_inner) << c.label;
    EXPECT_EQ(spec.decorations, want.decorations) << c.label;
    EXPECT_EQ(spec.transparent, want.transparent) << c.label;
    EXPECT_EQ(spec.always_on_top, want.always_on_top) << c.label;
    EXPECT_EQ(spec.shadow, want.shadow) << c.label;
    EXPECT_EQ(spec.skip_taskbar, !want.in_taskbar) << c.label;
    EXPECT_EQ(spec.focus, want.focus) << c.label;
    EXPECT_EQ(spec.background, want.background) << c.label;
    // These four are the same for all kinds, so they have no field in KindSettings.
    EXPECT_TRUE(spec.visible && spec.resizable && !spec.maximized && !spec.fullscreen) << c.label;
    EXPECT_EQ(f.app->window(c.label)->menu_removed(), !want.keeps_menu) << c.label;
    // The folder follows the slug and not the label, so the windows of one workspace share their
    // browser data.
    EXPECT_EQ(spec.data_directory, f.root / "local" / "workspaces" / c.slug) << c.label;
    built.insert(c.built_as);
    // A label of no kind has no row, and the null pointer stands for the workspace fallback.
    const WindowKindRow* row = window_kind_of(c.label);
    EXPECT_EQ(row ? row->kind : K::Workspace, c.built_as) << c.label;
  }
  // Every kind but the sheet, a local page the builder does not make.
  for (const auto& row : window_kinds())
    EXPECT_EQ(built.count(row.kind), row.kind == K::PrivateSheet ? 0u : 1u) << row.label_prefix;
}

TEST(WindowBuilder, BuildsAWorkspaceWindowWithEverythingItNeeds) {
  WindowsFixture f;
  auto& app = *f.app;
  ASSERT_TRUE(build_workspace_window(app, "qdr-corp", "workspace-qdr-corp", "/org/qdr-corp/kv-3?case=" + kUuid));
  auto window = app.window("workspace-qdr-corp");
  ASSERT_NE(window, nullptr);
  const auto& spec = window->spec();
  EXPECT_EQ(spec.url, WindowsFixture::service("/org/qdr-corp/kv-3?case=" + kUuid));
  // The folder must exist on disk, not just be named in the spec.
  EXPECT_TRUE(std::filesystem::is_directory(f.root / "local" / "workspaces" / "qdr-corp"));
  EXPECT_TRUE(spec.hardware_acceleration);
  // The order of the scripts is part of what is checked: the downloads guard first, then the
  // bridge with the slug and the rendering mode filled in.
  ASSERT_EQ(spec.init_scripts.size(), 2u);
  EXPECT_EQ(spec.init_scripts[0], downloads_guard_script());
  EXPECT_EQ(spec.init_scripts[1], page_bridge_script("qdr-corp", true));
  EXPECT_NE(spec.init_scripts[1].find(R"(var slug = "qdr-corp";)"), std::string::npos);
  EXPECT_NE(spec.init_scripts[1].find(R"(var rendering = "system";)"), std::string::npos);
  // The two adjacent literals join into one placeholder name; its absence shows that the slug was
  // put in its place.
  EXPECT_EQ(spec.init_scripts[1].find("__"  "WORKSPACE_SLUG__"), std::string::npos);

  // The failure watcher, the announcement and the window-event handler.
  EXPECT_EQ(window->operations, std::vector<std::string>{"on_process_failure"});
  ASSERT_EQ(app.host_events.size(), 1u);
  EXPECT_EQ(app.host_events[0].event, "ulmix:workspaces-changed");
  EXPECT_TRUE(app.host_events[0].payload.is_null());

  // The window-event handler keeps an overlay on top.
  ASSERT_TRUE(build_workspace_window(app, "qdr-corp", "game-overlay-qdr-corp", "/org/qdr-corp/game-overlay"));
  auto overlay = app.window("game-overlay-qdr-corp");
  // A resize must make the handler set the overlay on top again, and this has to be the window's
  // latest operation.
  overlay->fire({host::WindowEvent::Kind::Resized, "game-overlay-qdr-corp"});
  EXPECT_EQ(overlay->operations.back(), "set_always_on_top(true)");

  // Its navigation and new-window handlers.
  EXPECT_FALSE(spec.on_navigation("https://example.org/"));
  EXPECT_TRUE(spec.on_navigation(WindowsFixture::service("/org/qdr-corp/kv-3")));
  // Of the three new-window requests only the web address goes to the opener; the blob of the
  // service's own origin and the kv3 address do not.
  spec.on_new_window("https://example.org/new");
  spec.on_new_window("blob:" + WindowsFixture::service("/" + kUuid));
  spec.on_new_window("kv3://localhost/index.html");
  // The first entry comes from the refused navigation above: an outside address is kept out of the
  // window and handed to the opener.
  EXPECT_EQ(app.opener_.opened, (std::vector<std::string>{"https://example.org/", "https://example.org/new"}));
}

TEST(WindowBuilder, RenderingModeFollowsTheActiveValueOnly) {
  WindowsFixture f;
  auto& app = *f.app;
  // The two values are set to disagree, so a builder that read the stored one would turn hardware
  // acceleration on and fail.
  app.state<rendering::State>().preference.with([](auto& p) {
    p.active_enabled = false;
    p.stored_enabled = true;
  });
  ASSERT_TRUE(build_workspace_window(app, "mbt-radio", "workspace-mbt-radio", "/org/mbt-radio/kv-3"));
  const auto& spec = app.built_specs.back();
  EXPECT_FALSE(spec.hardware_acceleration);
  EXPECT_NE(spec.init_scripts[1].find(R"(var rendering = "software";)"), std::string::npos);
  EXPECT_EQ(spec.title, "KV-3 — mbt-radio");
}

TEST(WindowBuilder, AnExistingWindowIsOnlyBroughtForward) {
  WindowsFixture f;
  auto& app = *f.app;
  ASSERT_TRUE(build_workspace_window(app, "qdr-corp", "workspace-qdr-corp", "/org/qdr-corp/kv-3"));
  auto window = app.window("workspace-qdr-corp");
  // Drops what was recorded while building, so that only the second call's operations are
  // compared.
  window->operations.clear();
  // This open quit would block a new window, which shows that the look for an existing one comes
  // first.
  app.state<HostState>().open_request.with([](auto& r) { r = PrepareRequest{.request_id = "id", .quit = true}; });
  // Asks for another path on purpose: the window keeps the address it has, so the page in it is
  // not reloaded.
  ASSERT_TRUE(build_workspace_window(app, "qdr-corp", "workspace-qdr-corp", "/org/qdr-corp/distress"));
  EXPECT_EQ(window->operations, (std::vector<std::string>{"show", "set_focus"}));
  EXPECT_EQ(app.built_specs.size(), 2u);  // `controls` and the one workspace window
  EXPECT_EQ(*window->url(), WindowsFixture::service("/org/qdr-corp/kv-3"));
}

TEST(WindowBuilder, AnOpenQuitOrRestartBlocksNewWindowsButAWindowCloseDoesNot) {
  WindowsFixture f;
  auto& app = *f.app;
  // A request blocks when it concerns the whole program: a quit, a rendering restart, or one with
  // neither flag and no target window.
  const PrepareRequest blocking[] = {{.request_id = "quit", .quit = true},
                                     {.request_id = "update"},
                                     {.request_id = "rendering", .rendering_restart = true}};
  for (const auto& request : blocking) {
    // The same app serves all three rounds, because a refused build leaves no window for the next
    // round to find.
    app.state<HostState>().open_request.with([&](auto& r) { r = request; });
    auto built = build_workspace_window(app, "qdr-corp", "workspace-qdr-corp", "/org/qdr-corp/kv-3");
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error(), kBuildBlockedMessage);
  }
  app.state<HostState>().open_request.with(
      [](auto& r) { r = PrepareRequest{.request_id = "close", .target_label = "workspace-mbt-radio"}; });
  // This request has a target label, so it concerns one window only and others may still open.
  EXPECT_TRUE(build_workspace_window(app, "qdr-corp", "workspace-qdr-corp", "/org/qdr-corp/kv-3"));
}

TEST(WindowBuilder, FailuresLeaveNoWindow) {
  struct Case {
    const char* what;
    std::string slug, path;
    // May be empty, in which case the fixture is used as it is.
    std::function<void(WindowsFixture&)> arrange;
    std::string_view message;
  };
  // Port 99999 is above the highest possible one, 65535, so that address does not parse. The slug
  // "../../evil" would lead from local/workspaces up to a folder beside `local`, which is the
  // place checked at the end of the loop. Slugs are refused with the same message as a missing or
  // blocked data folder.
  const Case cases[] = {
      {"unparsable address", "qdr-corp", ":99999/x", nullptr, kInvalidAddressMessage},
      {"escaping slug", "../../evil", "/org/qdr-corp/kv-3", nullptr, kStorageUnavailableMessage},
      {"slug with a slash", "qdr-corp/x", "/org/qdr-corp/kv-3", nullptr, kStorageUnavailableMessage},
      {"no local data folder", "qdr-corp", "/org/qdr-corp/kv-3",
       [](WindowsFixture& f) { f.app->paths_.local_data.clear(); }, kStorageUnavailableMessage},
      {"data folder blocked by a file", "qdr-corp", "/org/qdr-corp/kv-3",
       [](WindowsFixture& f) {
         // Puts a regular file where the workspace's folder should go, so the folder cannot be
         // created.
         std::filesystem::create_directories(f.root / "local" / "workspaces");
         std::ofstream(f.root / "local" / "workspaces" / "qdr-corp") << "x";
       },
       kStorageUnavailableMessage},
      {"host refuses", "qdr-corp", "/org/qdr-corp/kv-3", [](WindowsFixture& f) { f.app->refuse_builds = true; },
       kNotOpenedMessage},
  };
  for (const auto& c : cases) {
    WindowsFixture f;
    if (c.arrange) c.arrange(f);
    auto built = build_workspace_window(*f.app, c.slug, "workspace-" + c.slug, c.path);
    ASSERT_FALSE(built) << c.what;
    EXPECT_EQ(built.error(), c.message) << c.what;
    EXPECT_EQ(f.app->windows().size(), 1u) << c.what;  // `controls` only
    // A failed build must not tell the other windows that the set of workspaces has changed.
    EXPECT_TRUE(f.app->host_events.empty()) << c.what;
    EXPECT_FALSE(std::filesystem::exists(f.root / "evil")) << c.what;
  }
}

TEST(WindowBuilder, AWindowWithoutFailureWatcherStaysOpenUnannounced) {
  WindowsFixture f;
  auto& app = *f.app;
  // Makes the fake fail this one call on windows built from now on; the window itself is still
  // created.
  app.fail_on_new_windows = {"on_process_failure"};
  auto built = build_workspace_window(app, "qdr-corp", "game-overlay-qdr-corp", "/org/qdr-corp/game-overlay");
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error(), kRecoveryNotAttachedMessage);
  // The call reports an error although the window is there, so a caller must not take an error to
  // mean that no window exists.
  auto window = app.window("game-overlay-qdr-corp");
  ASSERT_NE(window, nullptr);
  EXPECT_TRUE(app.host_events.empty());
  // With the handler attached, this resize would have ended in set_always_on_top(true). The last
  // operation is still the menu removal, which therefore comes before the watcher is attached.
  window->fire({host::WindowEvent::Kind::Resized, "game-overlay-qdr-corp"});
  EXPECT_EQ(window->operations.back(), "remove_menu");  // no window-event handler
}

}  // namespace
}  // namespace kv3::lib
