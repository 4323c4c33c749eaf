// Second-screen placements on the fake host: fingerprints, the geometry a
// display window gets and the steps that give it, the placements file read
// once and written in rounds on the manual clock, and windows put back.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <functional>
#include <limits>

#include "file_faults.hpp"
#include "screens_fixture.hpp"

namespace kv3::second_screen {
namespace {

using namespace std::chrono_literals;
using host::WindowEvent;
using test::ScreensApp;
using test::screen;
using Kind = WindowEvent::Kind;

// Stands for an unusable number in three places: the fields of a placement, the scale of a display
// and a value to be written as JSON.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// The least page of the radio display, as its window kind says (360 x 500).
const host::LogicalSize kSmallestPage = lib::window_kind_row(lib::WindowKind::RadioDisplay).min_inner;

// ---------------- fingerprints ----------------

TEST(DisplayFingerprint, HashesTheDebugFormOfNamePositionAndSize) {
  // The expected values are literals on purpose. Comparing two calls with each other would still
  // pass if the hashed text changed, while entries already saved would no longer be found by
  // fingerprint.
  struct Case {
    host::Monitor display;
    std::string fingerprint;
  };
  const Case cases[] = {
      {screen(std::nullopt, 0, 0, 1920, 1080), "f421c0bd3b0889598795"},
      {screen("\\\\.\\DISPLAY2", 1920, 0, 2560, 1440), "78e8f0193561e1a235a8"},
  };
  for (const auto& c : cases) EXPECT_EQ(display_fingerprint(c.display), c.fingerprint) << debug_form(c.display.name);
  // Name, position and size each count; the work area and scale do not.
  const auto base = screen("DP-1", -1920, 0, 1920, 1080);
  // A copy of base that differs only in what must not count, so an equal fingerprint shows that
  // neither the work area nor the scale goes into the hash.
  auto other_work = base;
  other_work.work_size = {100, 100};
  other_work.scale = 2;
  EXPECT_EQ(display_fingerprint(other_work), display_fingerprint(base));
  // Each of these differs from base in a single thing: the name, the x position, the height, and a
  // name that is absent rather than different.
  for (const auto& changed : {screen("DP-2", -1920, 0, 1920, 1080), screen("DP-1", 0, 0, 1920, 1080),
                              screen("DP-1", -1920, 0, 1920, 1200), screen(std::nullopt, -1920, 0, 1920, 1080)})
    EXPECT_NE(display_fingerprint(changed), display_fingerprint(base));
}

TEST(DisplayFingerprint, TheDebugFormEscapesQuotesBackslashesAndControls) {
  // An absent name and an empty one have different debug forms, so two displays that differ only
  // in this are not taken for the same text.
  EXPECT_EQ(debug_form(std::nullopt), "None");
  EXPECT_EQ(debug_form(""), "Some(\"\")");
  // The hex escape for the control character ends at the g because g is no hex digit. A letter
  // from a to f in its place would be read as part of the escape and change the input.
  EXPECT_EQ(debug_form("a\"b\\c\td\re\nf\x01g\x7f"), "Some(\"a\\\"b\\\\c\\td\\re\\nf\\u{1}g\\u{7f}\")");
  // Characters beyond ASCII pass through as they are; the escapes are for quotes, backslashes and
  // control characters.
  EXPECT_EQ(debug_form("Écran"), "Some(\"Écran\")");
}

// ---------------- geometry ----------------

TEST(DisplayGeometry, FillsTheWorkAreaOrPullsAPlacementInside) {
  // In expected the size is that of the page without its frame, while the position is that of the
  // frame's outer corner. Both are logical pixels, and the position counts from the work area's
  // corner, not from the desktop's.
  struct Case {
    const char* name;
    host::Monitor display;
    std::optional<Placement> placement;
    LogicalInsets insets;
    WindowGeometry expected;
  };
  const auto wide = screen("DP-1", 0, 0, 1920, 1080);  // work area 1920 x 1040
  // Leaves the fingerprint and name empty, since these cases choose the display themselves and
  // vary only the four numbers.
  auto placed = [](double x, double y, double w, double h) { return Placement{"", "", x, y, w, h}; };
  // An openbox frame (borders of 1, a title bar of 20 and a bottom edge of 4)
  // with a menu bar of 25 above the page.
  const LogicalInsets framed{1, 1, 20 + 25, 4};
  // The same frame's pixels at scale 2 (the menu bar scales with the page).
  const LogicalInsets framed_at_2{0.5, 0.5, 10 + 25, 2};
  // The size is settled first and the position is then limited by it. Placed at (5000, 900) with
  // 800 x 600 and the frame, x ends at 1920 - 800 - 2 = 1118 and y at 1040 - 600 - 49 = 391, where
  // 2 is left plus right and 49 is top plus bottom. When page and frame do not fit at all, the
  // limit would be negative and the position becomes 0. Unusable numbers fall back to 1000 x 780
  // at (24, 24), which is then limited in the same way: on 1024 x 768 it becomes 1000 x 768 at
  // (24, 0).
  const Case cases[] = {
      {"no placement: the work area less 24", wide, std::nullopt, {}, {{1872, 992}, {24, 24}}},
      {"no placement at scale 2: logical pixels", screen("DP-1", 0, 0, 3840, 2160, 2.0, false, 80), std::nullopt, {},
       {{1872, 992}, {24, 24}}},
      {"300 x 200 grows to the display's minimum", wide, placed(10, 10, 300, 200), {}, {{360, 500}, {10, 10}}},
      {"x -500 comes back to 0", wide, placed(-500, 30, 800, 600), {}, {{800, 600}, {0, 30}}},
      {"x 5000, width 800 on 1920", wide, placed(5000, 30, 800, 600), {}, {{800, 600}, {1120, 30}}},
      {"bigger than the work area", wide, placed(100, 100, 4000, 4000), {}, {{1920, 1040}, {0, 0}}},
      // Narrower than the minimum: the minimum, from the work area's left edge.
      {"a work area 300 wide", screen("DP-1", 0, 0, 300, 1080), std::nullopt, {}, {{360, 992}, {0, 24}}},
      {"a work area 300 wide, placed", screen("DP-1", 0, 0, 300, 1080), placed(50, 50, 600, 500), {},
       {{360, 500}, {0, 50}}},
      {"NaN fields", wide, placed(kNaN, kNaN, kNaN, kNaN), {}, {{1000, 780}, {24, 24}}},
      {"infinite fields", wide, placed(INFINITY, -INFINITY, INFINITY, -INFINITY), {}, {{1000, 780}, {24, 24}}},
      {"an empty work area", screen("DP-1", 0, 0, 0, 40), std::nullopt, {}, {{360, 500}, {0, 0}}},
      {"a NaN scale: 1024 x 768", screen("DP-1", 0, 0, 1920, 1080, kNaN), std::nullopt, {}, {{1000, 768}, {24, 0}}},
      // The frame stands 24 in from every edge; the page takes the rest.
      {"framed, no placement", wide, std::nullopt, framed, {{1920 - 48 - 2, 1040 - 48 - 49}, {24, 24}}},
      {"framed on 1280 x 1024", screen("DP-2", 1920, 0, 1280, 1024, 1.0, false, 0), std::nullopt, framed,
       {{1230, 927}, {24, 24}}},
      {"framed, placed inside: kept", wide, placed(100, 60, 800, 600), framed, {{800, 600}, {100, 60}}},
      {"framed, placed past the right and bottom edges", wide, placed(5000, 900, 800, 600), framed,
       {{800, 600}, {1920 - 800 - 2, 1040 - 600 - 49}}},
      {"framed, bigger than the work area", wide, placed(100, 100, 4000, 4000), framed, {{1918, 991}, {0, 0}}},
      {"framed, a work area 300 wide", screen("DP-1", 0, 0, 300, 1080), std::nullopt, framed,
       {{360, 1040 - 48 - 49}, {0, 24}}},
      {"a frame larger than the work area", screen("DP-1", 0, 0, 300, 100, 1.0, false, 0), std::nullopt,
       LogicalInsets{200, 200, 80, 80}, {{360, 500}, {0, 0}}},
      // 1920 x 1080 at scale 2 is 960 x 540: the page at its minimum height,
      // the frame pulled up until its bottom is the work area's.
      {"framed at scale 2 on 960 x 540", screen("DP-2", 3840, 0, 1920, 1080, 2.0, false, 0), std::nullopt,
       framed_at_2, {{960 - 48 - 1, 500}, {24, 540 - 500 - 37}}},
      {"framed at scale 2 on 960 x 540, placed low", screen("DP-2", 3840, 0, 1920, 1080, 2.0, false, 0),
       placed(100, 200, 600, 400), framed_at_2, {{600, 500}, {100, 540 - 500 - 37}}},
      // Shorter than the frame around the minimum: the page keeps the
      // minimum and the frame starts at the work area's top.
      {"framed, 549 high around the minimum, on 1280 x 540", screen("DP-2", 0, 0, 1280, 540, 1.0, false, 0),
       std::nullopt, framed, {{1280 - 48 - 2, 500}, {24, 0}}},
      {"framed at scale 2 on 640 x 512", screen("DP-2", 1920, 0, 1280, 1024, 2.0, false, 0), std::nullopt,
       framed_at_2, {{640 - 48 - 1, 500}, {24, 0}}},
  };
  for (const auto& c : cases) {
    // The least page size is passed in by the caller, and it wins over the work area: a page may
    // end up wider or higher than its display, but not smaller than this.
    const auto g = display_window_geometry(c.display, c.placement, c.insets, kSmallestPage);
    EXPECT_EQ(g, c.expected) << c.name << ": " << g.size.width << "x" << g.size.height << " at " << g.position.x
                             << "," << g.position.y;
  }
}

// A bad inset is dropped alone, but a bad scale drops all four, because dividing by zero or NaN
// leaves no usable number in any of them.
TEST(DisplayGeometry, TheHostsInsetsGoToLogicalPixelsAndOddOnesCountAsNone) {
  EXPECT_EQ(logical_insets({2, 2, 90, 8}, 2.0), (LogicalInsets{1, 1, 45, 4}));
  EXPECT_EQ(logical_insets({-3, 2, 90, 8}, 1.0), (LogicalInsets{0, 2, 90, 8}));
  EXPECT_EQ(logical_insets({2, 2, 90, 8}, kNaN), LogicalInsets{});
  EXPECT_EQ(logical_insets({2, 2, 90, 8}, 0.0), LogicalInsets{});
}

// The offset is multiplied by the scale, rounded, and added to the work area's physical corner: 24
// at scale 1.5 is 36, so 1920 becomes 1956. The case with 4.5 gives 5, which tells this rounding
// from rounding to even, and the one with -1.5 gives -2, which tells it from rounding halves up.
TEST(DisplayGeometry, ThePositionGoesToPhysicalPixelsRoundedHalfAwayFromZero) {
  struct Case {
    host::Monitor display;
    host::LogicalPosition position;
    host::PhysicalPosition expected;
  };
  // With these, the last case adds 1000 to a corner 10 below the largest int and takes 1000 from
  // one 10 above the smallest. The result must stop at the limits, as signed overflow would be
  // undefined.
  const int max = std::numeric_limits<int>::max(), min = std::numeric_limits<int>::min();
  const Case cases[] = {
      {screen("A", 1920, 0, 2880, 1620, 1.5), {24, 24}, {1956, 36}},
      {screen("A", 1920, 0, 2880, 1620, 1.5), {1, 3}, {1922, 5}},    // 1.5 and 4.5 round up
      {screen("A", -1920, -10, 2880, 1620, 1.5), {-1, 0}, {-1922, -10}},  // -1.5 rounds down
      {screen("A", max - 10, min + 10, 100, 100), {1000, -1000}, {max, min}},
  };
  for (const auto& c : cases) EXPECT_EQ(display_window_origin(c.display, c.position), c.expected) << c.position.x;
}

// The host's list of operations is what proves the order; the final size and position alone would
// not show whether the window left full screen before it was sized.
TEST(MoveDisplayWindow, LeavesFullScreenAndMaximizedThenSizesThenMoves) {
  ScreensApp f;
  auto w = f.display();
  ASSERT_TRUE(w->set_fullscreen(true));
  ASSERT_TRUE(w->maximize());
  // Differs from the target's scale of 2 on purpose, so that the checks below can tell which of
  // the two scales each step used.
  w->scale = 1.5;  // the display it is on now
  const auto target = screen("B", 1920, 0, 2880, 1620, 2.0, false, 80);  // 1440 x 770 logical
  // Drops the steps of the setup above, so the list compared next holds only what the move itself
  // did.
  w->operations.clear();
  ASSERT_TRUE(move_display_window(f.app, *w, target, std::nullopt));
  EXPECT_EQ(w->operations, (std::vector<std::string>{"set_fullscreen(false)", "unmaximize", "scale_factor",
                                                      "page_insets", "set_size", "set_position"}));
  EXPECT_FALSE(*w->is_fullscreen());
  EXPECT_FALSE(*w->is_maximized());
  // The size uses the window's scale before the move: 1440 - 48 = 1392, times 1.5 is 2088, and 770
  // - 48 = 722, times 1.5 is 1083.
  EXPECT_EQ(w->size, (host::PhysicalSize{2088, 1083}));  // 1392 x 722 at the current scale 1.5
  // The position uses the target's scale instead: 1920 + 24 x 2 = 1968, and 24 x 2 = 48.
  EXPECT_EQ(w->position, (host::PhysicalPosition{1968, 48}));

  // Leaving full screen and maximized may fail; sizing and moving may not.
  struct Case {
    std::vector<const char*> failing;
    std::string expected;
    // An operation that was made to fail does not appear in the list, so the last entry is the
    // step before it. After a failed set_size this also shows that the window was not moved.
    const char* last_step;
  };
  const Case cases[] = {
      {{"set_fullscreen(false)", "unmaximize"}, "ok", "set_position"},
      {{"set_size"}, std::string(kCouldNotResize), "page_insets"},
      {{"set_position"}, std::string(kCouldNotMove), "set_size"},
  };
  for (const auto& c : cases) {
    // The index of the case, taken from its address, gives each window its own name. Failures set
    // on one window therefore do not reach the next, though all share one app.
    auto window = f.display("case" + std::to_string(&c - cases));
    for (auto op : c.failing) window->fail_operation(op);
    auto moved = move_display_window(f.app, *window, f.first, std::nullopt);
    EXPECT_EQ(moved ? "ok" : moved.error(), c.expected);
    EXPECT_EQ(window->operations.back(), c.last_step) << c.expected;
  }
}

// Both windows report the same insets, but one has the question fail. That failure must not stop
// the move; it only makes the page take the room the frame would have had.
TEST(MoveDisplayWindow, CountsTheFrameAndMenuBarTheWindowReportsOrNoneWhenItCannotTell) {
  ScreensApp f;
  // On DUMMY1 (1920, 0; work area 1280 x 984) at scale 2: borders of 1, a
  // title bar of 20 and a menu bar of 25 logical pixels.
  const auto target = screen("DUMMY1", 1920, 0, 2560, 2048, 2.0, false, 80);
  struct Case {
    bool insets_known;
    host::PhysicalSize size;
  };
  // The insets 2, 2, 90 and 8 are 1, 1, 45 and 4 at scale 2. Known, they leave 1230 x 887 logical
  // or 2460 x 1774 physical; unknown, 1232 x 936 or 2464 x 1872.
  const Case cases[] = {
      {true, {2 * (1280 - 48 - 2), 2 * (984 - 48 - 45 - 4)}},
      {false, {2 * (1280 - 48), 2 * (984 - 48)}},
  };
  for (const auto& c : cases) {
    auto w = f.display(c.insets_known ? "alpha" : "beta");
    w->scale = 2;
    w->insets = {2, 2, 90, 8};
    if (!c.insets_known) w->fail_operation("page_insets");
    ASSERT_TRUE(move_display_window(f.app, *w, target, std::nullopt));
    EXPECT_EQ(w->size, c.size) << c.insets_known;
    // The same for both cases: the margin of 24 is kept by the frame's outer corner, so the insets
    // take from the page's size and not from its position.
    EXPECT_EQ(w->position, (host::PhysicalPosition{1920 + 48, 48})) << c.insets_known;
  }
}

// On a display too short for the page the work area less 24 would leave,
// the page takes the window kind's minimum (which the window would grow to)
// and the frame is pulled up so that its bottom stays on the display.
TEST(MoveDisplayWindow, GivesThePageTheWindowKindsMinimumAndKeepsTheFrameOnTheDisplay) {
  ScreensApp f;
  // The last argument is 0, so nothing is taken off the height and the work area is the whole 960
  // x 540.
  const auto target = screen("DP-2", 1920, 0, 1920, 1080, 2.0, false, 0);  // 960 x 540 logical
  auto w = f.display();
  w->scale = 2;
  w->insets = {1, 1, 70, 4};  // 0.5, 0.5, 35 and 2 logical pixels
  ASSERT_TRUE(move_display_window(f.app, *w, target, std::nullopt));
  // Margins and frame would leave a height of 540 - 48 - 37 = 455, which is below 500, so the
  // minimum is used.
  EXPECT_EQ(w->size, (host::PhysicalSize{2 * (960 - 48 - 1), 2 * 500}));
  // With a page of 500 and 37 of frame, only 3 logical pixels are left above, so y is 6 physical
  // pixels and not the usual 48.
  EXPECT_EQ(w->position, (host::PhysicalPosition{1920 + 48, 2 * (540 - 500 - 37)}));
}

// ---------------- loading ----------------

std::string placement_json(double height = 600) {
  // Gives the inner object without a key, so callers can put it under any name or where no object
  // belongs. The height comes out as 600.000000, which has to read back as plain 600.
  return R"({"monitor":"f421c0bd3b0889598795","name":"Display","x":10,"y":20.5,"width":800,"height":)" +
         std::to_string(height) + "}";
}

// Nothing is salvaged from a file with a fault: in the case without a height, the correct entry
// b:radio is dropped along with the bad one.
TEST(LoadPlacements, OneBadMemberRefusesTheWholeFile) {
  const std::string good = R"({"alpha:radio":)" + placement_json() + "}";
  std::string at_limit = good;
  // Pads with blanks after the object, which JSON allows. The text at the limit and the one a byte
  // longer thus differ in length alone, and only the length can decide between them.
  at_limit.append(kPlacementsMaxBytes - at_limit.size(), ' ');
  struct Case {
    const char* name;
    std::string text;
    bool loads;
  };
  const Case cases[] = {
      {"64,000 bytes", at_limit, true},
      {"64,001 bytes", at_limit + " ", false},
      {"white space around", "\n\t " + good + " \r\n", true},
      {"a member without height", R"({"alpha:radio":{"monitor":"m","name":"n","x":1,"y":2,"width":3},"b:radio":)" +
                                      placement_json() + "}", false},
      {"a top-level array", "[" + placement_json() + "]", false},
      {"text after the object", good + " {}", false},
      {"null for a number", R"({"alpha:radio":{"monitor":"m","name":"n","x":null,"y":2,"width":3,"height":4}})", false},
      {"a number as a text", R"({"alpha:radio":{"monitor":"m","name":"n","x":"1","y":2,"width":3,"height":4}})", false},
      {"a five-element array", R"({"alpha:radio":["m","n",1,2,3]})", false},
      {"not JSON", "{\"alpha:radio\":", false},
      {"an unknown inner member", R"({"alpha:radio":{"dpi":96,"monitor":"f421c0bd3b0889598795","name":"Display",)"
                                  R"("x":10,"y":20.5,"width":800,"height":600}})", true},
      {"the six-element array form", R"({"alpha:radio":["f421c0bd3b0889598795","Display",10,20.5,800,600]})", true},
      {"a repeated key keeps the later", R"({"alpha:radio":{"monitor":"old","name":"n","x":1,"y":1,"width":1,)"
                                         R"("height":1},"alpha:radio":)" + placement_json() + "}", true},
  };
  // The one entry that every loading case must give. For the repeated key it is the second value,
  // while the first has another fingerprint and other numbers.
  const Placement expected{"f421c0bd3b0889598795", "Display", 10, 20.5, 800, 600};
  for (const auto& c : cases) {
    // A fresh app for each case is needed because the file is read only once; with a shared one,
    // every case after the first would see the first one's result.
    ScreensApp f;
    f.write_file(c.text);
    load_placements(f.app);
    auto map = f.state().placements.snapshot();
    if (c.loads) {
      EXPECT_EQ(map.size(), 1u) << c.name;
      EXPECT_EQ(f.placement("alpha:radio"), expected) << c.name;
    } else {
      EXPECT_TRUE(map.empty()) << c.name;
    }
    // Set after a refused file too, so a bad file counts as read and is not tried again.
    EXPECT_TRUE(f.state().loaded) << c.name;
  }
}

// Asking for a placement is itself enough to trigger the one read. A missing file uses that read
// up, so neither a second question nor a direct call picks up the file written in between.
TEST(LoadPlacements, HappensOncePerProcess) {
  ScreensApp f;
  EXPECT_FALSE(has_placement(f.app, "alpha:radio"));  // no file yet: tried, nothing loaded
  f.write_file(R"({"alpha:radio":)" + placement_json() + "}");
  EXPECT_FALSE(has_placement(f.app, "alpha:radio"));
  load_placements(f.app);
  EXPECT_TRUE(f.state().placements.snapshot().empty());
}

// ---------------- recording and saving ----------------

TEST(RecordPlacement, KeepsTheWindowRelativeToItsWorkAreaInLogicalPixels) {
  // The numbers are chosen to come out whole at scale 1.5: (2070 - 1920) / 1.5 = 100, 30 / 1.5 =
  // 20, and 1500 x 1200 becomes 1000 x 800.
  ScreensApp f;
  const auto scaled = screen("DP-2", 1920, 0, 2880, 1620, 1.5);
  auto w = f.on(lib::radio_display_label("alpha"), "/org/alpha/radio/display", scaled);
  w->position = {2070, 30};
  w->size = {1500, 1200};
  w->fire({Kind::Moved});
  EXPECT_EQ(f.placement("alpha:radio"), (Placement{display_fingerprint(scaled), "DP-2", 100, 20, 1000, 800}));

  // A display without a name is kept as "Display".
  w->monitor = f.first;
  w->fire({Kind::Resized});
  EXPECT_EQ(f.placement("alpha:radio")->name, "Display");
}

TEST(RecordPlacement, NothingForAMaximizedMinimizedOrFullScreenWindowNorWithoutItsDisplay) {
  ScreensApp f;
  auto w = f.display();
  struct Case {
    const char* name;
    // The cases share one window, so reset must undo exactly what set did. A state left over would
    // make the following cases pass for the wrong reason.
    std::function<void()> set, reset;
  };
  const Case cases[] = {
      {"maximized", [&] { (void)w->maximize(); }, [&] { (void)w->unmaximize(); }},
      {"minimized", [&] { (void)w->minimize(); }, [&] { (void)w->unminimize(); }},
      {"full screen", [&] { (void)w->set_fullscreen(true); }, [&] { (void)w->set_fullscreen(false); }},
      {"display unknown", [&] { w->monitor.reset(); }, [&] { w->monitor = f.second; }},
      {"display question fails", [&] { w->fail_operation("current_monitor"); },
       [&] { w->fail_operation("current_monitor", false); }},
      {"position fails", [&] { w->fail_operation("outer_position"); }, [&] { w->fail_operation("outer_position", false); }},
      {"size fails", [&] { w->fail_operation("inner_size"); }, [&] { w->fail_operation("inner_size", false); }},
  };
  for (const auto& c : cases) {
    c.set();
    w->fire({Kind::Moved});
    EXPECT_FALSE(f.placement("alpha:radio")) << c.name;
    // The revision goes up with each record, so 0 shows that the event was dropped before it
    // reached the map.
    EXPECT_EQ(f.state().revision.load(), 0u) << c.name;
    c.reset();
  }
  // A failed question about the window's state counts as no.
  w->fail_operation("is_maximized");
  w->fire({Kind::Moved});
  EXPECT_TRUE(f.placement("alpha:radio"));
}

// The key is made of the workspace and the kind of window, not of the label, so the briefing
// window overwrites the entry of the first one. The last move wins: 2100 - 1920 = 180.
TEST(RecordPlacement, TheStationsOfAWorkspaceShareOnePlacement) {
  ScreensApp f;
  auto first = f.on(ScreensApp::kStation, ScreensApp::kStationPath, f.second);
  auto other = f.on("station-alpha__briefing__0f1c2d3e-4b5a-4c6d-8e7f-9a0b1c2d3e4f",
                    "/org/alpha/mission-station/briefing/0f1c2d3e-4b5a-4c6d-8e7f-9a0b1c2d3e4f", f.second);
  first->position = {2000, 100};
  first->fire({Kind::Moved});
  other->position = {2100, 200};
  other->fire({Kind::Moved});
  auto map = f.state().placements.snapshot();
  ASSERT_EQ(map.size(), 1u);
  EXPECT_EQ(map.at("alpha:station").x, 180);
  EXPECT_EQ(map.at("alpha:station").y, 200);
}

// The save waits on the manual clock, so the test can stop one millisecond short of the 600 and
// show that nothing is written yet.
TEST(SavePlacements, OneMoveWritesOnce600MillisecondsLater) {
  ScreensApp f;
  auto w = f.display();
  w->position = {1944, 24};
  w->size = {1232, 936};
  w->fire({Kind::Moved});
  // The clock may move only once the save is waiting on it; time advanced earlier would not count
  // towards the wait.
  ASSERT_TRUE(f.watched->wait_for_waiters(1));
  f.watched->advance(599ms);
  // Makes sure the waiting save has looked at the new time. Without this, the missing file could
  // just mean that it had not woken yet.
  ASSERT_TRUE(f.watched->wait_until_seen());
  EXPECT_EQ(f.file_text(), "<none>");
  f.watched->advance(1ms);
  ASSERT_TRUE(f.app.settle()) << "one round, no second";
  const std::string fingerprint = display_fingerprint(f.second);
  EXPECT_EQ(f.file_text(), R"({"alpha:radio":{"monitor":")" + fingerprint +
                               R"(","name":"DUMMY1","x":24.0,"y":24.0,"width":1232.0,"height":936.0}})");
  // The folder holds the finished file alone, so the save leaves no temporary file behind.
  EXPECT_EQ(test::folder_entries(f.root / "local"), std::vector<std::string>{"second-screen-v1.json"});
  EXPECT_FALSE(f.state().save_pending);
}

