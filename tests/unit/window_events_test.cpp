/*
 * Drives fake windows through close, destroy, focus, move and resize events, then reads back the
 * shared app state and the windows still listed. A test seeds state by hand (the radio's
 * workspace, a pairing, failure marks, an open request), sends one window an event, and checks
 * that what belonged to that window is gone while its neighbours' entries stay. Generation
 * counters tell an untouched value from one that was ended, so they are checked next to the value
 * itself. Several tests go on from the state left by the previous step, so the order of the closes
 * in them matters.
 */
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "lib/round_trip.hpp"
#include "lib/window_kinds.hpp"
#include "shell/window_events.hpp"
#include "lifecycle_fixture.hpp"
#include "screens_fixture.hpp"

namespace kv3::lib {
namespace {

using host::WindowEvent;
using Kind = host::WindowEvent::Kind;
using test::LifecycleApp;

// Matches whole entries of a recorded operation list, not prefixes: "set_position" is found only
// where it was logged without arguments.
int count(const std::vector<std::string>& calls, const std::string& call) {
  return static_cast<int>(std::count(calls.begin(), calls.end(), call));
}
// One event kind covers both directions of a focus change; the flag tells gained from lost.
WindowEvent focus(bool gained) {
  WindowEvent e{Kind::Focused};
  e.focused = gained;
  return e;
}

// The overlay closes first, while a workspace window of the same slug is still open, so the radio
// must stay. Closing that workspace window then leaves no window naming qdr-corp, and the radio
// ends. The alpha window stays open throughout and must not keep qdr-corp's radio alive.
TEST(WindowEvents, TheRadioEndsOnlyWithTheLastWindowOfItsWorkspace) {
  LifecycleApp f;
  // At a page that is not asked, so each close goes through at once.
  auto workspace = f.open("workspace-qdr-corp", "/org/qdr-corp/settings");
  auto overlay = f.open("game-overlay-qdr-corp", "/org/qdr-corp/game-overlay");
  auto other = f.open("workspace-alpha", "/org/alpha/settings");
  // qdr-corp holds the radio: ending any other workspace's radio leaves it be.
  auto& radio = f.app.state<voice::State>();
  radio.workspace.with([](auto& w) { w = "qdr-corp"; });

  // The overlay's shortcut is let go with its window.
  const host::Shortcut shortcut{host::Control | host::Alt, "KeyI"};
  auto& overlay_state = f.app.state<game_view::State>();
  // The shortcut has to be registered with the host as well as stored in the state, because the
  // close is expected to undo both.
  ASSERT_TRUE(f.app.shortcuts_.register_shortcut(shortcut));
  overlay_state.registered_shortcut.with([&](auto& s) { s = shortcut; });
  // Keys and lock start out set, so finding them empty after the close proves a reset and not just
  // a default.
  overlay_state.poll_keys.with([](auto& k) { k = game_view::PollKeys{true, true, false, 'I'}; });
  overlay_state.locked.with([](bool& l) { l = true; });

  ASSERT_TRUE(overlay->close());
  EXPECT_EQ(voice::current_radio_workspace(radio), "qdr-corp");
  // An unchanged generation shows that the radio was not ended, which the workspace name alone
  // would not prove.
  EXPECT_EQ(radio.generation.load(), 0u);
  EXPECT_TRUE(f.app.shortcuts_.registered.empty());
  EXPECT_FALSE(overlay_state.registered_shortcut.snapshot());
  EXPECT_FALSE(overlay_state.poll_keys.snapshot());
  EXPECT_FALSE(overlay_state.locked.snapshot());

  ASSERT_TRUE(workspace->close());
  EXPECT_FALSE(voice::current_radio_workspace(radio));
  EXPECT_EQ(radio.generation.load(), 1u);
  // The count matches the two closes so far, the overlay's and the workspace's.
  EXPECT_EQ(f.events_to_controls("ulmix:workspaces-changed").size(), 2u);
  EXPECT_TRUE(f.app.window("workspace-alpha"));
}

// An empty `evaluated` list means that no script ran in the page, so it was not asked. No request
// is open afterwards either, which would be the trace of a close left waiting for an answer.
TEST(WindowEvents, OverlayAndRadioClosesAreNeverPutToThePages) {
  LifecycleApp f;
  for (std::string label : {"game-overlay-qdr-corp", "radio-display-qdr-corp", "radio-overlay-qdr-corp"}) {
    auto w = f.open(label, "/org/qdr-corp/kv-3");
    ASSERT_TRUE(w->close());
    EXPECT_FALSE(w->prevented_last_close()) << label;
    EXPECT_TRUE(w->evaluated.empty()) << label;
    EXPECT_FALSE(f.app.window(label)) << label;
  }
  EXPECT_FALSE(f.open_request_id());
}

// Two windows have marks in both collections, so the test can tell the removal of one entry from a
// clearing of the whole. The broadcast claim holds a single label and is dropped when that label's
// window is destroyed.
TEST(WindowEvents, ADestroyedWindowTakesItsMarksAndItsBroadcastClaimWithIt) {
  LifecycleApp f;
  auto display = f.open("radio-display-qdr-corp", "/org/qdr-corp/radio/display");
  f.open("radio-display-alpha", "/org/alpha/radio/display");
  auto& hs = f.host_state();
  hs.failed_labels.with([](auto& s) { s = {"radio-display-qdr-corp", "radio-display-alpha"}; });
  hs.fullscreen_restore.with([](auto& m) { m = {{"radio-display-qdr-corp", true}, {"radio-display-alpha", false}}; });
  auto& claim = f.app.state<second_screen::State>().audio_owner;
  claim.with([](auto& c) { c = "radio-display-qdr-corp"; });

  ASSERT_TRUE(display->destroy());
  EXPECT_EQ(hs.failed_labels.snapshot(), std::set<std::string>{"radio-display-alpha"});
  EXPECT_EQ(hs.fullscreen_restore.snapshot(), (std::map<std::string, bool>{{"radio-display-alpha", false}}));
  EXPECT_FALSE(claim.snapshot());

  // The claim now names another window. Destroying an overlay that does not hold it must leave it
  // alone, so the handler has to compare labels before it clears.
  claim.with([](auto& c) { c = "radio-display-alpha"; });
  ASSERT_TRUE(f.open("radio-overlay-beta", "/org/beta/radio/overlay")->destroy());
  EXPECT_EQ(claim.snapshot(), "radio-display-alpha");
}

// An approval is used up by the first close request that meets it; if it stayed, a later close
// would skip the question and could lose what the page wanted to keep. Firing the event by itself,
// without `close()`, leaves the window standing for the second attempt.
TEST(WindowEvents, AnApprovedCloseIsLetThroughOnce) {
  LifecycleApp f;
  auto w = f.open("workspace-qdr-corp", "/org/qdr-corp/kv-3");
  f.host_state().close_approved.with([](auto& s) { s.insert("workspace-qdr-corp"); });
  w->fire({Kind::CloseRequested});
  EXPECT_TRUE(f.host_state().close_approved.snapshot().empty());
  EXPECT_FALSE(f.open_request_id());
  ASSERT_TRUE(w->close());  // the next close asks again
  EXPECT_TRUE(w->prevented_last_close());
  EXPECT_TRUE(f.open_request_id());
  // The second close left a request open, and it is settled here so that it does not outlive the
  // test.
  settle_request(f.app, *f.open_request_id(), false);
}

// `position` is the window's top left corner in desktop pixels; the size is the same for the whole
// table and is given in the loop.
struct ViewCase {
  const char* name;
  host::PhysicalPosition position;
  bool in_view;
};

TEST(WindowEvents, InViewNeedsMoreThan40PixelsOfAWorkAreaOnBothAxes) {
  // Two 1920 x 1080 monitors side by side, a 40-pixel task bar at the bottom
  // of each; an 800 x 600 window.
  std::vector<host::Monitor> monitors = {test::screen("DP-1", 0, 0, 1920, 1080), test::screen("DP-2", 1920, 0, 1920, 1080)};
  // The cases come in pairs on either side of the limit. The right monitor ends at x = 3840, so x
  // = 3800 leaves 40 px and fails, while 3799 leaves 41 and passes. At x = -760 the 800 px window
  // ends at 40. Downwards the work area ends at 1080 - 40 = 1040, so y = 1000 leaves 40. Across
  // the seam, x = 1500 puts 420 px on the left monitor and 380 on the right, enough on either.
  const ViewCase cases[] = {
      {"40 px left on the right monitor", {3800, 100}, false},
      {"41 px", {3799, 100}, true},
      {"40 px of its right edge on the left monitor", {-760, 100}, false},
      {"41 px of its right edge", {-759, 100}, true},
      {"40 px of its bottom on top", {100, -560}, false},
      {"41 px of its bottom", {100, -559}, true},
      {"40 px of its top above the task bar", {100, 1000}, false},
      {"41 px of its top", {100, 999}, true},
      {"across the monitors' seam", {1500, 100}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(rect_in_view(c.position, {800, 600}, monitors), c.in_view) << c.name;
  // With no monitor there is no work area to be seen in, so the answer is false even at the
  // origin.
  EXPECT_FALSE(rect_in_view({0, 0}, {800, 600}, {}));
  // The right edge would be 2,147,485,000, past the 2,147,483,647 that a signed 32-bit integer
  // holds, so the sum needs a wider type.
  EXPECT_FALSE(rect_in_view({2'147'483'000, 0}, {2'000, 600}, monitors));  // no overflow into view
}

// The check runs on focus gained and on a scale change. A window that is minimized, in full screen
// or whose position can't be read is left where it is.
TEST(WindowEvents, ADisplayWindowOutOfViewGoesToThePrimaryMonitorWhenItGainsFocus) {
  LifecycleApp f;
  f.app.monitor_list = {test::screen("DP-1", 0, 0, 1920, 1080, 1.0, true), test::screen("DP-2", 1920, 0, 1920, 1080)};
  auto display = f.open("radio-display-qdr-corp", "/org/qdr-corp/radio/display");
  auto moves = [&] { return count(display->operations, "set_position"); };
  // Writes the fake's fields directly, so placing the window adds nothing to the operations that
  // `moves` counts.
  auto place = [&](host::PhysicalPosition p) {
    display->position = p;
    display->size = {800, 600};
  };

  place({3799, 100});  // 41 px on the right monitor
  display->fire(focus(true));
  EXPECT_EQ(moves(), 0);

  place({3800, 100});  // 40 px
  display->fire(focus(false));
  EXPECT_EQ(moves(), 0);  // losing the focus does not check
  display->fire(focus(true));
  EXPECT_EQ(moves(), 1);
  // The primary monitor's work area less 24 on every side.
  EXPECT_EQ(display->position, (host::PhysicalPosition{24, 24}));
  // 1920 - 2 x 24 = 1872 wide, and 1080 - 40 for the task bar - 2 x 24 = 992 high.
  EXPECT_EQ(display->size, (host::PhysicalSize{1872, 992}));
  // The last move brought the window back into view, so it has to be put out again before the next
  // event can cause a move.
  place({3800, 100});
  display->fire({Kind::ScaleFactorChanged});
  EXPECT_EQ(moves(), 2);
  place({3800, 100});

  // The window is out of view for the next three focus events, and each time another reason holds
  // the move back: minimized, full screen, then a failing position lookup. The count therefore
  // stays at 2.
  ASSERT_TRUE(display->minimize());
  display->fire(focus(true));
  ASSERT_TRUE(display->unminimize());
  ASSERT_TRUE(display->set_fullscreen(true));
  display->fire(focus(true));
  ASSERT_TRUE(display->set_fullscreen(false));
  display->fail_operation("outer_position");
  display->fire(focus(true));
  EXPECT_EQ(moves(), 2);
}

TEST(WindowEvents, PlacementIsRecordedAndOverlaysAreKeptOnTop) {
  test::ScreensApp f;
  auto station = f.on(test::ScreensApp::kStation, test::ScreensApp::kStationPath, f.first);
  auto workspace = f.on("workspace-alpha", "/org/alpha/kv-3", f.first);
  auto overlay = f.on("radio-overlay-alpha", "/org/alpha/radio/overlay", f.first);
  // A `Focused` event built from its kind alone has its flag at the default and counts as focus
  // lost.
  for (auto kind : {Kind::Resized, Kind::Moved, Kind::ScaleFactorChanged, Kind::Focused, Kind::ThemeChanged})
    for (auto& w : {station, workspace, overlay}) w->fire({kind});
  EXPECT_EQ(f.state().revision.load(), 3u) << "three records of the station, none of the others";
  // Repeated records overwrite the station's one entry, while the revision goes up with each
  // record.
  EXPECT_EQ(f.state().placements.snapshot().size(), 1u);
  EXPECT_TRUE(f.placement("alpha:station"));

  auto& ops = overlay->operations;
  EXPECT_EQ(std::count(ops.begin(), ops.end(), "set_always_on_top(true)"), 2);  // resized, focus lost
  EXPECT_EQ(std::count(workspace->operations.begin(), workspace->operations.end(), "set_always_on_top(true)"), 0);
}

// A sheet closes with the window named in its label. The pairing and the radio hang on the
// workspace: closing the display takes only the display's sheet, and the workspace window, by then
// the last of its slug, takes the rest.
TEST(WebviewEvents, AWorkspaceWindowTakesItsSheetAndItsPairingWithIt) {
  LifecycleApp f;
  auto workspace = f.open("workspace-qdr-corp", "/org/qdr-corp/settings");
  auto display = f.open("radio-display-qdr-corp", "/org/qdr-corp/radio/display");
  auto own_sheet = f.open_plain("kv3-private-sheet-workspace-qdr-corp", "kv3://localhost/private-radio.html");
  auto display_sheet = f.open_plain("kv3-private-sheet-radio-display-qdr-corp", "kv3://localhost/private-radio.html");
  // qdr-corp hosts a pairing and holds the radio.
  auto& pairing = f.app.state<paired::State>();
  pairing.state.with([](auto& s) { s = paired::PendingPairing{"qdr-corp"}; });
  auto& radio = f.app.state<voice::State>();
  radio.workspace.with([](auto& w) { w = "qdr-corp"; });
  // Whatever the variant holds other than `Idle` counts as a pairing in progress.
  auto pairing_held = [&] { return pairing.state.with([](auto& s) { return !std::holds_alternative<paired::Idle>(s); }); };

  ASSERT_TRUE(display->close());
  EXPECT_FALSE(f.app.window(display_sheet->label()));
  EXPECT_TRUE(f.app.window(own_sheet->label()));
  EXPECT_TRUE(pairing_held());
  EXPECT_EQ(pairing.generation.load(), 0u);

  ASSERT_TRUE(workspace->close());
  EXPECT_FALSE(f.app.window(own_sheet->label()));
  EXPECT_FALSE(pairing_held());
  EXPECT_EQ(pairing.generation.load(), 1u);
  EXPECT_FALSE(voice::current_radio_workspace(radio));
  EXPECT_EQ(radio.generation.load(), 1u);

  // Both were cleared by the close above and are set again for alpha. The sheet's label contains
  // "workspace-alpha", yet a sheet is bound to no workspace, so its end must not be taken for that
  // of alpha's last window. The generations stay at the 1 they had.
  pairing.state.with([](auto& s) { s = paired::PendingPairing{"alpha"}; });
  radio.workspace.with([](auto& w) { w = "alpha"; });
  auto stray = f.open_plain("kv3-private-sheet-workspace-alpha", "kv3://localhost/private-radio.html");
  ASSERT_TRUE(stray->close());  // a sheet's own end does nothing here
  EXPECT_TRUE(pairing_held());
  EXPECT_EQ(pairing.generation.load(), 1u);
  EXPECT_EQ(voice::current_radio_workspace(radio), "alpha");
  EXPECT_EQ(radio.generation.load(), 1u);
}

TEST(WebviewEvents, ControlsHidesWhileAWorkspaceBoundWindowIsOpenAndTheLastWindowEndsTheLoop) {
  LifecycleApp f;
  auto controls = f.app.window("controls");
  ASSERT_TRUE(controls->show());
  auto station = f.open("station-qdr-corp__opord__6f1c2d3e-4b5a-4c6d-8e7f-9a0b1c2d3e4f",
                        "/org/qdr-corp/mission-station/opord/6f1c2d3e-4b5a-4c6d-8e7f-9a0b1c2d3e4f");
  // `close()` returns success even when the close is prevented; whether the window went is told by
  // the next checks.
  ASSERT_TRUE(controls->close());
  EXPECT_TRUE(controls->prevented_last_close());
  EXPECT_FALSE(*controls->is_visible());

  ASSERT_TRUE(station->destroy());  // `controls` is shown again, not ended
  EXPECT_TRUE(f.app.exits.empty());
  EXPECT_TRUE(*controls->is_visible());
  // No workspace window is left now, so the same call that hid `controls` before removes it and
  // ends the loop with exit code 0.
  ASSERT_TRUE(controls->close());
  EXPECT_FALSE(f.app.window("controls"));
  EXPECT_EQ(f.app.exits, std::vector<int>{0});
}

// The program never runs on with nothing on screen: a hidden `controls` is
// shown when the last window naming a workspace goes, unless a quit or
// restart is being asked (whose end shows it or ends the program).
TEST(WebviewEvents, AHiddenControlsShowsWhenTheLastWorkspaceWindowGoes) {
  struct Case {
    const char* name;
    std::vector<std::string> open;  // the first is destroyed
    std::optional<PrepareRequest> asked;
    bool shown;
  };
  // The request's second field names the window being closed and is empty for a quit or restart,
  // which the last two flags tell apart. A leftover sheet does not keep `controls` hidden, and a
  // sheet's own end does not show it.
  const Case cases[] = {
      {"the last workspace window", {"workspace-alpha", "kv3-private-sheet-controls"}, std::nullopt, true},
      {"the last radio window", {"radio-display-alpha"}, std::nullopt, true},
      {"the last game overlay", {"game-overlay-alpha"}, std::nullopt, true},
      {"another workspace's window left", {"workspace-alpha", "radio-overlay-beta"}, std::nullopt, false},
      {"a window naming no workspace", {"kv3-private-sheet-controls"}, std::nullopt, false},
      {"during a quit", {"workspace-alpha"}, PrepareRequest{"q", std::nullopt, {}, true, false}, false},
      {"during a rendering restart", {"workspace-alpha"}, PrepareRequest{"r", std::nullopt, {}, false, true}, false},
      {"during another window's close", {"workspace-alpha"}, PrepareRequest{"c", "station-x", {}, false, false}, true},
  };
  for (const auto& c : cases) {
    LifecycleApp f;
    std::vector<std::shared_ptr<host::fake::FakeWindow>> windows;
    // Sheets load a page of the program itself, so they are opened by another helper. The other
    // windows have no page, as their labels alone decide the outcome.
    for (const auto& label : c.open)
      windows.push_back(is_kind(label, WindowKind::PrivateSheet) ? f.open_plain(label, "kv3://localhost/private-radio.html")
                                                                  : f.open(label, std::nullopt));
    f.host_state().open_request.with([&](auto& r) { r = c.asked; });
    ASSERT_TRUE(windows.front()->destroy()) << c.name;
    EXPECT_EQ(f.controls_revealed(), c.shown) << c.name;
    f.host_state().open_request.with([](auto& r) { r.reset(); });
  }
}

}  // namespace
}  // namespace kv3::lib
