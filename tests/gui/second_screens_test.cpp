// The radio display on two monitors, under openbox (KV3_NEEDS_TWO_MONITORS):
// the X wrapper gives DUMMY0 (primary) at 0,0 1920x1080 and DUMMY1 at 1920,0
// 1280x1024, both at scale 1 and without panels. The public workspace window
// stays on DUMMY0; its page opens the radio display, which goes to DUMMY1 with
// its whole frame inside the work area, comes back where it was left (also in
// a second run of the program on the same data folder), toggles full screen
// (each action answering once openbox has carried it out) and is brought back
// into view, above the program's other windows, however it was lost. At
// GDK_SCALE=2, where both monitors are too small for the page the work area
// would leave, its frame still stays on the monitor. Moved
// just before Ctrl+Q, it keeps its place in the program's next run. A window
// whose frame the window manager has not told yet is waited for on the asking
// thread, never on the main thread.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "typed_keys.hpp"  // XTest first: it needs Xlib's Status, which x11.hpp takes away
#include "x11.hpp"         // before the host headers: it keeps Xlib's macros off the host's types
#include "x_desk.hpp"

#include "child_processes.hpp"
#include "fake_service.hpp"
#include "gtk_host.hpp"
#include "gtk_menu_items.hpp"
#include "hand_clock.hpp"
#include "program_harness.hpp"
#include "program_roles.hpp"
#include "screenshot.hpp"
#include "lib/fullscreen.hpp"
#include "lib/window_kinds.hpp"
#include "lib/host_state.hpp"
#include "second_screen/state.hpp"
#include "shell/setup.hpp"
#include "shell/startup.hpp"

extern char** environ;