// The first move starts the wait and later ones do not restart it, so the file comes 600 ms after
// the first move even while the window keeps moving. Because records arrived during that wait, a
// second round follows.
TEST(SavePlacements, ABurstOfMovesWritesTwiceTheSameLastPlacement) {
  ScreensApp f;
  auto w = f.display();
  for (int i = 0; i < 20; ++i) {
    w->position = {1920 + i, 10 + i};
    w->fire({Kind::Moved});
    if (i == 0) {
      ASSERT_TRUE(f.watched->wait_for_waiters(1));
    }
    // No advance after the last move: 19 steps of 15 ms make 285, and the 315 below complete the
    // 600.
    if (i < 19) f.watched->advance(15ms);
  }
  f.watched->advance(315ms);  // 600 ms after the first
  // Waits for the file and also for one waiter, which is the second round. Only then does the time
  // advanced below count for that round.
  ASSERT_TRUE(f.app.run_until([&] { return std::filesystem::exists(f.file()) && f.watched->waiters() == 1; }));
  const std::string first = f.file_text();
  // The text is made when the round ends, not when it was scheduled, so the first write already
  // has the last move: 1939 - 1920 = 19 and 10 + 19 = 29.
  EXPECT_NE(first.find(R"("x":19.0,"y":29.0)"), std::string::npos) << first;
  // The second round writes the same text, so only a file that comes back after being removed can
  // prove that it wrote.
  std::filesystem::remove(f.file());

  f.watched->advance(599ms);
  ASSERT_TRUE(f.watched->wait_until_seen());
  EXPECT_FALSE(std::filesystem::exists(f.file()));
  f.watched->advance(1ms);
  ASSERT_TRUE(f.app.settle()) << "two rounds, no third";
  EXPECT_EQ(f.file_text(), first);
  EXPECT_EQ(f.state().revision.load(), 21u);  // twenty records and the second round
}

