/*
 * Tests the game overlay from its parts up to the whole window: shortcut texts, the settings file,
 * the geometry, then opening, commands and shortcut detection through a fake host. OverlayApp
 * opens the overlay from a workspace window and runs commands as a given window, and PollingApp
 * adds a fake keyboard and steps the polling thread on a manual clock. A press can reach the
 * overlay through the grabbed shortcut or through polling; both share the overlay's State, and the
 * tests require one toggle per press. Saved settings are read back from the fixture's folder.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>

#include "fake_keyboard.hpp"
#include "game_view/geometry.hpp"
#include "game_view/overlay.hpp"
#include "game_view/settings.hpp"
#include "game_view/state.hpp"
#include "kv3/base/files.hpp"
#include "lib/caller.hpp"
#include "lib/command.hpp"
#include "lib/host_state.hpp"
#include "shell/command_table.hpp"
#include "shell/window_builder.hpp"
#include "windows_fixture.hpp"

namespace kv3::game_view {
namespace {

using test::FakeKeyboard;
using test::WindowsFixture;
namespace vk = platform::vk;

// The refusal puts the shortcut in front of this text with blanks around the plus signs, "Alt +
// F4", unlike the canonical form "Alt+F4".
const std::string kDesktopRefusal = " is used by the desktop. Choose another shortcut.";

// Turns success into a text as well, so one comparison checks that a call failed and with which
// message, and an unexpected success shows its value.
std::string error_of(const Result<lib::Reply>& r) { return r ? "ok: " + r->dump() : r.error(); }
std::string error_of(const Status& s) { return s ? "ok" : s.error(); }

// The work area starts out equal to the whole monitor, in physical pixels. Tests that need room
// for a panel make work_size smaller afterwards.
host::Monitor monitor(int x, int y, int w, int h, double scale = 1.0, bool primary = false, std::string name = "") {
  return {name, {x, y}, {w, h}, {x, y}, {w, h}, scale, primary};
}

// ---------------- the shortcut text ----------------

TEST(OverlayShortcut, TextsAreCheckedAndWrittenInCanonicalForm) {
  const std::string parts = std::string(kShortcutPartsMessage), modifiers = "Use Ctrl, Alt or Shift as modifier keys.",
                    key = "End the shortcut with a letter, a number or F1\u2013F12.",
                    ctrl_or_alt = "Include Ctrl or Alt, so the shortcut doesn\u2019t fire while you type in game.";
  struct Case {
    std::string text, answer;  // the canonical text, or the message
  };
  // Modifiers come out in the order Ctrl, Alt, Shift however they were typed, and empty parts are
  // skipped. The number of parts is checked before the parts themselves: five parts with "Win"
  // give the parts message, while "Win+K" gives the modifier one. F4 is refused with Alt alone or
  // Ctrl alone, but passes with both.
  const Case cases[] = {
      {"ctrl + alt + i", "Ctrl+Alt+I"},
      {"Alt+Ctrl+k", "Ctrl+Alt+K"},
      {"control+option+9", "Ctrl+Alt+9"},
      {"Ctrl++I", "Ctrl+I"},
      {"\u00a0shift+Ctrl\u3000+k", "Ctrl+Shift+K"},  // Unicode white space is stripped
      {"Ctrl+Alt+Shift+K", "Ctrl+Alt+Shift+K"},
      {"Ctrl+f12", "Ctrl+F12"},
      {"Ctrl+Alt+F4", "Ctrl+Alt+F4"},
      {"Shift+K", ctrl_or_alt},
      {"Ctrl+Control+K", modifiers},
      {"Win+K", modifiers},
      {"K", parts},
      {"", parts},
      {"Ctrl+Alt+Shift+Win+K", parts},
      {"Ctrl+F13", key},
      {"Ctrl+F0", key},
      {"Ctrl+F01", key},
      {"Ctrl+Space", key},
      {"Ctrl+\u00e4", key},
      {"alt+f4", "Alt + F4" + kDesktopRefusal},
      {"Ctrl+F4", "Ctrl + F4" + kDesktopRefusal},
  };
  for (const auto& c : cases) {
    auto parsed = parse_overlay_shortcut(c.text);
    EXPECT_EQ(parsed ? parsed->canonical : parsed.error(), c.answer) << c.text;
  }
}

// One canonical text yields two forms: the name the host registers, and the modifier flags with a
// key code that polling looks for. Letters and digits use their character code. F1 is 0x70, so F12
// is 0x70 + 11 = 0x7B.
TEST(OverlayShortcut, FacilityAndPollingFormsFollowTheCanonicalText) {
  struct Case {
    std::string canonical;
    host::Shortcut host;
    PollKeys poll;
  };
  const Case cases[] = {
      {"Ctrl+Alt+I", {host::Control | host::Alt, "KeyI"}, {true, true, false, 'I'}},
      {"Alt+Shift+9", {host::Alt | host::Shift, "Digit9"}, {false, true, true, '9'}},
      {"Ctrl+F12", {host::Control, "F12"}, {true, false, false, 0x7B}},
  };
  for (const auto& c : cases) {
    auto parsed = parse_overlay_shortcut(c.canonical);
    ASSERT_TRUE(parsed) << c.canonical;
    EXPECT_EQ(host_shortcut(*parsed), c.host) << c.canonical;
    EXPECT_EQ(poll_keys_of(c.canonical), c.poll) << c.canonical;
  }
  // poll_keys_of takes any text and not a parsed shortcut, so it has to refuse a key it can't poll
  // by itself.
  EXPECT_FALSE(poll_keys_of("Ctrl+Space"));
}

// ---------------- markspire.json ----------------

TEST(OverlaySettings, OnlyAStrictDocumentOfAtMost4096BytesIsRead) {
  const std::string doc = R"({"shortcut":"Ctrl+Alt+K","display":"0,0,1920x1080"})";
  const Settings full{"Ctrl+Alt+K", "0,0,1920x1080", std::nullopt};
  // Trailing blanks are valid JSON, so the documents of 4096 and 4097 bytes differ in size alone.
  // The size must not be below that of the document, or the subtraction would wrap around.
  auto padded = [&](size_t size) { return doc + std::string(size - doc.size(), ' '); };
  struct Case {
    std::string bytes;
    Settings read;
  };
  // A fault anywhere yields empty settings, never the fields read so far. Unknown keys are
  // ignored, but a repeated key, text after the document or a leading byte order mark refuse it
  // whole. The list form needs its three entries, in the order of the fields. The case with a zero
  // byte gives its length, because a plain literal would end at that byte.
  const Case cases[] = {
      {doc, full},
      {padded(4096), full},
      {padded(4097), {}},
      {R"({"shortcut":5})", {}},
      {R"({"shortcut":"Ctrl+K","shortcut":"Ctrl+J"})", {}},
      {R"({"display":null,"screenWatch":true,"other":[1]})", {std::nullopt, std::nullopt, true}},
      {R"(["Ctrl+Alt+K","0,0,1920x1080",null])", full},
      {R"(["Ctrl+Alt+K","0,0,1920x1080"])", {}},
      {doc + " x", {}},
      {R"({"shortcut":"Ctrl+K"})" + std::string("\0 x", 3), {}},
      {"\xEF\xBB\xBF" + doc, {}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_overlay_settings(c.bytes), c.read) << c.bytes;
}

TEST(OverlaySettings, SavesThePrettyFormWholeAndReadsItBack) {
  WindowsFixture f;
  const auto path = f.root / "local" / "markspire.json";
  // The path is fixed before local_data is changed below, so this keeps reading the first file and
  // can show that failed saves left it whole.
  auto bytes = [&] { return read_file_limited(path, 10000).bytes.value_or("<none>"); };

  ASSERT_TRUE(save_overlay_settings(*f.app, {"Ctrl+Alt+K", std::nullopt, true}));
  // Shortcut and display are written as null when unset, while screenWatch is left out, as the
  // second save shows.
  EXPECT_EQ(bytes(), "{\n  \"shortcut\": \"Ctrl+Alt+K\",\n  \"display\": null,\n  \"screenWatch\": true\n}");
  EXPECT_EQ(load_overlay_settings(*f.app), (Settings{"Ctrl+Alt+K", std::nullopt, true}));
  ASSERT_TRUE(save_overlay_settings(*f.app, {std::nullopt, "-1920,0,1920x1080", std::nullopt}));
  EXPECT_EQ(bytes(), "{\n  \"shortcut\": null,\n  \"display\": \"-1920,0,1920x1080\"\n}");

  // A folder that cannot hold the file: the old file stays whole.
  f.app->paths_.local_data = f.root / "local" / "markspire.json" / "inside-a-file";
  EXPECT_EQ(error_of(save_overlay_settings(*f.app, {"Ctrl+J", {}, {}})), kSettingsNotSaved);
  // An empty data folder counts as a failed save, with the same message as a folder that can't be
  // made.
  f.app->paths_.local_data.clear();
  EXPECT_EQ(error_of(save_overlay_settings(*f.app, {"Ctrl+J", {}, {}})), kSettingsNotSaved);
  EXPECT_EQ(bytes(), "{\n  \"shortcut\": null,\n  \"display\": \"-1920,0,1920x1080\"\n}");
}

// ---------------- geometry ----------------

TEST(OverlayGeometry, FitKeepsTheOverlayBetweenItsSmallestSizeAndTheMonitor) {
  // At scale 1.5 this monitor is 1280 by 720 logical pixels. A request for 5000 by 5000 comes out
  // as 1280 by 680, so 40 pixels of the height stay free, and 100 by 20 is raised to the smallest
  // size, 280 by 90.
  const auto m = monitor(0, 0, 1920, 1080, 1.5);
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(*fit_target(m, 100, 20), (host::LogicalSize{280, 90}));
  EXPECT_EQ(*fit_target(m, 5000, 5000), (host::LogicalSize{1280, 680}));
  EXPECT_EQ(*fit_target(m, 500.5, 300), (host::LogicalSize{500.5, 300}));
  // These values need a check of their own: comparisons with NaN are false, so a plain clamp would
  // let it through.
  for (auto [w, h] : {std::pair{nan, 300.0}, {300.0, inf}, {-inf, 300.0}})
    EXPECT_EQ(fit_target(m, w, h).error(), "Overlay size is invalid.");

  // 0.8 logical pixels off on both sides is left alone; 1.5 is not.
  EXPECT_FALSE(fit_needs_resize({751, 449}, 1.5, {500, 300}));
  // Sizes are compared in logical pixels: 753 / 1.5 = 502 is two more than the wanted 500, and one
  // side is enough to ask for a resize. The pair above comes to about 500.67 and 299.33, less than
  // one pixel off.
  EXPECT_TRUE(fit_needs_resize({753, 450}, 1.5, {500, 300}));

  // Kept inside the work area, which may start left of the origin.
  auto left = monitor(-1920, 0, 1920, 1080);
  left.work_size.height = 1040;
  // The right edge of the work area is at 0 and its bottom at 1040, so the overlay moves to 0 -
  // 680 = -680 and 1040 - 360 = 680.
  EXPECT_EQ(keep_in_work_area({-100, 900}, left, {680, 360}), (host::PhysicalPosition{-680, 680}));
  EXPECT_EQ(keep_in_work_area({-5000, -10}, left, {680, 360}), (host::PhysicalPosition{-1920, 0}));
  // An overlay larger than the work area can't fit, and then its top left corner is the one kept
  // inside.
  EXPECT_EQ(keep_in_work_area({-1000, 10}, left, {5000, 5000}), (host::PhysicalPosition{-1920, 0}));
}

TEST(OverlayGeometry, TheDisplayChoiceFallsBackInOrder) {
  const auto a = monitor(0, 0, 1920, 1080, 1, true), b = monitor(1920, 0, 2560, 1440), c = monitor(-800, 0, 800, 600);
  const std::vector<host::Monitor> all{a, b, c};
  struct Case {
    std::optional<std::string> saved;
    std::vector<host::Monitor> listed;
    std::optional<host::Monitor> holding, primary, chosen;
  };
  // The order is the saved display if it is listed, the monitor holding the overlay, the primary
  // one, then the first listed. With no monitor at all there is no choice, even with a saved id.
  const Case cases[] = {
      {"-800,0,800x600", all, b, a, c},
      {"0,0,1920x1080", {b, c}, b, a, b},  // unplugged: the monitor that holds the overlay
      {std::nullopt, all, std::nullopt, a, a},
      {std::nullopt, all, std::nullopt, std::nullopt, a},
      {std::nullopt, {b, c}, std::nullopt, std::nullopt, b},
      {"1920,0,2560x1440", {}, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& x : cases)
    EXPECT_EQ(choose_overlay_display(x.saved, x.listed, x.holding, x.primary), x.chosen) << x.saved.value_or("-");
}

TEST(OverlayGeometry, DisplayEntriesCarryIdCleanNameAndLogicalSize) {
  const std::string letters(70, 'a');
  // The tab is removed before the name is cut to 60 characters: "HDMI" takes 4 and 56 of the 70
  // letters remain. The id keeps the physical position and size, so it differs between two
  // monitors of the same name.
  auto entry = display_list_entry(monitor(-1920, 0, 1920, 1080, 1.0, false, "HDMI\t" + letters), true, false);
  EXPECT_EQ(entry.dump(), R"({"id":"-1920,0,1920x1080","name":"HDMI)" + letters.substr(0, 56) +
                              R"(","width":1920.0,"height":1080.0,"scale":1.0,"primary":true,"current":false})");
  // The name holds a control character of two bytes and a delete character around the "x", and
  // both go. The logical size is rounded: 1366 / 1.5 = 910.67 gives 911 and 769 / 1.5 = 512.67
  // gives 513.
  auto scaled = display_list_entry(monitor(0, 0, 1366, 769, 1.5, false, "\xC2\x85x\x7F"), false, true);
  EXPECT_EQ(scaled["name"], "x");
  EXPECT_EQ(scaled["width"].dump() + " " + scaled["height"].dump(), "911.0 513.0");
}

// ---------------- the overlay window through the fake host ----------------

std::string state_script(bool locked, std::string shortcut, bool conflict, bool screen_watch) {
  // Builds the whole script as the page receives it, so the tests compare it byte for byte. A
  // change in the order of the fields or in the version fails them.
  auto flag = [](bool b) { return b ? std::string("true") : std::string("false"); };
  return "window.dispatchEvent(new CustomEvent('ulmix:game-view',{detail:{locked:" + flag(locked) + ",shortcut:\"" +
         shortcut + "\",inGame:true,conflict:" + flag(conflict) + ",screenWatch:" + flag(screen_watch) +
         ",version:3}}));";
}

struct OverlayApp : WindowsFixture {
  explicit OverlayApp(platform::KeyboardStateFactory keyboard = {}) : WindowsFixture(std::move(keyboard)) {
    // The primary monitor stands second, so a test can tell a choice of the primary display from a
    // choice of the first listed one.
    app->monitor_list = {monitor(-1920, 0, 1920, 1080), monitor(0, 0, 2560, 1440, 1.0, true)};
    // The overlay is opened through this hook of the host state, so it has to be set before the
    // first opening. One test replaces it to act while the window is being built.
    app->state<lib::HostState>().open_window = lib::build_workspace_window;
  }
  State& state() { return app->state<State>(); }
  // Tests may ask for the same workspace more than once, so the result of building is dropped and
  // the window is looked up by its label.
  std::shared_ptr<host::fake::FakeWindow> workspace(const std::string& slug) {
    (void)app->build_window({.label = "workspace-" + slug, .url = service("/org/" + slug + "/kv-3")});
    return app->window("workspace-" + slug);
  }
  // The overlay of `slug`, opened from its workspace window.
  std::shared_ptr<host::fake::FakeWindow> overlay(const std::string& slug = "alpha") {
    // A failed opening is reported here with its message, and the lookup then yields null, which
    // is why callers assert the overlay before using it.
    auto opened = open_game_overlay_window(*app, *workspace(slug));
    EXPECT_TRUE(opened) << opened.error();
    return app->window("game-overlay-" + slug);
  }
  // Goes through the command table as the page of window `from` would, so the check of the calling
  // window runs too. By default the caller is the overlay of "alpha".
  Result<lib::Reply> call(std::string_view command, nlohmann::json args, const std::string& from = "game-overlay-alpha") {
    return lib::run_named_command(*app, command, {"", std::move(args), from, ""});
  }
  std::string settings_file() {
    return read_file_limited(root / "local" / "markspire.json", 10000).bytes.value_or("<none>");
  }
};

TEST(OverlayOpening, FillsTheChosenDisplayRegistersTheShortcutAndComesBackUnlocked) {
  OverlayApp f;
  auto overlay = f.overlay();
  ASSERT_TRUE(overlay);
  EXPECT_EQ(overlay->spec().url, WindowsFixture::service("/org/alpha/game-overlay"));
  EXPECT_EQ(overlay->position, (host::PhysicalPosition{0, 0}));  // the primary display
  EXPECT_EQ(overlay->size, (host::PhysicalSize{2560, 1440}));
  EXPECT_TRUE(overlay->always_on_top());
  EXPECT_TRUE(overlay->skips_taskbar());
  EXPECT_EQ(f.app->shortcuts_.registered, (std::vector<host::Shortcut>{{host::Control | host::Alt, "KeyI"}}));
  // The grab succeeded and the same keys are polled all the same, so one press can be heard twice.
  // The polling tests below cover how that stays one toggle.
  EXPECT_EQ(*read_field(f.state().poll_keys), (PollKeys{true, true, false, 'I'}));
  EXPECT_TRUE(f.state().poll_running);
  EXPECT_TRUE(overlay->evaluated_scripts().empty()) << "the page asks with \"status\"";

  ASSERT_TRUE(run_overlay_action(*f.app, *overlay, "lock"));
  const auto builds = f.app->built_specs.size();
  // Cleared so that the last operation checked below comes from opening again and not from the
  // first opening or the lock.
  overlay->operations.clear();
  // Opening an overlay that is already there builds no window. It unlocks the existing one, lets
  // it take the cursor and the focus again and brings it forward.
  ASSERT_TRUE(open_game_overlay_window(*f.app, *f.app->window("workspace-alpha")));
  EXPECT_EQ(f.app->built_specs.size(), builds);
  EXPECT_FALSE(*read_field(f.state().locked));
  EXPECT_FALSE(overlay->ignores_cursor());
  EXPECT_TRUE(overlay->focusable());
  EXPECT_EQ(overlay->operations.back(), "set_focus");
  EXPECT_EQ(f.app->shortcuts_.attempts, 1) << "the registered shortcut is not grabbed again";
}

TEST(OverlayOpening, AnotherOrganizationsOverlayIsClosedFirstAndNothingChanges) {
  OverlayApp f;
  f.overlay("alpha");
  // Saves another shortcut behind the open overlay. An opening that read the settings before
  // refusing would show it through a second grab or through new polled keys.
  ASSERT_TRUE(save_overlay_settings(*f.app, {"Ctrl+Alt+K", {}, {}}));
  EXPECT_EQ(error_of(open_game_overlay_window(*f.app, *f.workspace("beta"))),
            "Close MARKSPIRE in the other organization first.");
  EXPECT_FALSE(f.app->window("game-overlay-beta"));
  EXPECT_EQ(f.app->shortcuts_.attempts, 1);
  EXPECT_EQ(*read_field(f.state().poll_keys), (PollKeys{true, true, false, 'I'}));
}

TEST(OverlayOpening, WithoutACompositorNothingOpensAndTheOpenOverlayClosesWhenCompositingStops) {
  OverlayApp f;
  f.app->composited = false;
  EXPECT_EQ(error_of(open_game_overlay_window(*f.app, *f.workspace("alpha"))), kNeedsCompositor);
  EXPECT_FALSE(f.app->window("game-overlay-alpha"));
  // The window list alone would miss a window that was built and closed again, so the list of
  // everything built is searched as well.
  for (const auto& spec : f.app->built_specs) EXPECT_NE(spec.label, "game-overlay-alpha") << "not even hidden";
  EXPECT_EQ(f.app->shortcuts_.attempts, 0);
  EXPECT_FALSE(*read_field(f.state().poll_keys));

  f.app->set_composited(true);
  auto overlay = f.overlay();
  ASSERT_TRUE(overlay);
  f.app->set_composited(true);
  EXPECT_FALSE(overlay->destroyed()) << "a compositor that comes (again) changes nothing";
  // Leaves just the operations caused by the loss of the compositor, so the list below can be
  // compared whole.
  overlay->operations.clear();
  f.app->set_composited(false);
  // Closed as the close action closes it; the shortcut goes with the window.
  EXPECT_EQ(overlay->operations, (std::vector<std::string>{"close", "destroy"}));
  EXPECT_FALSE(f.app->window("game-overlay-alpha"));
  EXPECT_TRUE(f.app->shortcuts_.registered.empty());
  EXPECT_FALSE(*read_field(f.state().poll_keys));
  EXPECT_TRUE(f.app->window("workspace-alpha")) << "other windows stay";
}

TEST(OverlayOpening, ANewOverlayIsBuiltUnshownCoveringItsDisplayAndShownOncePlaced) {
  OverlayApp f;
  f.app->monitor_list = {monitor(-1920, 0, 1920, 1080), monitor(0, 0, 3840, 2160, 2.0, true)};
  auto overlay = f.overlay();
  ASSERT_TRUE(overlay);
  const host::WindowSpec& built = overlay->spec();
  EXPECT_EQ(built.position, (host::LogicalPosition{0, 0}));
  // The display has 3840 by 2160 physical pixels at scale 2, and the window is described in
  // logical ones, half of that.
  EXPECT_EQ(built.inner_size, (host::LogicalSize{1920, 1080})) << "the display's size in logical pixels";
  // The window has to stay hidden until it is placed, which is why "show" must be the last
  // operation on it.
  EXPECT_FALSE(built.visible);
  EXPECT_EQ(overlay->operations.back(), "show");
  ASSERT_TRUE(built.error_page_note);
  // The note is a function and not a fixed text, since the shortcut can change after the window
  // was built.
  EXPECT_EQ(built.error_page_note(), "If MARKSPIRE is locked, press Ctrl+Alt+I first to unlock it.");
  ASSERT_TRUE(save_overlay_settings(*f.app, {"Alt+Shift+F9", {}, {}}));
  EXPECT_EQ(built.error_page_note(), "If MARKSPIRE is locked, press Alt+Shift+F9 first to unlock it.")
      << "the shortcut of the moment the page is shown";
}

// A compositor that stops between the opening's first check and the shown
// overlay: whether the window heard it or it stopped before the window
// listened, the opening answers as without a compositor and nothing is shown.
TEST(OverlayOpening, ACompositorThatStopsWhileTheOverlayIsBuiltLeavesNothingShown) {
  for (const bool heard : {true, false}) {
    OverlayApp f;
    std::shared_ptr<host::fake::FakeWindow> overlay;
    // Wraps the normal builder and stops the compositor straight after it, the moment between the
    // opening's first check and the shown window. The shared pointer kept outside lets the test
    // inspect the window after the app has let go of it.
    f.app->state<lib::HostState>().open_window = [&](host::App& app, const std::string& slug, const std::string& label,
                                                     const std::string& path, const lib::NewWindowOptions& options) {
      auto built = lib::build_workspace_window(app, slug, label, path, options);
      overlay = f.app->window(label);
      // set_composited tells the windows about the change, while setting the field changes only
      // what a later question is answered. The second way forces the opening to ask again before
      // it shows the window.
      if (heard)
        f.app->set_composited(false);
      else
        f.app->composited = false;
      return built;
    };
    EXPECT_EQ(error_of(open_game_overlay_window(*f.app, *f.workspace("alpha"))), kNeedsCompositor) << heard;
    ASSERT_TRUE(overlay);
    EXPECT_TRUE(overlay->destroyed()) << heard;
    EXPECT_EQ(std::ranges::count(overlay->operations, "show"), 0) << heard;
    EXPECT_TRUE(f.app->shortcuts_.registered.empty()) << heard;
    EXPECT_FALSE(*read_field(f.state().poll_keys)) << heard;
  }
}

TEST(OverlayOpening, AnUnusableShortcutStateIsReportedAsTheShortcutInUse) {
  OverlayApp f;
  // The saved text isn't in canonical form, yet the message below spells it "Ctrl + Shift + K", so
  // it is parsed before it is shown.
  ASSERT_TRUE(save_overlay_settings(*f.app, {"shift+ctrl+k", {}, {}}));
  try {
    // An exception thrown inside with() leaves the field unusable from then on, which is how the
    // tests bring about a broken state. The lambda names its return type because it has no return
    // statement to take one from.
    f.state().registered_shortcut.with([](auto&) -> int { throw std::runtime_error("holder failed"); });
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(error_of(open_game_overlay_window(*f.app, *f.workspace("alpha"))),
            "Ctrl + Shift + K is in use. Release it in the other app, or change MARKSPIRE\u2019s shortcut, then "
            "reopen MARKSPIRE.");
  EXPECT_FALSE(f.app->window("game-overlay-alpha"));
}

TEST(OverlayCommands, OnlyTheOverlayWindowMayDriveTheOverlay) {
  OverlayApp f;
  f.overlay("alpha");
  const std::pair<std::string_view, nlohmann::json> commands[] = {
      {"game_overlay_action", {{"action", "status"}}},
      {"game_overlay_displays", nlohmann::json::object()},
      {"game_overlay_display", {{"id", "0,0,2560x1440"}}},
      {"game_overlay_shortcut", {{"accelerator", "Ctrl+Alt+J"}}},
      {"game_overlay_screen_watch", {{"enabled", true}}},
  };
  // All commands are refused for both callers, with different messages: a workspace is told to
  // open the overlay, a window without a workspace that it needs one. The checks after the loop
  // show that no refused call wrote settings or tried a shortcut.
  for (const auto& [body, args] : commands) {
    EXPECT_EQ(error_of(f.call(body, args, "workspace-alpha")), lib::kOpenOverlayFirst) << args;
    EXPECT_EQ(error_of(f.call(body, args, "controls")), "Workspace required") << args;
  }
  EXPECT_EQ(f.settings_file(), "<none>");
  EXPECT_EQ(f.app->shortcuts_.attempts, 1);
}

TEST(OverlayCommands, LockAndUnlockChangeTheWindowThenTellThePage) {
  OverlayApp f;
  auto overlay = f.overlay();
  auto action = [&](std::string name) { return f.call("game_overlay_action", {{"action", name}}); };

  // A locked overlay lets the mouse through and takes no focus, so input reaches the game. The
  // script goes out after the change, with the new state in it.
  ASSERT_TRUE(action("lock"));
  EXPECT_TRUE(overlay->ignores_cursor());
  EXPECT_FALSE(overlay->focusable());
  EXPECT_TRUE(*read_field(f.state().locked));
  EXPECT_EQ(overlay->evaluated_scripts().back(), state_script(true, "Ctrl+Alt+I", false, false));
  ASSERT_TRUE(action("toggle"));
  EXPECT_FALSE(overlay->ignores_cursor());
  EXPECT_TRUE(overlay->focusable());
  EXPECT_EQ(overlay->operations.back(), "set_focus");
  EXPECT_EQ(overlay->evaluated_scripts().back(), state_script(false, "Ctrl+Alt+I", false, false));

  const auto scripts = overlay->evaluated_scripts().size();
  // Action names are matched with their letter case, and "fit" needs both sizes. Neither failed
  // call may tell the page anything.
  EXPECT_EQ(error_of(action("Lock")), "MARKSPIRE action unavailable.");
  EXPECT_EQ(error_of(f.call("game_overlay_action", {{"action", "fit"}, {"width", 300}})),
            "Overlay height missing.");
  EXPECT_EQ(overlay->evaluated_scripts().size(), scripts);

  // Failures only the fake can bring about (GTK's setters report nothing).
  overlay->fail_operation("set_ignore_cursor_events");
  EXPECT_EQ(error_of(action("lock")), "Click-through could not be changed.");
  // The lock state is recorded after the window accepted the change, so a failed step leaves it at
  // its old value.
  EXPECT_FALSE(*read_field(f.state().locked));
  overlay->fail_operation("set_always_on_top(true)");
  // The click-through step is still set to fail here, yet the answer is about staying on top, so
  // that step is tried first. Both failures are switched off afterwards, or they would hide the
  // next one.
  EXPECT_EQ(error_of(action("lock")), "MARKSPIRE could not stay on top.");
  overlay->fail_operation("set_always_on_top(true)", false);
  overlay->fail_operation("set_ignore_cursor_events", false);
  try {
    f.state().locked.with([](auto&) -> int { throw std::runtime_error("holder failed"); });
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(error_of(action("lock")), "MARKSPIRE controls are unavailable.");
  overlay->fail_operation("start_dragging");
  EXPECT_EQ(error_of(action("drag")), "Overlay could not move.");
  // Dragging and closing don't need the lock state, so they still get through to the window after
  // the field has become unusable.
  ASSERT_TRUE(action("close"));
  EXPECT_TRUE(overlay->destroyed());
}

TEST(OverlayCommands, FitsAScaledDisplayAndStaysInsideItsWorkArea) {
  OverlayApp f;
  auto overlay = f.overlay();
  overlay->monitor = monitor(0, 0, 1920, 1080, 1.5);
  // At scale 1.5 the work area of 1920 by 1020 is 1280 by 680 logical pixels, the same as the
  // largest overlay, so the second fit below fills it exactly.
  overlay->monitor->work_size.height = 1020;
  overlay->position = {1800, 1000};
  auto fit = [&](double w, double h) {
    return f.call("game_overlay_action", {{"action", "fit"}, {"width", w}, {"height", h}});
  };
  ASSERT_TRUE(fit(100, 20));
  // The smallest size, 280 by 90, is 420 by 135 physical pixels. Starting at 1800, 1000 it would
  // leave the screen, so it moves to 1920 - 420 = 1500 and 1020 - 135 = 885.
  EXPECT_EQ(overlay->size, (host::PhysicalSize{420, 135}));
  EXPECT_EQ(overlay->position, (host::PhysicalPosition{1500, 885}));
  ASSERT_TRUE(fit(5000, 5000));
  EXPECT_EQ(overlay->size, (host::PhysicalSize{1920, 1020}));
  EXPECT_EQ(overlay->position, (host::PhysicalPosition{0, 0}));

  // Rounding gives 751 by 449 physical pixels, less than one logical pixel away from 500 by 300.
  // The size isn't set again, but the window at 1800 reaches past the right edge and still has to
  // move.
  overlay->size = {static_cast<int>(std::lround(500.8 * 1.5)), static_cast<int>(std::lround(299.2 * 1.5))};
  overlay->position = {1800, 0};
  overlay->operations.clear();
  ASSERT_TRUE(fit(500, 300));
  EXPECT_EQ(std::count(overlay->operations.begin(), overlay->operations.end(), "set_size"), 0) << "size left alone";
  EXPECT_EQ(overlay->operations.back(), "set_position");
  EXPECT_EQ(error_of(fit(std::numeric_limits<double>::quiet_NaN(), 300)), "Overlay size is invalid.");

  ASSERT_TRUE(f.call("game_overlay_action", {{"action", "layout-wide"}}));
  // 1020 by 540 physical pixels are 680 by 360 logical ones, the size of this layout.
  EXPECT_EQ(overlay->size, (host::PhysicalSize{1020, 540}));
  EXPECT_EQ(overlay->evaluated_scripts().size(), 1u) << "a fit by action tells the page; \"fit\" does not";
  // Without a monitor there is no scale or work area to reckon with, so a fit is refused before
  // anything changes.
  overlay->monitor.reset();
  EXPECT_EQ(error_of(fit(300, 300)), "Display unavailable.");
}

TEST(OverlayCommands, DisplaysAreListedAndAChosenDisplayIsSavedAndFilled) {
  OverlayApp f;
  auto overlay = f.overlay();
  // Ids are built from position and size, and a page sends one back unchanged to choose that
  // display. "current" marks the display that holds the overlay, here the primary one it opened
  // on.
  auto listed = f.call("game_overlay_displays", nlohmann::json::object());
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(listed->dump(),
            R"([{"id":"-1920,0,1920x1080","name":"","width":1920.0,"height":1080.0,"scale":1.0,"primary":false,)"
            R"("current":false},{"id":"0,0,2560x1440","name":"","width":2560.0,"height":1440.0,"scale":1.0,)"
            R"("primary":true,"current":true}])");

  ASSERT_TRUE(f.call("game_overlay_display", {{"id", "-1920,0,1920x1080"}}));
  EXPECT_EQ(overlay->position, (host::PhysicalPosition{-1920, 0}));
  EXPECT_EQ(overlay->size, (host::PhysicalSize{1920, 1080}));
  // Choosing a display saves its id and leaves the shortcut null, so the standard shortcut isn't
  // written as if it had been chosen.
  EXPECT_EQ(f.settings_file(), "{\n  \"shortcut\": null,\n  \"display\": \"-1920,0,1920x1080\"\n}");
  EXPECT_EQ((*f.call("game_overlay_displays", nlohmann::json::object()))[0]["current"], true);

  f.app->monitor_list.erase(f.app->monitor_list.begin());  // unplugged
  // The refused id is the one already saved. It stays in the file, so the choice can apply again
  // when the display comes back.
  EXPECT_EQ(error_of(f.call("game_overlay_display", {{"id", "-1920,0,1920x1080"}})),
            "That display is no longer connected.");
  EXPECT_EQ(f.settings_file(), "{\n  \"shortcut\": null,\n  \"display\": \"-1920,0,1920x1080\"\n}");
}

TEST(OverlayCommands, AShortcutHeldElsewhereIsKeptAndPolledAndAFailedSaveUngrabs) {
  OverlayApp f;
  auto overlay = f.overlay();
  auto set = [&](std::string text) { return f.call("game_overlay_shortcut", {{"accelerator", text}}); };

  // Plays another program holding the keys. The command still succeeds: the shortcut is saved and
  // polled, and the page learns of it through the conflict flag, the second true or false in the
  // script.
  f.app->shortcuts_.fail_register = true;
  auto answer = set("shift+ctrl+k");
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, "Ctrl+Shift+K");
  EXPECT_EQ(overlay->evaluated_scripts().back(), state_script(false, "Ctrl+Shift+K", true, false));
  EXPECT_EQ(f.settings_file(), "{\n  \"shortcut\": \"Ctrl+Shift+K\",\n  \"display\": null\n}");
  EXPECT_EQ(*read_field(f.state().poll_keys), (PollKeys{true, false, true, 'K'}));
  EXPECT_TRUE(f.app->shortcuts_.registered.empty()) << "the old grab is let go";

  f.app->shortcuts_.fail_register = false;
  // Once registering works again, a new shortcut clears the conflict. The same keys in another
  // order and spacing then give the same canonical text, so no further attempt is made.
  ASSERT_TRUE(set("Ctrl+Alt+J"));
  const int attempts = f.app->shortcuts_.attempts;
  ASSERT_TRUE(set("alt + ctrl + j"));
  EXPECT_EQ(f.app->shortcuts_.attempts, attempts) << "the registered shortcut is not tried again";
  EXPECT_FALSE(*read_field(f.state().conflict));

  // The text has no plus sign and 41 characters, and gets the message about the parts.
  EXPECT_EQ(error_of(set(std::string(41, 'K'))), kShortcutPartsMessage);
  EXPECT_EQ(error_of(set("alt+f4")), "Alt + F4" + kDesktopRefusal);

  f.app->paths_.local_data = f.root / "local" / "markspire.json" / "inside-a-file";
  // After the failed save both the grab and the polled keys belong to J, not L, so the running
  // shortcut agrees with the one in the file.
  EXPECT_EQ(error_of(set("Ctrl+Alt+L")), kSettingsNotSaved);
  EXPECT_EQ(f.app->shortcuts_.registered, (std::vector<host::Shortcut>{{host::Control | host::Alt, "KeyJ"}}));
  EXPECT_EQ(*read_field(f.state().poll_keys), (PollKeys{true, true, false, 'J'}));
}

TEST(OverlayCommands, ScreenWatchIsStoredOnlyWhenOn) {
  OverlayApp f;
  auto overlay = f.overlay();
  // Written past the running overlay, which still has its first shortcut grabbed. The script below
  // names K, so the page is told the saved shortcut.
  ASSERT_TRUE(save_overlay_settings(*f.app, {"Ctrl+Alt+K", "0,0,2560x1440", false}));
  EXPECT_EQ(*f.call("game_overlay_screen_watch", {{"enabled", true}}), true);
  EXPECT_EQ(overlay->evaluated_scripts().back(), state_script(false, "Ctrl+Alt+K", false, true));
  EXPECT_EQ(*f.call("game_overlay_screen_watch", {{"enabled", false}}), false);
  // Switching off removes the entry where the first save gave it as false, and both other settings
  // come through the two changes unharmed.
  EXPECT_EQ(f.settings_file(), "{\n  \"shortcut\": \"Ctrl+Alt+K\",\n  \"display\": \"0,0,2560x1440\"\n}");
}

// ---------------- shortcut detection ----------------

// Drives the polling thread one 20 ms round at a time on the manual clock.
struct PollingApp : OverlayApp {
  FakeKeyboard keyboard;
  std::shared_ptr<host::fake::FakeWindow> window;
  PollingApp() : OverlayApp(keyboard.factory()) { window = overlay(); }

  // Runs n polling rounds in step with the thread. The assertions inside leave just this helper
  // when they fail, and the calling test goes on with its next line.
  void rounds(int n) {
    for (int i = 0; i < n; ++i) {
      // The thread must be waiting on the clock before time moves, or it would start its wait
      // afterwards and miss these 20 ms.
      ASSERT_TRUE(clock->wait_for_waiters(1));
      const int asked = keyboard.queries();
      clock->advance(std::chrono::milliseconds(20));
      // The new keyboard query shows that the round began, and the renewed wait that it is
      // finished. pump() then runs what the round handed to the app, so callers see its effect.
      ASSERT_TRUE(app->run_until([&] { return keyboard.queries() > asked && clock->waiters() == 1; }));
      app->pump();
    }
  }
  // Counts every script sent to the page, so a test that also changes the shortcut has to compare
  // with the count it took after that change.
  int toggles() {  // every toggle tells the page
    return static_cast<int>(window->evaluated_scripts().size());
  }
};

TEST(ShortcutPolling, OnePressTogglesOnceWhateverWayItArrives) {
  const std::set<uint8_t> press{vk::Control, vk::Alt, 'I'};
  struct Segment {
    std::set<uint8_t> held;
    int ms;
  };
  struct Case {
    std::string name;
    std::vector<Segment> segments;
    int toggles;
  };
  // Extra modifiers spoil a match, among them Windows keys, which no shortcut can contain. The
  // last two cases place the toggle spacing: a press 200 ms after the first is swallowed, one
  // after 400 ms counts.
  const Case cases[] = {
      {"a press", {{press, 60}, {{}, 40}}, 1},
      {"held for two seconds", {{press, 2000}, {{}, 40}}, 1},
      {"with Shift", {{{vk::Control, vk::Alt, vk::Shift, 'I'}, 100}}, 0},
      {"with the left Windows key", {{{vk::Control, vk::Alt, vk::LeftSuper, 'I'}, 100}}, 0},
      {"with the right Windows key", {{{vk::Control, vk::Alt, vk::RightSuper, 'I'}, 100}}, 0},
      {"without Alt", {{{vk::Control, 'I'}, 100}}, 0},
      {"two presses 200 ms apart", {{press, 20}, {{}, 180}, {press, 20}, {{}, 20}}, 1},
      {"two presses 400 ms apart", {{press, 20}, {{}, 380}, {press, 20}, {{}, 20}}, 2},
  };
  for (const auto& c : cases) {
    PollingApp f;
    for (const auto& s : c.segments) {
      f.keyboard.hold(s.held);
      // Times are given in multiples of 20 ms, one round each, so a press of 60 ms is seen in
      // three rounds. Other values would be rounded down.
      f.rounds(s.ms / 20);
    }
    EXPECT_EQ(f.toggles(), c.toggles) << c.name;
  }
}

// The X server answers one question per reading: a round reads the whole
// keyboard once, whatever it holds and however many keys the shortcut has.
TEST(ShortcutPolling, EachRoundReadsTheKeyboardOnce) {
  const std::set<uint8_t> helds[] = {{}, {vk::Control}, {vk::Control, vk::Alt, 'I'},
                                     {vk::Control, vk::Alt, vk::Shift, 'I'}};
  PollingApp f;
  for (const auto& held : helds) {
    SCOPED_TRACE(testing::PrintToString(held));
    f.keyboard.hold(held);
    // Opening the overlay may already have caused queries, so the difference is compared: ten
    // rounds, ten readings, also while the held keys cause a toggle.
    const int before = f.keyboard.queries();
    f.rounds(10);
    EXPECT_EQ(f.keyboard.queries() - before, 10);
  }
}

TEST(ShortcutPolling, AGrabbedPressAndThePollSeeingItToggleOnce) {
  PollingApp f;
  ASSERT_EQ(f.app->shortcuts_.registered.size(), 1u);
  // Connects the fake grab to the overlay's own handler. Without this the fake's press() wouldn't
  // reach the code under test.
  f.app->shortcuts_.handler = [&](const host::Shortcut& s, host::ShortcutState e) {
    on_overlay_shortcut_event(*f.app, s, e);
  };
  f.app->shortcuts_.press({host::Control | host::Alt, "KeyJ"});
  f.app->shortcuts_.press(f.app->shortcuts_.registered[0], host::ShortcutState::Released);
  EXPECT_EQ(f.toggles(), 0) << "another shortcut and a release change nothing";
  f.app->shortcuts_.press(f.app->shortcuts_.registered[0]);
  // The keys go down for the poll right after the grab toggled. A second toggle would also have
  // unlocked the overlay again, which the lock check below would show.
  f.keyboard.hold({vk::Control, vk::Alt, 'I'});
  f.rounds(3);
  EXPECT_EQ(f.toggles(), 1);
  EXPECT_TRUE(*read_field(f.state().locked));
}

// On a busy machine the polling thread may first see a held press long after
// the grab toggled for it, or see it again after it was let go: still one
// toggle per press.
TEST(ShortcutPolling, APressHeardLateByThePollTogglesOnce) {
  PollingApp f;
  f.app->shortcuts_.handler = [&](const host::Shortcut& s, host::ShortcutState e) {
    on_overlay_shortcut_event(*f.app, s, e);
  };
  const host::Shortcut shortcut = f.app->shortcuts_.registered[0];
  const std::set<uint8_t> press{vk::Control, vk::Alt, 'I'};
  // The grab hears the press; the poll only after the spacing has passed.
  f.app->shortcuts_.press(shortcut);
  // 25 rounds are 500 ms, longer than the toggle spacing. From here the time since the last toggle
  // no longer protects against a second one, so the press itself has to be remembered as handled.
  f.rounds(25);
  f.keyboard.hold(press);
  f.rounds(5);
  EXPECT_EQ(f.toggles(), 1) << "held";
  // Let go, as the grab hears it before the poll does.
  f.app->shortcuts_.press(shortcut, host::ShortcutState::Released);
  f.keyboard.hold({});
  f.rounds(25);
  EXPECT_EQ(f.toggles(), 1) << "let go";
  // The next press toggles again, heard by both.
  f.app->shortcuts_.press(shortcut);
  // Both roads hear this press, the grab first. Since the let-go before it was heard too, it
  // counts as new and brings the second toggle.
  f.keyboard.hold(press);
  f.rounds(5);
  f.app->shortcuts_.press(shortcut, host::ShortcutState::Released);
  f.keyboard.hold({});
  f.rounds(2);
  EXPECT_EQ(f.toggles(), 2) << "the next press";
}

// The poll reads the keyboard down, the grab then hears the let-go, and only
// then would the poll note the press: it names no new press, so a press
// first seen by a poll stalled past the spacing still toggles once.
TEST(ShortcutPolling, ALetGoHeardWhileThePollReadsTheKeyboardStartsNoNewPress) {
  PollingApp f;
  f.app->shortcuts_.handler = [&](const host::Shortcut& s, host::ShortcutState e) {
    on_overlay_shortcut_event(*f.app, s, e);
  };
  f.app->shortcuts_.press(f.app->shortcuts_.registered[0]);
  ASSERT_EQ(f.toggles(), 1);
  f.rounds(20);  // the poll saw nothing of it for 400 ms
  f.keyboard.hold({vk::Control, vk::Alt, 'I'});
  // Runs after the poll has read the keys as held and before it acts on them, so the let-go falls
  // exactly between the two steps.
  f.keyboard.after_next_query([&] { note_shortcut_up(f.state()); });  // the grab's let-go
  // This round works on a reading that is out of date by the time it is used, and it must not
  // count as a press.
  f.rounds(1);
  f.keyboard.hold({});
  f.rounds(2);
  EXPECT_EQ(f.toggles(), 1);
  f.keyboard.hold({vk::Control, vk::Alt, 'I'});
  f.rounds(2);
  EXPECT_EQ(f.toggles(), 2) << "the next press toggles";
}

// A combination saved as the shortcut from its own keydown is no press until
// let go, whoever hears it; a shortcut changed while the old one is held
// leaves the next press of the new one toggling.
TEST(ShortcutPolling, AShortcutRegisteredOrChangedWhileHeldTogglesOnlyOnItsNextPress) {
  const std::set<uint8_t> old_keys{vk::Control, vk::Alt, 'I'}, new_keys{vk::Control, vk::Alt, 'K'};
  // The two cases differ in which keys are down during the save: those of the new shortcut, as
  // when it is typed into the page, or those of the old one.
  const struct {
    const char* road;
    std::set<uint8_t> held;  // while the new shortcut is saved
  } roads[] = {{"saved while its own keys are held", new_keys}, {"saved while the old shortcut is held", old_keys}};
  for (const auto& [road, held] : roads) {
    SCOPED_TRACE(road);
    PollingApp f;
    f.app->shortcuts_.handler = [&](const host::Shortcut& s, host::ShortcutState e) {
      on_overlay_shortcut_event(*f.app, s, e);
    };
    f.keyboard.hold(held);
    // The old shortcut was pressed for real and toggles before the save, so `saved` below already
    // includes that script.
    if (held == old_keys) f.app->shortcuts_.press(f.app->shortcuts_.registered[0]);
    f.rounds(20);
    ASSERT_TRUE(f.call("game_overlay_shortcut", {{"accelerator", "Ctrl+Alt+K"}}));
    const int saved = f.toggles();  // the page is told the new shortcut
    ASSERT_EQ(f.app->shortcuts_.registered.size(), 1u);
    const host::Shortcut shortcut = f.app->shortcuts_.registered[0];
    if (held == new_keys) f.app->shortcuts_.press(shortcut);  // the grab hears the key repeat
    // 500 ms with the keys still down, so a toggle held back by the spacing alone would have shown
    // itself by now.
    f.rounds(25);
    EXPECT_EQ(f.toggles(), saved) << "held since before";
    // Two rounds with nothing held let the poll see the keys up. Without them the next press would
    // be taken for the one held since before.
    f.keyboard.hold({});
    f.rounds(2);
    f.keyboard.hold(new_keys);
    f.app->shortcuts_.press(shortcut);
    f.rounds(2);
    EXPECT_EQ(f.toggles(), saved + 1) << "the next press toggles";
  }
}

// The overlay closes while its shortcut is held, so neither the grab nor the
// poll hears it let go: the next overlay's first press still toggles.
TEST(ShortcutPolling, APressNeverHeardLetGoLeavesTheNextOverlaysShortcutWorking) {
  PollingApp f;
  f.app->shortcuts_.handler = [&](const host::Shortcut& s, host::ShortcutState e) {
    on_overlay_shortcut_event(*f.app, s, e);
  };
  f.app->shortcuts_.press(f.app->shortcuts_.registered[0]);
  EXPECT_EQ(f.toggles(), 1);
  // Closing is played step by step: destroy the window, remove it from the app, release the
  // shortcut. The fake sends no Released event in between, so the handled press stays unanswered.
  ASSERT_TRUE(f.window->destroy());
  f.app->remove_window(f.window->label());
  release_overlay_shortcut(*f.app);

  auto again = f.overlay();
  ASSERT_EQ(f.app->shortcuts_.registered.size(), 1u);
  const size_t told = again->evaluated_scripts().size();
  // Moves the clock past the spacing, so the old toggle's time can't hold back this press. What is
  // tested is that the press left over from the first overlay doesn't either.
  f.clock->advance(kToggleSpacing);
  f.app->shortcuts_.press(f.app->shortcuts_.registered[0]);
  EXPECT_GT(again->evaluated_scripts().size(), told) << "the new overlay's first press toggles";
}

TEST(ShortcutPolling, TheThreadEndsWithinOneRoundOfTheOverlayClosing) {
  PollingApp f;
  ASSERT_TRUE(f.window->destroy());
  f.app->remove_window(f.window->label());
  release_overlay_shortcut(*f.app);
  EXPECT_TRUE(f.app->shortcuts_.registered.empty());
  // The cleared keys are the sign for the thread to stop. It is still asleep at this point and
  // notices them when it wakes for its next round.
  EXPECT_FALSE(*read_field(f.state().poll_keys));
  ASSERT_TRUE(f.clock->wait_for_waiters(1));
  f.clock->advance(std::chrono::milliseconds(20));
  // Both conditions matter: the flag shows that the thread gave up its work, and the empty wait
  // list that it didn't go back to sleep.
  EXPECT_TRUE(f.app->run_until([&] { return !f.state().poll_running && f.clock->waiters() == 0; }));

  auto again = f.overlay();  // a new overlay starts a new thread
  EXPECT_TRUE(f.state().poll_running);
}

}  // namespace
}  // namespace kv3::game_view