namespace kv3 {
namespace {

using test::write_mark;
using test::read_mark;
using test::page_shown;

using test::FakeReply;

const std::string kWorkspace = "workspace-qdr-corp";
const std::string kRadio = "radio-display-qdr-corp";
const std::string kRadioPath = "/org/qdr-corp/radio/display";

test::FakeService& service() {
  static test::FakeService* s = [] {
    auto* s = new test::FakeService();
    s->route("GET", "/org/qdr-corp/kv-3", FakeReply::html("<!doctype html><title>KV-3</title>"));
    s->route("GET", kRadioPath,
             FakeReply::html("<!doctype html><title>radio</title><body style='margin:0;background:#7a3dbf'>"));
    return s;
  }();
  return *s;
}

// The program as run() starts it, its service routed to the stand-in.
testing::GuiHarness& gui() { return testing::program_harness_with_setup(service()); }
host::App& app() { return gui().app(); }

Result<host::Json> call_from(const std::string& label, const std::string& command, const std::string& args = "{}") {
  return gui().eval(label, "return await window.__KV3_HOST__.invoke('" + command + "', " + args + ");");
}

std::string monitor_of(const std::string& label) {
  auto w = app().get_window(label);
  auto m = w ? w->current_monitor() : Result<std::optional<host::Monitor>>(fail("gone"));
  return m && *m ? (*m)->name.value_or("unnamed") : "none";
}

// Where a window stands: its frame's top-left and its page's size, as the
// placements read them. The frame is the window manager's: openbox reports its
// top edge a pixel higher once the window has lost the focus, so positions
// match within a pixel.
struct Frame {
  host::PhysicalPosition at;
  host::PhysicalSize size;
  bool operator==(const Frame& o) const {
    return size == o.size && std::abs(at.x - o.at.x) <= 1 && std::abs(at.y - o.at.y) <= 1;
  }
};
std::ostream& operator<<(std::ostream& out, const Frame& f) {
  return out << f.size.width << "x" << f.size.height << " at " << f.at.x << "," << f.at.y;
}
Frame frame_of(const std::string& label) {
  auto w = app().get_window(label);
  if (!w) return {};
  auto at = w->outer_position();
  auto size = w->inner_size();
  return at && size ? Frame{*at, *size} : Frame{};
}
// The whole window, frame included, as the X server and the window manager
// tell it (not as the program computed it).
struct Outer {
  host::PhysicalPosition at;
  host::PhysicalSize size;
};
std::optional<Outer> outer_of(const std::string& label) {
  auto w = app().get_window(label);
  if (!w) return std::nullopt;
  auto at = w->outer_position();
  auto size = w->outer_size();
  if (!at || !size) return std::nullopt;
  return Outer{*at, *size};
}
std::optional<host::Monitor> monitor_named(const std::string& name) {
  for (const auto& m : app().monitors())
    if (m.name == name) return m;
  return std::nullopt;
}

// The default geometry on a monitor: the frame's top-left 24 pixels in from
// the work area's, the page the work area less 48 and less what the window
// has around its page (the window manager's frame and the menu bar: its outer
// size less its page's).
Frame default_frame(const std::string& label, const host::Monitor& m) {
  auto outer = outer_of(label);
  const Frame now = frame_of(label);
  if (!outer) return {};
  const int around_w = outer->size.width - now.size.width, around_h = outer->size.height - now.size.height;
  return {{m.work_position.x + 24, m.work_position.y + 24},
          {m.work_size.width - 48 - around_w, m.work_size.height - 48 - around_h}};
}

// The whole window, frame included, lies inside the monitor's work area.
bool inside_work_area(const std::string& label, const host::Monitor& m) {
  auto outer = outer_of(label);
  return outer && outer->at.x >= m.work_position.x && outer->at.y >= m.work_position.y &&
         outer->at.x + outer->size.width <= m.work_position.x + m.work_size.width &&
         outer->at.y + outer->size.height <= m.work_position.y + m.work_size.height;
}

// The window stands on `monitor` where it was asked (none: the default
// geometry), its whole frame inside the monitor's work area.
::testing::AssertionResult settles_at(const std::string& label, const std::string& monitor,
                                      std::optional<Frame> asked = std::nullopt) {
  auto m = monitor_named(monitor);
  if (!m) return ::testing::AssertionFailure() << "no monitor " << monitor;
  auto expected = [&] { return asked ? *asked : default_frame(label, *m); };
  auto stands = [&] {
    return monitor_of(label) == monitor && frame_of(label) == expected() && inside_work_area(label, *m);
  };
  if (gui().run_until(stands)) return ::testing::AssertionSuccess();
  std::ostringstream told;
  told << label << " is on " << monitor_of(label) << ", page " << frame_of(label) << "; expected on " << monitor
       << ", page " << expected();
  if (auto outer = outer_of(label))
    told << "; the whole window measures " << outer->size.width << "x" << outer->size.height << " at "
         << outer->at.x << "," << outer->at.y << ", the work area " << m->work_size.width << "x"
         << m->work_size.height << " at " << m->work_position.x << "," << m->work_position.y;
  return ::testing::AssertionFailure() << told.str();
}

// The workspace window on the first monitor, its page loaded.
void workspace_on_first_monitor() {
  ASSERT_TRUE(gui().wait_loaded(kWorkspace, service().origin() + "/org/qdr-corp/kv-3"));
  auto w = app().get_window(kWorkspace);
  ASSERT_TRUE(w->set_position({100, 100}));
  ASSERT_TRUE(gui().run_until([] { return monitor_of(kWorkspace) == "DUMMY0"; }));
}

void close_radio() {
  if (auto w = app().get_window(kRadio)) {
    ASSERT_TRUE(w->destroy());
  }
  ASSERT_TRUE(gui().run_until([] { return !app().get_window(kRadio); }));
}

// No radio display and no placement, in memory or on disk, once the last
// save round has ended.
void forget_placements() {
  close_radio();
  auto& state = app().state<second_screen::State>();
  ASSERT_TRUE(gui().run_until([&] { return !state.save_pending.load(); }));
  state.placements.with([](auto& p) { p.clear(); });
  std::filesystem::remove(app().paths().local_data / "second-screen-v1.json");
}

void open_radio(const std::string& from = kWorkspace) {
  auto opened = call_from(from, "open_radio_view", "{mode: 'display'}");
  ASSERT_TRUE(opened) << opened.error();
  ASSERT_EQ(*opened, nullptr);
  ASSERT_TRUE(gui().wait_loaded(kRadio, service().origin() + kRadioPath));
}

// The radio display freshly opened from the workspace on the first monitor.
void radio_on_second_monitor() {
  workspace_on_first_monitor();
  forget_placements();
  open_radio();
  ASSERT_TRUE(settles_at(kRadio, "DUMMY1"));
}

constexpr unsigned kRadioPurple = 0x7a3dbf;

std::string saved_placements() {
  std::ifstream in(app().paths().local_data / "second-screen-v1.json");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs the disabled test `test` of this binary as a program of its own, its
// environment this one's with `settings` ("NAME=value") added; whether it
// passed. This process's loop runs meanwhile.
::testing::AssertionResult runs_as_another_program(const std::string& test, const std::vector<std::string>& settings) {
  auto name_of = [](std::string_view setting) { return setting.substr(0, setting.find('=')); };
  std::vector<std::string> environment = settings;
  for (char** e = environ; *e; ++e) {
    const bool replaced = std::any_of(settings.begin(), settings.end(),
                                      [&](const std::string& s) { return name_of(s) == name_of(*e); });
    if (!replaced) environment.emplace_back(*e);
  }
  std::vector<char*> envp;
  for (auto& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string self = std::filesystem::read_symlink("/proc/self/exe");
  std::string also = "--gtest_also_run_disabled_tests";
  std::string filter = "--gtest_filter=" + test;
  char* argv[] = {self.data(), also.data(), filter.data(), nullptr};
  pid_t child = 0;
  if (posix_spawn(&child, self.c_str(), nullptr, nullptr, argv, envp.data()) != 0)
    return ::testing::AssertionFailure() << "could not start " << test;
  int status = -1;
  // Its own waits end within their limits, each two minutes.
  if (!gui().run_until([&] { return waitpid(child, &status, WNOHANG) == child; }, std::chrono::minutes(10))) {
    test::signal_child(child, SIGKILL);
    waitpid(child, nullptr, 0);
    return ::testing::AssertionFailure() << test << " did not end";
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return ::testing::AssertionFailure() << test << " failed: status " << status;
  return ::testing::AssertionSuccess();
}

TEST(TwoMonitors, TheHostSeesBothMonitorsAndThePrimary) {
  const auto monitors = app().monitors();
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
    EXPECT_EQ(monitors[i].name, expected[i].name);
    EXPECT_EQ(monitors[i].position, expected[i].position);
    EXPECT_EQ(monitors[i].size, expected[i].size);
    // No panel: the work area is the whole monitor.
    EXPECT_EQ(monitors[i].work_position, expected[i].position);
    EXPECT_EQ(monitors[i].work_size, expected[i].size);
    EXPECT_EQ(monitors[i].scale, 1.0);
    EXPECT_EQ(monitors[i].primary, expected[i].primary);
  }
  auto primary = app().primary_monitor();
  ASSERT_TRUE(primary);
  EXPECT_EQ(primary->name, "DUMMY0");
}

TEST(TwoMonitors, TheRadioDisplayOpensOnTheSecondMonitorAndComesBackWhereItWasLeft) {
  radio_on_second_monitor();
  // On a shot of the second monitor the page is whole: its far corner shows.
  const Frame opened = frame_of(kRadio);
  auto inner = app().get_window(kRadio)->inner_position();
  ASSERT_TRUE(inner);
  unsigned corner = 0;
  GdkPixbuf* shot = nullptr;
  EXPECT_TRUE(gui().run_until([&] {
    if (shot) g_object_unref(shot);
    shot = testing::screen_area({1920, 0, 1280, 1024});
    if (!shot) return false;
    corner = testing::pixel_of(shot, inner->x - 1920 + opened.size.width - 2, inner->y + opened.size.height - 2);
    return corner == kRadioPurple;
  })) << std::hex << "the page's bottom-right corner shows " << corner;
  testing::save_shot(shot, "radio_display_second_monitor");
  if (shot) g_object_unref(shot);

  // Moved and resized as a user would, it records where it stands.
  const Frame moved{{1920 + 100, 60}, {800, 600}};
  auto radio = app().get_window(kRadio);
  ASSERT_TRUE(radio->set_size(moved.size));
  ASSERT_TRUE(radio->set_position(moved.at));
  ASSERT_TRUE(settles_at(kRadio, "DUMMY1", moved));
  ASSERT_TRUE(gui().run_until([] {
    return saved_placements().find("\"x\":100.0,\"y\":60.0,\"width\":800.0,\"height\":600.0") != std::string::npos;
  })) << saved_placements();

  // Closed by its page and opened again from the workspace: where it was.
  // The page goes with its window, so the call is made by a script that
  // waits for no answer: a script's answer can come after the page has gone.
  ASSERT_TRUE(radio->eval("window.__KV3_HOST__.invoke('radio_view_action', {action: 'close'});"));
  ASSERT_TRUE(gui().run_until([] { return !app().get_window(kRadio); }));
  open_radio();
  EXPECT_TRUE(settles_at(kRadio, "DUMMY1", moved));

  // A second run of the program on the same data folder puts it there too.
  close_radio();
  const std::string data_home = app().paths().local_data.parent_path().string();
  const std::string expected = std::to_string(moved.at.x) + " " + std::to_string(moved.at.y) + " " +
                               std::to_string(moved.size.width) + " " + std::to_string(moved.size.height);
  EXPECT_TRUE(runs_as_another_program("SecondRun.DISABLED_OpensTheRadioDisplayWhereTheFirstRunLeftIt",
                                      {"KV3_TEST_DATA_HOME=" + data_home, "KV3_TEST_RADIO_FRAME=" + expected}));
}

// Run by the test above as the second run of the program.
TEST(SecondRun, DISABLED_OpensTheRadioDisplayWhereTheFirstRunLeftIt) {
  const char* wanted = std::getenv("KV3_TEST_RADIO_FRAME");
  ASSERT_NE(wanted, nullptr);
  Frame expected;
  std::istringstream(wanted) >> expected.at.x >> expected.at.y >> expected.size.width >> expected.size.height;
  workspace_on_first_monitor();
  open_radio();
  EXPECT_TRUE(settles_at(kRadio, "DUMMY1", expected));
}

// At GDK_SCALE=2 the monitors are 960 x 540 (DUMMY0) and 640 x 512 (DUMMY1)
// logical pixels: the page the work area less 24 would leave is below the
// radio display's minimum, which its window grows to. The page is that
// minimum; the whole frame lies inside the work area where it fits (DUMMY0),
// and where it is taller, it starts at the work area's top (DUMMY1).
TEST(TwoMonitors, AtScaleTwoTheRadioDisplayKeepsItsFrameOnTheMonitor) {
  EXPECT_TRUE(runs_as_another_program("ScaleTwo.DISABLED_TheRadioDisplayKeepsItsFrameOnEachMonitor", {"GDK_SCALE=2"}));
}

// The radio display stands on `monitor` with the least page its kind allows,
// its frame fitted to the work area as well as it can be.
::testing::AssertionResult stands_fitted(const std::string& label, const std::string& monitor) {
  auto m = monitor_named(monitor);
  if (!m) return ::testing::AssertionFailure() << "no monitor " << monitor;
  const host::LogicalSize least = lib::built_kind_of(label).min_inner;
  const int least_height = static_cast<int>(least.height * m->scale);
  const int top = m->work_position.y, bottom = top + m->work_size.height;
  const int left = m->work_position.x, right = left + m->work_size.width;
  auto fitted = [&] {
    auto outer = outer_of(label);
    if (!outer || monitor_of(label) != monitor || frame_of(label).size.height != least_height) return false;
    const int frame_bottom = outer->at.y + outer->size.height;
    // openbox reports the frame's top a pixel higher once it lost the focus.
    const bool across = outer->at.x >= left && outer->at.x + outer->size.width <= right;
    const bool down = outer->size.height <= m->work_size.height ? outer->at.y >= top - 1 && frame_bottom <= bottom
                                                                : std::abs(outer->at.y - top) <= 1;
    return across && down;
  };
  if (gui().run_until(fitted)) return ::testing::AssertionSuccess();
  auto outer = outer_of(label);
  return ::testing::AssertionFailure()
         << label << " is on " << monitor_of(label) << ", page " << frame_of(label) << " (least height "
         << least_height << "), the whole window "
         << (outer ? std::to_string(outer->size.width) + "x" + std::to_string(outer->size.height) + " at " +
                         std::to_string(outer->at.x) + "," + std::to_string(outer->at.y)
                   : std::string("unknown"))
         << "; the work area " << m->work_size.width << "x" << m->work_size.height << " at " << left << "," << top;
}

// Keeps the screen as the user sees it once the radio display's page fills
// its window (its far corner shows the page), as <name>.png.
void save_radio_display_shot(const std::string& name) {
  GdkPixbuf* shot = nullptr;
  unsigned corner = 0;
  EXPECT_TRUE(gui().run_until([&] {
    if (shot) g_object_unref(shot);
    shot = testing::whole_screen();
    auto inner = app().get_window(kRadio)->inner_position();
    const Frame page = frame_of(kRadio);
    const int x = inner ? inner->x + page.size.width - 2 : -1, y = inner ? inner->y + page.size.height - 2 : -1;
    if (!shot || x < 0 || y < 0 || x >= gdk_pixbuf_get_width(shot) || y >= gdk_pixbuf_get_height(shot)) return false;
    corner = testing::pixel_of(shot, x, y);
    return corner == kRadioPurple;
  })) << std::hex << name << ": the page's bottom-right corner shows " << corner;
  testing::save_shot(shot, name);
  if (shot) g_object_unref(shot);
}

// Run by the test above at GDK_SCALE=2.
TEST(ScaleTwo, DISABLED_TheRadioDisplayKeepsItsFrameOnEachMonitor) {
  ASSERT_EQ(app().monitors().at(0).scale, 2.0);
  workspace_on_first_monitor();
  open_radio();
  EXPECT_TRUE(stands_fitted(kRadio, "DUMMY1"));
  save_radio_display_shot("radio_display_scale_two_DUMMY1");
  auto recovered = call_from(kWorkspace, "second_screen_action", "{action: 'recover'}");
  ASSERT_TRUE(recovered) << recovered.error();
  EXPECT_TRUE(stands_fitted(kRadio, "DUMMY0"));
  save_radio_display_shot("radio_display_scale_two_DUMMY0");
}

// Whether the X server has the window in `state` as the window manager set it.
bool x_says(const std::string& label, const char* state) {
  auto window = std::dynamic_pointer_cast<host::gtk::GtkWebWindow>(app().get_window(label));
  test::XDesk desk;
  return window && desk.ok() &&
         desk.has_state(GDK_WINDOW_XID(gtk_widget_get_window(GTK_WIDGET(window->window()))), state);
}
bool x_says_fullscreen(const std::string& label) { return x_says(label, "_NET_WM_STATE_FULLSCREEN"); }

// Each full-screen action answers once the window manager has carried it out;
// the clock stands still, so the answer cannot come from its limit running out.
TEST(TwoMonitors, FullScreenTwiceReturnsTheRadioDisplayToItsWindow) {
  for (const char* command : {"second_screen_action", "radio_view_action"}) {
    SCOPED_TRACE(command);
    radio_on_second_monitor();
    test::HandClock hand(app());
    auto radio = app().get_window(kRadio);
    auto toggle = [&] {
      auto toggled = gui().eval(kRadio, std::string("return await window.__KV3_HOST__.invoke('") + command +
                                            "', {action: 'fullscreen'});");
      ASSERT_TRUE(toggled) << toggled.error();
      EXPECT_EQ(*toggled, nullptr);
    };
    toggle();
    EXPECT_TRUE(*radio->is_fullscreen());
    EXPECT_TRUE(x_says_fullscreen(kRadio));
    // The window covers the monitor; the page is that less the menu bar.
    auto outer_size = [&] {
      auto size = radio->outer_size();
      return size ? *size : host::PhysicalSize{};
    };
    ASSERT_TRUE(gui().run_until([&] { return outer_size() == host::PhysicalSize{1280, 1024}; }))
        << "the window measures " << outer_size().width << "x" << outer_size().height;
    EXPECT_EQ(frame_of(kRadio).size.width, 1280);
    EXPECT_LT(frame_of(kRadio).size.height, 1024);
    EXPECT_EQ(monitor_of(kRadio), "DUMMY1");
    // On the screen the page reaches the monitor's far corner.
    unsigned corner = 0;
    GdkPixbuf* shot = nullptr;
    EXPECT_TRUE(gui().run_until([&] {
      if (shot) g_object_unref(shot);
      shot = testing::screen_area({1920, 0, 1280, 1024});
      corner = shot ? testing::pixel_of(shot, 1279, 1023) : 0;
      return corner == kRadioPurple;
    })) << std::hex << "the monitor's bottom-right corner shows " << corner;
    testing::save_shot(shot, std::string("radio_display_full_screen_") + command);
    if (shot) g_object_unref(shot);

    toggle();
    EXPECT_FALSE(*radio->is_fullscreen());
    EXPECT_FALSE(x_says_fullscreen(kRadio));
    EXPECT_TRUE(settles_at(kRadio, "DUMMY1"));
  }
}

TEST(TwoMonitors, RecoverFromTheWorkspaceBringsTheRadioDisplayToTheWorkspacesMonitor) {
  radio_on_second_monitor();
  auto recovered = call_from(kWorkspace, "second_screen_action", "{action: 'recover'}");
  ASSERT_TRUE(recovered) << recovered.error();
  EXPECT_EQ(*recovered, nullptr);
  EXPECT_TRUE(settles_at(kRadio, "DUMMY0"));
}

// Where the window itself stands inside the window manager's frame (its
// menu bar included), as X tells it.
host::PhysicalPosition inside_frame_at(const std::string& label) {
  auto window = std::dynamic_pointer_cast<host::gtk::GtkWebWindow>(app().get_window(label));
  GdkWindow* gdk = window ? gtk_widget_get_window(GTK_WIDGET(window->window())) : nullptr;
  host::PhysicalPosition at{};
  if (gdk) gdk_window_get_origin(gdk, &at.x, &at.y);
  return at;
}

// A window whose inside stands where its frame is to go is moved all the
// same: openbox leaves one asked to go where its inside already stands,
// taking the request for a stray one in the window's own coordinates.
TEST(TwoMonitors, RecoverMovesARadioDisplayWhoseInsideStandsWhereItsFrameIsToGo) {
  radio_on_second_monitor();
  auto radio = app().get_window(kRadio);
  const auto primary = monitor_named("DUMMY0");
  ASSERT_TRUE(primary);
  const host::PhysicalPosition target = default_frame(kRadio, *primary).at;
  const auto frame = radio->outer_position();
  ASSERT_TRUE(frame);
  const host::PhysicalPosition inside = inside_frame_at(kRadio);
  ASSERT_TRUE(radio->set_position({target.x - (inside.x - frame->x), target.y - (inside.y - frame->y)}));
  ASSERT_TRUE(gui().run_until([&] { return inside_frame_at(kRadio) == target; }))
      << "the inside stands at " << inside_frame_at(kRadio).x << "," << inside_frame_at(kRadio).y;
  auto recovered = call_from(kWorkspace, "second_screen_action", "{action: 'recover'}");
  ASSERT_TRUE(recovered) << recovered.error();
  EXPECT_TRUE(settles_at(kRadio, "DUMMY0"));
}

unsigned long x_id_of(const std::string& label) {
  auto window = std::dynamic_pointer_cast<host::gtk::GtkWebWindow>(app().get_window(label));
  GdkWindow* gdk = window ? gtk_widget_get_window(GTK_WIDGET(window->window())) : nullptr;
  return gdk ? GDK_WINDOW_XID(gdk) : 0;
}

// The program's windows that X stacks above the window of `label`.
std::vector<std::string> stacked_above(const std::string& label) {
  test::XDesk desk;
  const int at = desk.stacked_at(x_id_of(label));
  std::vector<std::string> above;
  for (const auto& w : app().windows()) {
    if (w->label() == label) continue;
    const int other = desk.stacked_at(x_id_of(w->label()));
    if (other >= 0 && (at < 0 || other > at)) above.push_back(w->label());
  }
  return above;
}

// What the screen shows at the middle of the window's page.
unsigned screen_at_middle_of(const std::string& label) {
  auto w = app().get_window(label);
  auto inner = w ? w->inner_position() : Result<host::PhysicalPosition>(fail("gone"));
  auto size = w ? w->inner_size() : Result<host::PhysicalSize>(fail("gone"));
  if (!inner || !size) return 0;
  GdkPixbuf* shot = testing::screen_area({inner->x + size->width / 2, inner->y + size->height / 2, 1, 1});
  if (!shot) return 0;
  const unsigned pixel = testing::pixel_of(shot, 0, 0);
  g_object_unref(shot);
  return pixel;
}

std::string joined(const std::vector<std::string>& labels) {
  std::string out;
  for (const auto& l : labels) out += (out.empty() ? "" : ", ") + l;
  return out;
}

void pick_from_the_workspaces_menu(const char* label) {
  auto workspace = std::dynamic_pointer_cast<host::gtk::GtkWebWindow>(app().get_window(kWorkspace));
  ASSERT_TRUE(workspace);
  GtkMenuItem* item = test::find_menu_item(GTK_WIDGET(workspace->window()), label);
  ASSERT_NE(item, nullptr) << label;
  gtk_menu_item_activate(item);
}

// Runs xrandr with `arguments` on the test's X server; whether it succeeded.
bool xrandr(const std::string& arguments) { return std::system(("xrandr " + arguments).c_str()) == 0; }

bool two_monitors_shown() {
  const auto monitors = app().monitors();
  return monitors.size() == 2 && monitors[1].name == "DUMMY1" && monitors[1].position == host::PhysicalPosition{1920, 0};
}

// DUMMY1 unplugged while it lives; plugged back as the X wrapper set it up.
class SecondMonitorGone {
 public:
  SecondMonitorGone() { unplugged_ = xrandr("--output DUMMY1 --off"); }
  ~SecondMonitorGone() {
    EXPECT_TRUE(xrandr("--output DUMMY1 --mode 1280x1024 --right-of DUMMY0") && xrandr("--output DUMMY0 --primary"));
    EXPECT_TRUE(gui().run_until(two_monitors_shown)) << app().monitors().size() << " monitors";
  }
  SecondMonitorGone(const SecondMonitorGone&) = delete;
  SecondMonitorGone& operator=(const SecondMonitorGone&) = delete;
  bool unplugged() { return unplugged_ && gui().run_until([] { return app().monitors().size() == 1; }); }

 private:
  bool unplugged_ = false;
};

// However the radio display was lost, the menu brings it onto the primary
// monitor above the program's other windows (the workspace the menu is used
// from among them), where the user sees its page.
TEST(TwoMonitors, TheMenuBringsALostRadioDisplayAboveTheProgramsWindowsOnThePrimaryMonitor) {
  struct Case {
    const char* name;
    std::function<void(std::optional<SecondMonitorGone>&)> lose;
  };
  const Case cases[] = {
      {"covered by the workspace",
       [](auto&) {
         const Frame under{{300, 200}, {800, 600}};
         auto radio = app().get_window(kRadio);
         ASSERT_TRUE(radio->set_size(under.size));
         ASSERT_TRUE(radio->set_position(under.at));
         ASSERT_TRUE(settles_at(kRadio, "DUMMY0", under));
       }},
      {"on a monitor that went away",
       [](auto& gone) {
         gone.emplace();
         ASSERT_TRUE(gone->unplugged());
       }},
      {"minimised",
       [](auto&) {
         auto radio = app().get_window(kRadio);
         ASSERT_TRUE(radio->minimize());
         ASSERT_TRUE(gui().run_until([&] { return *radio->is_minimized(); }));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    radio_on_second_monitor();
    // The workspace is large enough to cover the middle of the radio
    // display wherever the menu puts it on the primary monitor.
    auto workspace = app().get_window(kWorkspace);
    ASSERT_TRUE(workspace->set_size({1400, 900}));
    std::optional<SecondMonitorGone> gone;
    c.lose(gone);
    if (::testing::Test::HasFatalFailure()) return;
    // The user works in the workspace: it is in front, with the keyboard.
    test::XDesk desk;
    ASSERT_TRUE(desk.bring_to_front(x_id_of(kWorkspace)));
    ASSERT_TRUE(gui().run_until([] { return screen_at_middle_of(kWorkspace) != kRadioPurple; }));

    pick_from_the_workspaces_menu("Bring second screens into view");
    EXPECT_TRUE(settles_at(kRadio, "DUMMY0"));
    EXPECT_TRUE(gui().run_until([] {
      return stacked_above(kRadio).empty() && screen_at_middle_of(kRadio) == kRadioPurple &&
             !*app().get_window(kRadio)->is_minimized();
    })) << "stacked above the radio display: " << joined(stacked_above(kRadio)) << std::hex
        << "; the middle of its page shows " << screen_at_middle_of(kRadio);
    GdkPixbuf* shot = testing::screen_area({0, 0, 1920, 1080});
    testing::save_shot(shot, "radio_display_brought_into_view_" + std::to_string(&c - cases));
    if (shot) g_object_unref(shot);
  }
}

// ---- a move just before the quit ----

constexpr const char* kRoleVariable = "KV3_SECOND_SCREENS_ROLE";  // "move-then-quit"
constexpr const char* kMarkVariable = "KV3_SECOND_SCREENS_MARK";  // a file the role writes
const Frame kMovedBeforeQuit{{1920 + 100, 60}, {800, 600}};
constexpr const char* kMovedBeforeQuitSaved = "\"x\":100.0,\"y\":60.0,\"width\":800.0,\"height\":600.0";

// The steps of the role, one each turn of a 20 ms timer.
struct MoveThenQuit {
  host::App& app;
  std::string mark;
  int step = 0;
  std::unique_ptr<test::HandClock> hand;
};

// The workspace's page opens the radio display; once its first placement is
// written, the clock stands still (no delayed save can come before the
// quit, however slow the machine), the workspace takes the keyboard and the
// display is moved; once the program has noted the move, the role writes
// "moved" and the test types Ctrl+Q.
gboolean move_then_quit_step(gpointer data) {
  auto& role = *static_cast<MoveThenQuit*>(data);
  host::App& app = role.app;
  auto& state = app.state<second_screen::State>();
  auto radio = app.get_window(kRadio);
  switch (role.step) {
    case 0:
      if (!page_shown(app, kWorkspace, service().origin() + "/org/qdr-corp/kv-3")) return G_SOURCE_CONTINUE;
      (void)app.get_window(kWorkspace)->eval("window.__KV3_HOST__.invoke('open_radio_view', {mode: 'display'});");
      break;
    case 1:
      if (!page_shown(app, kRadio, service().origin() + kRadioPath) || state.save_pending.load() ||
          !second_screen::has_placement(app, "qdr-corp:radio"))
        return G_SOURCE_CONTINUE;
      role.hand = std::make_unique<test::HandClock>(app);
      (void)app.get_window(kWorkspace)->set_focus();
      break;
    case 2:
      if (!*app.get_window(kWorkspace)->is_focused()) return G_SOURCE_CONTINUE;
      (void)radio->set_size(kMovedBeforeQuit.size);
      (void)radio->set_position(kMovedBeforeQuit.at);
      break;
    case 3: {
      const auto noted = state.placements.with([](const second_screen::Placements& p) {
        auto it = p.find("qdr-corp:radio");
        return it != p.end() && it->second.x == 100 && it->second.y == 60 && it->second.width == 800 &&
               it->second.height == 600;
      });
      if (!noted) return G_SOURCE_CONTINUE;
      write_mark(role.mark, "moved");
      return G_SOURCE_REMOVE;
    }
  }
  ++role.step;
  return G_SOURCE_CONTINUE;
}

// The program as run() starts and ends it, on per-user folders of its own
// and the data folder the test gives.
[[noreturn]] void run_as_program_moving_then_quitting(const std::string& mark) {
  testing::GuiHarness::make_user_folders();
  testing::route_every_context_to(service());
  auto backend = host::gtk::make_backend({"kv3"});
  lib::run(*backend, {.setup = [mark](host::App& app) -> Status {
                        if (auto s = lib::setup_app(app); !s) return s;
                        g_timeout_add(20, move_then_quit_step, new MoveThenQuit{app, mark});
                        // Should the quit never come, the program ends with another code.
                        g_timeout_add_seconds(
                            120,
                            +[](gpointer a) -> gboolean {
                              static_cast<host::App*>(a)->exit(99);
                              return G_SOURCE_REMOVE;
                            },
                            &app);
                        return {};
                      }});
}

// A process started with the role plays it before any test runs.
class Roles : public ::testing::Environment {
 public:
  void SetUp() override {
    const char* role = std::getenv(kRoleVariable);
    const char* mark = std::getenv(kMarkVariable);
    if (!role || !mark) return;
    if (std::string(role) == "move-then-quit") run_as_program_moving_then_quitting(mark);
    std::_Exit(97);
  }
};
[[maybe_unused]] ::testing::Environment* const kRoles = ::testing::AddGlobalTestEnvironment(new Roles);

// The placement is saved 600 ms after a move; a quit at once must not lose it.
TEST(TwoMonitors, ARadioDisplayMovedJustBeforeCtrlQIsWhereTheNextRunFindsIt) {
  workspace_on_first_monitor();  // this process's own windows are up before the keys are typed
  std::string data_home = (app().paths().local_data.parent_path().parent_path() / "move-then-quit-XXXXXX").string();
  ASSERT_TRUE(mkdtemp(data_home.data()));
  const std::string mark = data_home + "/mark";
  setenv(kRoleVariable, "move-then-quit", 1);
  setenv(kMarkVariable, mark.c_str(), 1);
  setenv("KV3_TEST_DATA_HOME", data_home.c_str(), 1);
  std::string self = std::filesystem::read_symlink("/proc/self/exe");
  // One test to run, or no environment is set up: the role takes over before it.
  std::string filter = "--gtest_filter=TwoMonitors.TheHostSeesBothMonitorsAndThePrimary";
  char* argv[] = {self.data(), filter.data(), nullptr};
  pid_t child = 0;
  const int spawned = posix_spawn(&child, self.c_str(), nullptr, nullptr, argv, environ);
  unsetenv(kRoleVariable);
  unsetenv(kMarkVariable);
  unsetenv("KV3_TEST_DATA_HOME");
  ASSERT_EQ(spawned, 0);
  int status = -1;
  bool ended = false;
  auto ended_now = [&] { return ended || (ended = waitpid(child, &status, WNOHANG) == child); };
  ASSERT_TRUE(gui().run_until([&] { return ended_now() || read_mark(mark) == "moved"; }));
  ASSERT_FALSE(ended) << "the program ended with status " << status << " before the move";

  test::type_chord({XK_Control_L, XK_q});
  EXPECT_TRUE(gui().run_until(ended_now)) << "the program did not end";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the program ended with status " << status;
  std::ifstream in(std::filesystem::path(data_home) / app().paths().local_data.filename() / "second-screen-v1.json");
  const std::string saved{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  EXPECT_NE(saved.find(kMovedBeforeQuitSaved), std::string::npos) << saved;
}

// ---- the window manager's answer about a new window's frame ----

const std::string kProbe = "frame-probe";

// A window's page_insets asked from a thread of its own, as a command task
// asks it; the thread tells when it waits, as it tells its task pool.
class FrameAsker : host::WaitListener {
 public:
  explicit FrameAsker(host::WindowPtr window) : window_(std::move(window)) {
    thread_ = std::thread([this] {
      host::current_pool = this;
      auto insets = window_->page_insets();
      std::lock_guard lock(mutex_);
      result_ = std::move(insets);
    });
  }
  ~FrameAsker() {
    // A wait still running ends with the window (its last answer comes
    // through the main thread, which runs meanwhile).
    if (!done()) {
      (void)window_->destroy();
      (void)gui().run_until([&] { return done(); });
    }
    thread_.join();
  }
  bool waiting() const { return waiting_; }
  bool waited() const { return waited_; }
  bool done() const {
    std::lock_guard lock(mutex_);
    return result_.has_value();
  }
  Result<host::Insets> result() const {
    std::lock_guard lock(mutex_);
    return *result_;
  }

 private:
  void begin_wait() override { waiting_ = waited_ = true; }
  void end_wait() override { waiting_ = false; }

  host::WindowPtr window_;
  std::atomic<bool> waiting_{false}, waited_{false};
  mutable std::mutex mutex_;
  std::optional<Result<host::Insets>> result_;
  std::thread thread_;
};

void close_probe() {
  if (auto w = app().get_window(kProbe)) {
    ASSERT_TRUE(w->destroy());
  }
  ASSERT_TRUE(gui().run_until([] { return !app().get_window(kProbe); }));
}

// A window built while the window manager is stopped: its frame is asked for
// and not answered.
host::WindowPtr unanswered_probe() {
  close_probe();  // one an earlier test left
  auto built = app().build_window({.label = kProbe, .url = "about:blank"});
  EXPECT_TRUE(built) << built.error();
  return built ? *built : nullptr;
}

TEST(FrameAnswer, ACallerWaitsForTheFrameOnItsOwnThreadWhileTheMainThreadServes) {
  workspace_on_first_monitor();
  forget_placements();  // nothing of the radio display waits on the hand-moved clock
  ASSERT_TRUE(app().on_main_thread());
  test::HandClock hand(app());  // no wait for the window manager runs out on a loaded machine
  test::StoppedWindowManager wm;
  ASSERT_TRUE(wm.stopped());
  auto probe = unanswered_probe();
  ASSERT_TRUE(probe);
  FrameAsker asker(probe);
  ASSERT_TRUE(gui().run_until([&] { return asker.waiting() || asker.done(); }));
  ASSERT_FALSE(asker.done()) << "page_insets returned before the window manager answered";

  // Meanwhile the main thread serves the pages, and the insets asked there
  // are what is known now: the menu bar, no frame.
  auto answered = gui().eval(kWorkspace, "return 6 * 7;");
  ASSERT_TRUE(answered) << answered.error();
  EXPECT_EQ(*answered, 42);
  auto known = probe->page_insets();
  ASSERT_TRUE(known) << known.error();
  EXPECT_EQ(known->left, 0);
  EXPECT_EQ(known->right, 0);
  EXPECT_EQ(known->bottom, 0);
  EXPECT_TRUE(asker.waiting());

  // The window manager's answer ends the wait with the frame it told.
  wm.resume();
  ASSERT_TRUE(gui().run_until([&] { return asker.done(); }));
  auto insets = asker.result();
  ASSERT_TRUE(insets) << insets.error();
  auto gtk_probe = std::dynamic_pointer_cast<host::gtk::GtkWebWindow>(probe);
  test::XDesk desk;
  const auto told = desk.property(GDK_WINDOW_XID(gtk_widget_get_window(GTK_WIDGET(gtk_probe->window()))),
                                  "_NET_FRAME_EXTENTS", XA_CARDINAL);
  ASSERT_EQ(told.size(), 4u);
  EXPECT_GT(told[2], 0u) << "openbox gives a window a title bar";
  EXPECT_EQ(insets->left, static_cast<int>(told[0]));
  EXPECT_EQ(insets->right, static_cast<int>(told[1]));
  EXPECT_EQ(insets->top, static_cast<int>(told[2]) + known->top);
  EXPECT_EQ(insets->bottom, static_cast<int>(told[3]));
  close_probe();
}

TEST(FrameAnswer, AWaitForTheFrameEndsWithTheWindowOrAtTheLimit) {
  workspace_on_first_monitor();
  forget_placements();
  test::HandClock hand(app());  // no wait for the window manager runs out on a loaded machine
  test::StoppedWindowManager wm;
  ASSERT_TRUE(wm.stopped());
  struct Case {
    const char* name;
    std::function<void(host::Window&)> end;
    bool window_lives;
  };
  const Case cases[] = {
      {"the window closes", [](host::Window& w) { ASSERT_TRUE(w.destroy()); }, false},
      {"the limit passes", [&](host::Window&) { hand.clock().advance(std::chrono::minutes(1)); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto probe = unanswered_probe();
    ASSERT_TRUE(probe);
    FrameAsker asker(probe);
    ASSERT_TRUE(gui().run_until([&] { return asker.waiting() || asker.done(); }));
    ASSERT_FALSE(asker.done());
    c.end(*probe);
    ASSERT_TRUE(gui().run_until([&] { return asker.done(); }));
    auto insets = asker.result();
    ASSERT_EQ(bool(insets), c.window_lives) << (insets ? "" : insets.error());
    if (c.window_lives) {
      // Unanswered in time, the frame counts as none and is not waited for again.
      EXPECT_EQ(insets->left + insets->right + insets->bottom, 0);
      FrameAsker again(probe);
      ASSERT_TRUE(gui().run_until([&] { return again.done(); }));
      EXPECT_FALSE(again.waited());
      EXPECT_TRUE(again.result());
    }
    close_probe();
  }
}

// ---- a display window's actions, taken in turn ----

// Calls `command` with each action in `actions` from the radio display's page
// at once, answers unawaited; each answer is kept in the page, in the order
// the answers came: null, or the failure's text.
void ask_together(const char* command, const std::vector<std::string>& actions) {
  std::string list;
  for (const auto& a : actions) list += (list.empty() ? "'" : ", '") + a + "'";
  auto asked = gui().eval(kRadio, std::string("window.__answers = []; for (const action of [") + list +
                                      "]) window.__KV3_HOST__.invoke('" + command +
                                      "', {action}).then(v => __answers.push(v), e => __answers.push(String(e)));"
                                      " return true;");
  ASSERT_TRUE(asked) << asked.error();
}
// The answers once there are `count` of them.
std::vector<host::Json> answers(size_t count) {
  std::vector<host::Json> got;
  EXPECT_TRUE(gui().run_until([&] {
    auto told = gui().eval(kRadio, "return window.__answers;");
    if (told && told->is_array()) got = told->get<std::vector<host::Json>>();
    return got.size() >= count;
  })) << got.size() << " of " << count << " answered";
  return got;
}

// Top-on and top-off asked together end as the later asked; in bursts too.
TEST(TwoMonitors, OnTopAskedTogetherEndsAsTheLastAsked) {
  radio_on_second_monitor();
  auto ends_above = [](bool above) {
    return gui().run_until([&] { return x_says(kRadio, "_NET_WM_STATE_ABOVE") == above; });
  };
  for (int pair = 0; pair < 30; ++pair) {
    SCOPED_TRACE("pair " + std::to_string(pair));
    const bool last_on = pair % 2 == 0;
    ask_together("second_screen_action", last_on ? std::vector<std::string>{"top-off", "top-on"}
                                                 : std::vector<std::string>{"top-on", "top-off"});
    for (const auto& a : answers(2)) EXPECT_EQ(a, nullptr);
    ASSERT_TRUE(ends_above(last_on)) << "the window ended unlike the last action asked";
  }
  std::vector<std::string> burst;
  for (int i = 0; i < 100; ++i) burst.push_back(i % 2 == 0 ? "top-on" : "top-off");
  ask_together("second_screen_action", burst);
  EXPECT_EQ(answers(100).size(), 100u);
  EXPECT_TRUE(ends_above(false));
}

// Two toggles asked together: the second acts on what the first left.
TEST(TwoMonitors, TwoFullScreenTogglesAskedTogetherLeaveTheWindowAsItWas) {
  for (const char* command : {"second_screen_action", "radio_view_action"}) {
    SCOPED_TRACE(command);
    radio_on_second_monitor();
    test::HandClock hand(app());
    auto radio = app().get_window(kRadio);
    ask_together(command, {"fullscreen", "fullscreen"});
    for (const auto& a : answers(2)) EXPECT_EQ(a, nullptr);
    EXPECT_FALSE(*radio->is_fullscreen());
    EXPECT_FALSE(x_says_fullscreen(kRadio));
  }
}

size_t threads_of_this_process() {
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                                           std::filesystem::directory_iterator{}));
}

// Without a window manager, toggles that wait their turn hold no thread each,
// other commands answer meanwhile, and each toggle answers at its limit.
TEST(FrameAnswer, WaitingFullScreenTogglesHoldNoThreadEachAndAnswerAtTheirLimit) {
  radio_on_second_monitor();
  test::HandClock hand(app());
  test::StoppedWindowManager wm;
  ASSERT_TRUE(wm.stopped());
  const size_t threads_before = threads_of_this_process();
  constexpr size_t kToggles = 200;
  ask_together("second_screen_action", std::vector<std::string>(kToggles, "fullscreen"));
  auto& lines = app().state<lib::HostState>().window_lines;
  auto waiting = [&] {
    return lines.with([](lib::WindowLines& all) { return all.count(kRadio) ? all[kRadio].size() : size_t{0}; });
  };
  ASSERT_TRUE(gui().run_until([&] { return waiting() == kToggles - 1; })) << waiting() << " wait their turn";
  EXPECT_LE(threads_of_this_process(), threads_before + 8) << "threads before: " << threads_before;
  // Other commands answer meanwhile, the window's own sync commands and another window's tasks.
  auto listed = call_from(kRadio, "second_screen_displays");
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(listed->size(), 2u);
  auto opened = call_from(kWorkspace, "open_radio_view", "{mode: 'display'}");
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(waiting(), kToggles - 1) << "the clock stands still: no toggle has answered";
  hand.clock().advance(lib::kFullscreenLimit);
  for (const auto& a : answers(kToggles)) EXPECT_EQ(a, "Fullscreen unavailable.");
  EXPECT_EQ(waiting(), 0u);
  wm.resume();
  close_radio();
}

}  // namespace
}  // namespace kv3