TEST(SavePlacements, AMapOverTheLimitIsNotWrittenAndTheOldFileStays) {
  ScreensApp f;
  f.write_file("{}");
  // Fills the map directly, without window events, so no save is started until the test asks for
  // one. At about a hundred bytes an entry, 700 entries pass the limit of 64,000.
  f.state().placements.with([](Placements& p) {
    for (int i = 0; i < 700; ++i) p["w" + std::to_string(i) + ":radio"] = {std::string(20, 'a'), "DP-1", 1, 2, 3, 4};
  });
  ASSERT_GT(placements_text(f.state().placements.snapshot()).size(), kPlacementsMaxBytes);
  schedule_placement_save(f.app);
  ASSERT_TRUE(f.watched->wait_for_waiters(1));
  f.watched->advance(600ms);
  ASSERT_TRUE(f.app.settle());
  EXPECT_EQ(f.file_text(), "{}");
  EXPECT_EQ(test::folder_entries(f.root / "local"), std::vector<std::string>{"second-screen-v1.json"});
}

// Each thing planted would show a save that uses the fixed name: a link would pass the text on to
// outside.txt, opening a FIFO for writing blocks until someone reads, and a folder cannot be
// opened as a file.
TEST(SavePlacements, WhatStandsAtAFixedTemporaryNameIsNeitherFollowedNorWaitedOn) {
  namespace fs = std::filesystem;
  const struct {
    const char* what;
    std::function<void(const fs::path& at, const fs::path& outside)> plant;
  } cases[] = {
      {"a link", [](const fs::path& at, const fs::path& outside) { fs::create_symlink(outside, at); }},
      {"a FIFO", [](const fs::path& at, const fs::path&) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }},
      {"a folder", [](const fs::path& at, const fs::path&) { fs::create_directory(at); }},
  };
  for (const auto& c : cases) {
    ScreensApp f;
    const fs::path outside = f.root / "outside.txt";
    test::write_whole(outside, "not the placements");
    const fs::path at = f.root / "local" / "second-screen-v1.tmp";
    c.plant(at, outside);
    // Takes the type of the entry itself. Following the link would report the regular file behind
    // it, and the later check could not tell whether the link had been replaced.
    const fs::file_type planted = fs::symlink_status(at).type();
    auto w = f.display();
    // A failed ASSERT returns from this lambda only, not from the test, so the checks after the
    // call still run and name the case.
    auto save_at = [&](int x) {
      w->position = {x, 24};
      w->fire({Kind::Moved});
      ASSERT_TRUE(f.watched->wait_for_waiters(1)) << c.what;
      f.watched->advance(600ms);
      ASSERT_TRUE(f.app.settle()) << c.what;
      EXPECT_FALSE(f.state().save_pending) << c.what;
    };

    save_at(1944);
    EXPECT_NE(f.file_text().find(R"("x":24.0,"y":24.0)"), std::string::npos) << c.what << ": " << f.file_text();
    // Looks at the entry without following it, so a link moved into the place of the placements
    // file would be noticed.
    EXPECT_EQ(fs::symlink_status(f.file()).type(), fs::file_type::regular) << c.what;
    EXPECT_EQ(fs::symlink_status(at).type(), planted) << c.what;
    EXPECT_EQ(test::read_whole(outside), "not the placements") << c.what;
    EXPECT_EQ(test::folder_entries(f.root), (std::vector<std::string>{"local", "outside.txt"})) << c.what;
    EXPECT_EQ(test::folder_entries(f.root / "local"),
              (std::vector<std::string>{"second-screen-v1.json", "second-screen-v1.tmp"}))
        << c.what;

    // Saves again with the obstacle still there and the placements file now present, so replacing
    // an existing file is covered as well: 1980 - 1920 = 60.
    save_at(1980);
    EXPECT_NE(f.file_text().find(R"("x":60.0,"y":24.0)"), std::string::npos) << c.what << ": " << f.file_text();
  }
}

