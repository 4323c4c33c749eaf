// The host's window events, process-failure reports, global shortcuts,
// menus and monitors on the real backend.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <mutex>

#include "gui_harness.hpp"

namespace kv3 {
namespace {

// One list for the whole program: tests append through the handler set in gui() and nothing clears
// it, so a test can rely on its last entries but not on its size or its first entry.
std::vector<host::WindowEvent>& app_events() {
  static std::vector<host::WindowEvent> events;
  return events;
}

// The tests call this again for each step and count on reaching the same app: a window opened
// through one call is looked up by label through a later one.
testing::GuiHarness& gui() {
  host::Builder b;
  b.on_window_event([](host::App&, const host::WindowEvent& e) { app_events().push_back(e); });
  host::HostConfig config;
  config.identifier = "space.qdrcorp.kv3.guitest";
  // The path is ignored, so whichever local address a test opens gets the same small page with
  // status left unset.
  config.assets = [](const std::string&) {
    return host::LocalAsset{"<!doctype html><title>t</title><p>t</p>", "text/html", std::nullopt};
  };
  return testing::GuiHarness::build(std::move(b), std::move(config));
}

// Checks with EXPECT because ASSERT needs a function that returns void. When the build fails, the
// caller gets a null pointer after the failures are recorded.
host::WindowPtr open(const std::string& label, std::optional<std::filesystem::path> data = std::nullopt) {
  host::WindowSpec spec;
  spec.label = label;
  spec.data_directory = data;
  spec.url = host::local_url("/t.html");
  spec.visible = false;
  auto w = gui().app().build_window(spec);
  EXPECT_TRUE(w) << (w ? "" : w.error());
  EXPECT_TRUE(gui().wait_loaded(label, spec.url));
  return w ? *w : nullptr;
}

TEST(Facilities, CloseCanBeKeptAndDestroyRemovesTheWindowWithItsEvents) {
  auto w = open("closing");
  bool keep = true;
  std::vector<host::WindowEvent::Kind> own;
  // The handler holds `keep` and `own` by reference, so the window has to be destroyed before the
  // test returns. The answer goes back through the `prevent_close` pointer, which is there to be
  // written for a CloseRequested event.
  w->on_event([&](const host::WindowEvent& e) {
    own.push_back(e.kind);
    if (e.kind == host::WindowEvent::Kind::CloseRequested) *e.prevent_close = keep;
  });
  // close() succeeds even when the handler keeps the window: success means that the request was
  // made, and the lookup by label tells whether the window went.
  ASSERT_TRUE(w->close());
  EXPECT_NE(gui().app().get_window("closing"), nullptr);
  keep = false;
  ASSERT_TRUE(w->close());
  EXPECT_EQ(gui().app().get_window("closing"), nullptr);
  // The kept close adds one CloseRequested. The second adds CloseRequested and then Destroyed,
  // which makes three in this order.
  EXPECT_EQ(own, (std::vector<host::WindowEvent::Kind>{host::WindowEvent::Kind::CloseRequested,
                                                       host::WindowEvent::Kind::CloseRequested,
                                                       host::WindowEvent::Kind::Destroyed}));
  EXPECT_EQ(app_events().back().kind, host::WindowEvent::Kind::Destroyed);
  EXPECT_EQ(app_events().back().label, "closing");
  // `w` still holds the object after its window went, so the call is valid and answers with a
  // failure.
  EXPECT_FALSE(w->show());  // gone
  // The label can be used again.
  EXPECT_TRUE(open("closing"));
  ASSERT_TRUE(gui().app().get_window("closing")->destroy());
}

TEST(Facilities, AKilledWebProcessIsReportedAsAnExitedRenderProcess) {
  auto w = open("crashing");
  std::vector<host::ProcessFailureKind> kinds;
  ASSERT_TRUE(w->on_process_failure([&](host::ProcessFailureKind k) { kinds.push_back(k); }));
  ASSERT_TRUE(gui().end_web_process("crashing", SIGABRT));
  // A loaded machine may have the process reported unresponsive first.
  const auto unresponsive = [](host::ProcessFailureKind k) {
    return k == host::ProcessFailureKind::RenderProcessUnresponsive;
  };
  // all_of is true for an empty list, so the wait goes on while nothing or only unresponsive
  // reports came. With {Unresponsive, Exited} it ends.
  ASSERT_TRUE(gui().run_until([&] { return !std::all_of(kinds.begin(), kinds.end(), unresponsive); }));
  // With the unresponsive reports taken out, the exact comparison also fails if the exit is
  // reported twice.
  kinds.erase(std::remove_if(kinds.begin(), kinds.end(), unresponsive), kinds.end());
  EXPECT_EQ(kinds, std::vector<host::ProcessFailureKind>{host::ProcessFailureKind::RenderProcessExited});
  ASSERT_TRUE(w->destroy());
}

TEST(Facilities, AGlobalShortcutReportsPressAndRelease) {
  auto& shortcuts = gui().app().shortcuts();
  std::vector<std::pair<host::Shortcut, host::ShortcutState>> got;
  ASSERT_TRUE(shortcuts.set_handler([&](const host::Shortcut& s, host::ShortcutState st) { got.emplace_back(s, st); }));
  const host::Shortcut f9{host::Control | host::Shift, "F9"};
  ASSERT_TRUE(shortcuts.register_shortcut(f9));
  EXPECT_TRUE(shortcuts.is_registered(f9));
  // A shortcut already held is refused, and so is a key name that the backend does not know.
  EXPECT_FALSE(shortcuts.register_shortcut(f9));
  EXPECT_FALSE(shortcuts.register_shortcut({0, "NoSuchKey"}));
  // The exit status is checked so that a missing or failing xdotool shows here and not as a wait
  // that times out.
  ASSERT_EQ(std::system("xdotool key ctrl+shift+F9 key F9"), 0);
  // Press and release arrive as separate reports, hence two entries for one stroke.
  ASSERT_TRUE(gui().run_until([&] { return got.size() >= 2; }));
  EXPECT_EQ(got[0].first, f9);
  EXPECT_EQ(got[0].second, host::ShortcutState::Pressed);
  EXPECT_EQ(got[1].second, host::ShortcutState::Released);
  ASSERT_TRUE(shortcuts.unregister_shortcut(f9));
  EXPECT_FALSE(shortcuts.unregister_shortcut(f9));
  // A key of a shortcut still registered, pressed after, is the marker: once
  // it is reported, the unregistered one would have been too.
  const host::Shortcut f10{host::Control | host::Shift, "F10"};
  ASSERT_TRUE(shortcuts.register_shortcut(f10));
  got.clear();
  ASSERT_EQ(std::system("xdotool key ctrl+shift+F9 key ctrl+shift+F10"), 0);
  // If F9 were still reported, its press and release would come first and could end this wait with
  // two entries; the check of the first entry against F10 then fails.
  ASSERT_TRUE(gui().run_until([&] { return got.size() >= 2 && got.back().second == host::ShortcutState::Released; }));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].first, f10);
  EXPECT_EQ(got[1].first, f10);
  ASSERT_TRUE(shortcuts.unregister_shortcut(f10));
}