TEST(SavePlacements, WritesNumbersShortestAndNonFiniteAsNullAndReadsThemBack) {
  // Each number tries one form: 0.1 and a third need the shortest digits that read back exactly,
  // -24 must keep a decimal part, and 1e21 goes over to an exponent. The name has quotes to escape
  // and a letter beyond ASCII.
  Placements map{{"a:radio", {"m", "Écran \"2\"", 0.1, -24, 1e21, 1.0 / 3}}};
  const std::string text = placements_text(map);
  EXPECT_EQ(text, R"({"a:radio":{"monitor":"m","name":"Écran \"2\"","x":0.1,"y":-24.0,"width":1e+21,)"
                  R"("height":0.3333333333333333}})");
  EXPECT_EQ(parse_placements(text), map);
  // JSON has no way to write NaN, so null takes its place and the text stays valid JSON.
  map["a:radio"].x = kNaN;
  EXPECT_NE(placements_text(map).find(R"("x":null)"), std::string::npos);
}

TEST(SavePlacements, AFolderThatCannotBeMadeWritesNothing) {
  ScreensApp f;
  // The folder gives way to a plain file of the same name, so the folder can be neither used nor
  // created.
  std::filesystem::remove_all(f.root / "local");
  { std::ofstream(f.root / "local") << "a file where the folder should be"; }
  auto w = f.display();
  w->fire({Kind::Moved});
  ASSERT_TRUE(f.watched->wait_for_waiters(1));
  f.watched->advance(600ms);
  ASSERT_TRUE(f.app.settle());
  // Cleared after a failed round too, or the save would count as under way for good.
  EXPECT_FALSE(f.state().save_pending);
  EXPECT_TRUE(std::filesystem::is_regular_file(f.root / "local"));
}

// ---------------- reopening ----------------

TEST(OpenFromPlacement, FindsTheDisplayByFingerprintThenByNameElseStaysWithTheGeometry) {
  // Saved on DUMMY1 at (1920, 0): 100, 50 and 800 x 600 on its work area.
  const auto saved_on = screen("DUMMY1", 1920, 0, 1280, 1024);
  // The fingerprint covers the display's position, so moving DUMMY1 elsewhere breaks the match and
  // leaves only the name to go by.
  const Placement saved{display_fingerprint(saved_on), "DUMMY1", 100, 50, 800, 600};
  struct Case {
    const char* name;
    std::vector<host::Monitor> displays;
    host::PhysicalPosition expected;
  };
  // The saved offset of (100, 50) is added to whichever display is found: 1920 + 100 = 2020, -1280
  // + 100 = -1180, or 0 + 100 on the display that is left.
  const Case cases[] = {
      {"by fingerprint", {screen(std::nullopt, 0, 0, 1920, 1080, 1.0, true), saved_on}, {2020, 50}},
      {"by name after a rearrangement",
       {screen("DUMMY1", -1280, 0, 1280, 1024), screen(std::nullopt, 0, 0, 1920, 1080, 1.0, true)}, {-1180, 50}},
      {"gone: on the current display", {screen(std::nullopt, 0, 0, 1920, 1080, 1.0, true)}, {100, 50}},
  };
  for (const auto& c : cases) {
    ScreensApp f;
    // Must be written before the window is built, because building it reads the placements and
    // they are read only once.
    f.write_file(placements_text({{"alpha:radio", saved}}));
    f.app.monitor_list = c.displays;
    ASSERT_TRUE(lib::build_workspace_window(f.app, "alpha", "radio-display-alpha", "/org/alpha/radio/display"));
    auto w = f.app.window("radio-display-alpha");
    EXPECT_EQ(w->position, c.expected) << c.name;
    EXPECT_EQ(w->size, (host::PhysicalSize{800, 600})) << c.name;
    EXPECT_EQ(f.placement("alpha:radio"), saved) << c.name << ": the entry stays until the window moves";
  }
}