TEST(Facilities, WindowsOfOneDataFolderShareStorageAndOthersDoNot) {
  // XDG_DATA_HOME must be set: std::getenv answers null otherwise, and no path can be built from
  // that.
  const auto root = std::filesystem::path(std::getenv("XDG_DATA_HOME")) / "workspaces";
  open("first-a", root / "a");
  ASSERT_TRUE(gui().eval("first-a", "localStorage.setItem('k', 'v'); return true;"));
  // Opened while first-a is still there, so the two windows of folder a share their storage live,
  // with no restart between the write and the read.
  open("second-a", root / "a");
  open("first-b", root / "b");
  EXPECT_EQ(*gui().eval("second-a", "return localStorage.getItem('k');"), "v");
  // getItem gives null for a key that was not set, which arrives as a JSON null and compares equal
  // to nullptr. The eval itself still has to succeed, as its result is dereferenced.
  EXPECT_EQ(*gui().eval("first-b", "return localStorage.getItem('k');"), nullptr);
  for (const char* label : {"first-a", "second-a", "first-b"}) ASSERT_TRUE(gui().app().get_window(label)->destroy());
  // Waited for, because the engine may create the folder on disk later than the page's setItem
  // returns.
  EXPECT_TRUE(gui().run_until([&] { return std::filesystem::exists(root / "a" / "localstorage"); }));
}

TEST(Facilities, MenusRefuseUnknownPredefinedItemsAndMonitorsHaveOutputNames) {
  using K = host::MenuItem::Kind;
  // The unknown id sits inside a submenu, so the check has to reach nested items. The next call
  // differs in the id alone, which shows that the id caused the refusal.
  EXPECT_FALSE(gui().app().menus().set_app_menu(
      {{.kind = K::Submenu, .text = "Edit", .items = {{.kind = K::Predefined, .id = "defragment"}}}}, {}));
  EXPECT_TRUE(gui().app().menus().set_app_menu(
      {{.kind = K::Submenu, .text = "Edit", .items = {{.kind = K::Predefined, .id = "copy"}}}}, {}));
  auto monitors = gui().app().monitors();
  // The test needs an X server with exactly one 1920x1080 monitor. These two checks are ASSERTs
  // because the lines after them index the list and dereference the name.
  ASSERT_EQ(monitors.size(), 1u);
  ASSERT_TRUE(monitors[0].name);
  EXPECT_FALSE(monitors[0].name->empty());
  EXPECT_EQ(monitors[0].size, (host::PhysicalSize{1920, 1080}));
  auto primary = gui().app().primary_monitor();
  ASSERT_TRUE(primary);
  EXPECT_EQ(primary->name, monitors[0].name);
}

}  // namespace
}  // namespace kv3