// Putting a window back is not a move by the user: the adjusted geometry goes to the window, while
// the map and the file keep the old entry. The lost display can so be matched again when it
// returns.
TEST(OpenFromPlacement, AGoneDisplaysGeometryIsClampedToTheCurrentDisplayAndTheEntryStays) {
  ScreensApp f;
  const std::string saved =
      placements_text({{"alpha:station", {"0123456789abcdef0123", "HDMI-9", 3000, -40, 4000, 300}}});
  f.write_file(saved);
  auto w = f.on(ScreensApp::kStation, ScreensApp::kStationPath, f.second);  // not the first listed
  open_display_window_from_placement(f.app, *w);
  // DUMMY1's work area is 1280 x 984; the height grows to the station's minimum.
  EXPECT_EQ(w->size, (host::PhysicalSize{1280, 500}));
  // The width of 4000 is cut to the full 1280, which leaves no room to the side, so x 3000 becomes
  // 0. The y of -40 also becomes 0, and both count from 1920, 0.
  EXPECT_EQ(w->position, (host::PhysicalPosition{1920, 0}));
  EXPECT_EQ(f.placement("alpha:station")->monitor, "0123456789abcdef0123");
  EXPECT_FALSE(f.state().save_pending);
  EXPECT_EQ(f.file_text(), saved);
}

TEST(OpenFromPlacement, WithoutPlacementFillsItsDisplayAndOtherKindsStayPut) {
  ScreensApp f;
  // Listed in reverse, so that taking the first display in the list gives another result than
  // taking f.first.
  f.app.monitor_list = {f.second, f.first};  // without a current display: the first listed
  ASSERT_TRUE(lib::build_workspace_window(f.app, "alpha", "radio-display-alpha", "/org/alpha/radio/display"));
  auto w = f.app.window("radio-display-alpha");
  EXPECT_EQ(w->position, (host::PhysicalPosition{1944, 24}));
  EXPECT_EQ(w->size, (host::PhysicalSize{1232, 936}));
  // Building the window tried the read although no file was there, and that attempt counts.
  EXPECT_TRUE(f.state().loaded);

  f.app.monitor_list.clear();  // no display at all: the window stays as built
  ASSERT_TRUE(lib::build_workspace_window(f.app, "beta", "radio-display-beta", "/org/beta/radio/display"));
  EXPECT_EQ(f.app.window("radio-display-beta")->position, (host::PhysicalPosition{100, 100}));
}

}  // namespace
}  // namespace kv3::second_screen
