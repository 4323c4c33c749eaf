// The game overlay on the real engine under a window manager (KV3_NEEDS_WM:
// openbox) on an X server with two monitors (KV3_NEEDS_TWO_MONITORS: the
// primary 1920x1080 at 0,0, a second 1280x1024 right of it), rendered as
// users get it (KV3_DEFAULT_RENDERING:
// WebKit's compositing on), with a compositing manager (xcompmgr) that the
// tests start and stop: without one the overlay is refused and never mapped,
// and it closes when compositing stops, also when it stops while the overlay
// opens. Opened from the public workspace's page, it is first mapped over
// its whole display, never flashes a screen of one colour, lets the
// workspace show through, stays above and out of the taskbar; locked, the X
// server gives it an empty input shape and clicks reach the window below; its
// shortcut is pressed through XTest, both while the program holds the grab
// and while another client holds it (then the polling thread sees the keys),
// and means the key that types its letter in the keyboard layout in use,
// also after the layout or its group changed while the overlay was open.
// When its page fails, the error page keeps the workspace in sight around a
// readable panel whose Close closes the overlay. While a navigation is
// pending, the first click after a pointer path of several motions takes,
// and a pointer that left leaves no hover behind. The tests are many and
// slow (each opens the overlay afresh): they run as three programs
// (KV3_SHARDS=3).
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include "compositor.hpp"
#include "fake_service.hpp"
#include "game_view/overlay.hpp"
#include "game_view/settings.hpp"
#include "game_view/state.hpp"
#include "program_harness.hpp"
#include "screenshot.hpp"
#include "gtk_host.hpp"
// Last: Xlib's macros (Bool, Status, ...) would rename names in the headers above.
#include <gdk/gdkx.h>
#include "pointer_path.hpp"
#include "screen_shooter.hpp"
#include "x_client.hpp"

namespace kv3 {
namespace {

using test::FakeReply;
using test::Point;
using test::ScreenShooter;
using test::StandInGame;
using test::StripedWindow;
using test::ViewPointerWatch;
using test::XClient;
using test::click_here;

const std::string kWorkspace = "workspace-qdr-corp";
const std::string kOverlay = "game-overlay-qdr-corp";
// The overlay covers the primary display.
constexpr GdkRectangle kPrimaryDisplay{0, 0, 1920, 1080};

// While set, the stand-in service closes each connection for the overlay's
// page without an answer: the page fails to load.
std::atomic<bool> overlay_page_fails{false};
struct OverlayPageFailing {
  OverlayPageFailing() { overlay_page_fails = true; }
  ~OverlayPageFailing() { overlay_page_fails = false; }
};

// While set, the stand-in service holds each connection for the overlay's
// page without an answer: the load stays pending.
std::atomic<bool> overlay_page_held{false};
struct OverlayPageHeld {
  OverlayPageHeld() { overlay_page_held = true; }
  ~OverlayPageHeld() { overlay_page_held = false; }
};

// While one lives, the stand-in service holds each request for the
// overlay's page until `answer()` (or its end), then answers it: the load
// stays pending, then commits.
struct OverlayPageWaiting {
  static inline std::mutex mutex;
  static inline std::condition_variable changed;
  static inline bool waiting = false;
  OverlayPageWaiting() { set(true); }
  ~OverlayPageWaiting() { answer(); }
  void answer() { set(false); }
  static void set(bool on) {
    {
      std::lock_guard lock(mutex);
      waiting = on;
    }
    changed.notify_all();
  }
  // On the service's thread for the request.
  static void wait_while_waiting() {
    std::unique_lock lock(mutex);
    changed.wait(lock, [] { return !waiting; });
  }
};

test::FakeService& service() {
  static test::FakeService* s = [] {
    auto* s = new test::FakeService();
    s->route("GET", "/org/qdr-corp/kv-3",
             FakeReply::html("<!doctype html><title>KV-3</title><body style='margin:0;background:#2a9d4a'>"));
    s->route("GET", "/org/qdr-corp/game-overlay", [](const test::RecordedRequest&) {
      if (overlay_page_held) return FakeReply::never();
      OverlayPageWaiting::wait_while_waiting();
      if (overlay_page_fails) return FakeReply{.mode = FakeReply::Mode::CloseWithoutAnswer};
      return FakeReply::html("<!doctype html><title>overlay</title><body style='margin:0'>"
                             "<script>window.views = []; window.clicks = 0; addEventListener('ulmix:game-view',"
                             " (e) => window.views.push(e.detail));"
                             " addEventListener('mousedown', () => window.clicks++);"
                             " window.keys = []; addEventListener('keydown', (e) => window.keys.push(e.key));"
                             " window.pointer = [];"
                             " for (const type of ['mousemove', 'mouseover', 'mousedown', 'mouseup'])"
                             " addEventListener(type, (e) => window.pointer.push([type, e.clientX, e.clientY, e.buttons]));"
                             "</script>");
    });
    return s;
  }();
  return *s;
}

// The program as run() starts it, its service routed to the stand-in.
testing::GuiHarness& gui() { return testing::program_harness_with_setup(service()); }

// The workspace page's colour, which shows wherever nothing covers it.
constexpr unsigned kWorkspaceGreen = 0x2a9d4a;

test::Compositor& compositor() {
  static test::Compositor c;
  return c;
}
// A compositing manager runs (or none does), and the program has seen it.
bool composited(bool wanted) {
  if (wanted) {
    EXPECT_TRUE(compositor().start()) << "xcompmgr could not be started";
  } else {
    compositor().stop();
  }
  return gui().run_until([&] { return gui().app().screen_composited() == wanted; });
}

const std::vector<KeySym> kShortcut{XK_Control_L, XK_Alt_L, XK_i};

host::Json views() {
  auto r = gui().eval(kOverlay, "return window.views;");
  return r ? *r : host::Json::array();
}
Result<host::Json> call_from(const std::string& label, const std::string& command, const std::string& args = "{}") {
  return gui().eval(label, "return await window.__KV3_HOST__.invoke('" + command + "', " + args + ");");
}
// The page asks for the state event and gets it.
host::Json status() {
  const size_t before = views().size();
  EXPECT_TRUE(call_from(kOverlay, "game_overlay_action", "{action: 'status'}"));
  EXPECT_TRUE(gui().run_until([&] { return views().size() > before; }));
  return views().back();
}

// Whether the calling thread is named `name` (as far as the system keeps it).
bool thread_named(std::string_view name) {
  char own[16] = {};
  pthread_getname_np(pthread_self(), own, sizeof own);
  return name.substr(0, sizeof own - 1) == own;
}

bool poll_thread_running() {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name == game_view::kPollThreadName.substr(0, 15)) return true;  // the system keeps 15 bytes
  }
  return false;
}

// Opens the overlay from the workspace page (or brings it back unlocked);
// answers its X window once the window manager lists it.
Window open_overlay_window(XClient& x) {
  auto& g = gui();
  EXPECT_TRUE(composited(true));
  EXPECT_TRUE(g.wait_loaded(kWorkspace, service().origin() + "/org/qdr-corp/kv-3"));
  auto opened = call_from(kWorkspace, "open_game_overlay");
  EXPECT_TRUE(opened) << opened.error();
  Window w = 0;
  EXPECT_TRUE(g.run_until([&] { return (w = x.client_titled("Game overlay")) != 0; }));
  return w;
}

// The same, once its page has loaded.
Window open_overlay(XClient& x) {
  Window w = open_overlay_window(x);
  EXPECT_TRUE(gui().wait_loaded(kOverlay, service().origin() + "/org/qdr-corp/game-overlay"));
  return w;
}

void close_overlay() {
  auto& g = gui();
  auto overlay = g.app().get_window(kOverlay);
  if (!overlay) return;
  // The error page cannot ask: it is closed as its title bar would.
  if (!call_from(kOverlay, "game_overlay_action", "{action: 'close'}")) (void)overlay->close();
  EXPECT_TRUE(g.run_until([] { return !gui().app().get_window(kOverlay); }));
}

// Opens the overlay afresh and waits until its page fills the 1920 x 1080
// display from the top-left corner; answers the overlay (none when it did
// not) and sets `xid` to its X window.
host::WindowPtr open_full_screen_overlay(XClient& x, Window& xid) {
  close_overlay();
  xid = open_overlay(x);
  auto window = gui().app().get_window(kOverlay);
  const bool full = xid && window && gui().run_until([&] {
    auto size = window->inner_size();
    auto at = window->inner_position();
    return size && at && *size == host::PhysicalSize{1920, 1080} && *at == host::PhysicalPosition{0, 0};
  });
  return full ? window : nullptr;
}

// The colour at the middle of the workspace's page on a shot of the whole screen.
unsigned workspace_colour_in(GdkPixbuf* shot) {
  auto workspace = gui().app().get_window(kWorkspace);
  auto at = workspace ? workspace->inner_position() : Result<host::PhysicalPosition>(fail("gone"));
  auto size = workspace ? workspace->inner_size() : Result<host::PhysicalSize>(fail("gone"));
  if (!shot || !at || !size) return 0xffffffff;
  return testing::pixel_of(shot, at->x + size->width / 2, at->y + size->height / 2);
}

// Waits until the screen shows the workspace's page at its middle (once it
// has painted), with `controls` kept hidden: a web process slow under load
// shows it. The last shot is saved as <name>.png.
::testing::AssertionResult workspace_seen(const std::string& name) {
  unsigned seen = 0;
  GdkPixbuf* shot = nullptr;
  const bool found = gui().run_until([&] {
    if (gui().visible("controls")) (void)gui().app().get_window("controls")->hide();
    if (shot) g_object_unref(shot);
    shot = testing::whole_screen();
    seen = workspace_colour_in(shot);
    return seen == kWorkspaceGreen;
  });
  testing::save_shot(shot, name);
  if (shot) g_object_unref(shot);
  if (found) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << std::hex << "the middle of the workspace's page shows " << seen;
}

// A test of the overlay with an X connection of its own, as another client
// has: the overlay is closed when the test starts and when it ends.
class GameOverlay : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(x.d);
    close_overlay();
  }
  void TearDown() override { close_overlay(); }

  XClient x;
  Window overlay = 0;  // the overlay's X window, once open
};

// The overlay opened afresh, its page loaded.
class OpenedGameOverlay : public GameOverlay {
 protected:
  void SetUp() override {
    GameOverlay::SetUp();
    if (HasFatalFailure()) return;
    overlay = open_overlay(x);
    ASSERT_NE(overlay, 0u);
  }
};

// The overlay opened afresh, its page filling the primary display.
class FullScreenGameOverlay : public GameOverlay {
 protected:
  void SetUp() override {
    GameOverlay::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(open_full_screen_overlay(x, overlay));
  }
};

TEST_F(GameOverlay, WithoutACompositorTheOpeningAnswersAndNoFullScreenWindowIsMapped) {
  ASSERT_TRUE(composited(false));
  ASSERT_TRUE(gui().wait_loaded(kWorkspace, service().origin() + "/org/qdr-corp/kv-3"));
  // Every window mapped from now on is told to the test (openbox maps frames on the root).
  XSelectInput(x.d, DefaultRootWindow(x.d), SubstructureNotifyMask);
  XSync(x.d, False);

  auto opened = gui().eval(kWorkspace,
                           "try { await window.__KV3_HOST__.invoke('open_game_overlay', {}); return 'opened'; }"
                           " catch (e) { return String(e); }");
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(*opened, std::string(game_view::kNeedsCompositor));
  EXPECT_FALSE(gui().app().get_window(kOverlay));

  // A window of the test's own, mapped after the answer, marks the point by
  // which an overlay's mapping would have been told.
  const Window own = x.own_window();
  XWindowAttributes attributes{};
  ASSERT_TRUE(gui().run_until([&] { return XGetWindowAttributes(x.d, own, &attributes) && attributes.map_state == IsViewable; }));
  XSync(x.d, False);
  const int screen_w = DisplayWidth(x.d, DefaultScreen(x.d)), screen_h = DisplayHeight(x.d, DefaultScreen(x.d));
  XEvent e;
  while (XCheckTypedWindowEvent(x.d, DefaultRootWindow(x.d), MapNotify, &e)) {
    if (!XGetWindowAttributes(x.d, e.xmap.window, &attributes)) continue;
    EXPECT_FALSE(attributes.width >= screen_w && attributes.height >= screen_h)
        << "a window of " << attributes.width << "x" << attributes.height << " was mapped";
  }
  XSelectInput(x.d, DefaultRootWindow(x.d), NoEventMask);
  XDestroyWindow(x.d, own);
  XSync(x.d, False);
  EXPECT_EQ(x.client_titled("Game overlay"), 0u);

  // The workspace stands uncovered.
  EXPECT_TRUE(workspace_seen("overlay_without_compositor"));
}

TEST_F(FullScreenGameOverlay, WithACompositorTheOverlayShowsTheWorkspaceThroughAndClosesWhenCompositingStops) {
  // The page is drawn clear: the workspace shows through the whole-screen overlay.
  EXPECT_TRUE(workspace_seen("overlay_with_compositor"));

  ASSERT_TRUE(composited(false));
  EXPECT_TRUE(gui().run_until([] { return !gui().app().get_window(kOverlay); }));
  EXPECT_TRUE(gui().run_until([&] { return x.client_titled("Game overlay") == 0; }));
  EXPECT_TRUE(gui().app().get_window(kWorkspace)) << "the workspace stays";
  EXPECT_TRUE(gui().run_until([] { return !poll_thread_running(); })) << "closed as its close action closes it";
}

TEST_F(FullScreenGameOverlay, OpeningFillsTheDisplayAboveOtherWindowsAndOutOfTheTaskbar) {
  EXPECT_TRUE(gui().run_until([&] {
    return x.has_state(overlay, "_NET_WM_STATE_ABOVE") && x.has_state(overlay, "_NET_WM_STATE_SKIP_TASKBAR");
  }));
  // The host reads keep-above back from the window manager.
  auto above = [](const std::string& label) {
    auto answer = gui().app().get_window(label)->is_always_on_top();
    return answer && *answer;
  };
  EXPECT_TRUE(above(kOverlay));
  EXPECT_FALSE(above(kWorkspace));
  EXPECT_TRUE(poll_thread_running());
}

TEST_F(OpenedGameOverlay, LockedTheOverlayLetsClicksThroughAndUnlockedItTakesThemAndTheFocus) {
  // A window of another client below the overlay, listening for clicks.
  Window below = XCreateSimpleWindow(x.d, DefaultRootWindow(x.d), 100, 100, 300, 200, 0, 0, 0);
  XSelectInput(x.d, below, ButtonPressMask | StructureNotifyMask);
  XStoreName(x.d, below, "below");
  XMapWindow(x.d, below);
  XSync(x.d, False);
  XWindowAttributes attributes{};
  ASSERT_TRUE(gui().run_until([&] {
    return XGetWindowAttributes(x.d, below, &attributes) && attributes.map_state == IsViewable;
  }));
  int cx = 0, cy = 0;
  Window child;
  XTranslateCoordinates(x.d, below, DefaultRootWindow(x.d), 150, 100, &cx, &cy, &child);
  auto click = [&] {
    XTestFakeMotionEvent(x.d, -1, cx, cy, CurrentTime);
    XTestFakeButtonEvent(x.d, 1, True, CurrentTime);
    XTestFakeButtonEvent(x.d, 1, False, CurrentTime);
    XSync(x.d, False);
  };
  // X sends a click where the input shapes put the pointer, and the overlay's
  // frame takes the overlay's shape only once the window manager has copied
  // it: a click is made once X puts the pointer on `client`'s frame.
  auto pointer_on = [&](Window client) {
    XTestFakeMotionEvent(x.d, -1, cx, cy, CurrentTime);
    XSync(x.d, False);
    return x.top_level_under_pointer() == x.top_level_of(client);
  };
  XEvent e;
  auto below_clicked = [&] { return XCheckTypedWindowEvent(x.d, below, ButtonPress, &e) == True; };
  auto page_clicks = [] {
    auto n = gui().eval(kOverlay, "return window.clicks;");
    return n && n->is_number() ? n->get<int>() : -1;
  };

  ASSERT_TRUE(call_from(kOverlay, "game_overlay_action", "{action: 'lock'}"));
  EXPECT_EQ(views().back()["locked"], true);
  EXPECT_TRUE(gui().run_until([&] { return x.input_rectangles(overlay) == 0 && !x.accepts_input(overlay); }));
  EXPECT_TRUE(gui().run_until([&] { return pointer_on(below); })) << "X puts the pointer on the window below";
  const int clicks = page_clicks();
  click();
  EXPECT_TRUE(gui().run_until(below_clicked)) << "a click on the locked overlay reaches the window below";

  ASSERT_TRUE(call_from(kOverlay, "game_overlay_action", "{action: 'unlock'}"));
  EXPECT_EQ(views().back()["locked"], false);
  EXPECT_TRUE(gui().run_until([&] { return x.input_rectangles(overlay) > 0 && x.accepts_input(overlay); }));
  EXPECT_TRUE(gui().run_until([&] {
    auto focused = gui().app().get_window(kOverlay)->is_focused();
    return focused && *focused;
  }));
  EXPECT_TRUE(gui().run_until([&] { return pointer_on(overlay); })) << "X puts the pointer on the overlay";
  click();
  EXPECT_TRUE(gui().run_until([&] { return page_clicks() > clicks; })) << "the unlocked overlay takes the click";
  XSync(x.d, False);
  EXPECT_FALSE(below_clicked());
  XDestroyWindow(x.d, below);
  XSync(x.d, False);
}

// Waits until the last toggle is a spacing old: a toggle within the spacing
// (of an earlier test, say) would swallow the next press.
void wait_toggle_spacing() {
  auto& app = gui().app();
  ASSERT_TRUE(gui().run_until([&] {
    auto last = game_view::read_field(app.state<game_view::State>().last_toggle);
    return last && (!*last || app.clock()->now() - **last >= game_view::kToggleSpacing);
  }));
}

// How long a player's key press lasts at least: the polling thread sees the
// keys too.
constexpr auto kPressLasts = std::chrono::milliseconds(60);

// Holds the keys `codes` of a shortcut until `heard` holds (and a press has
// lasted), then lets go; whether it was heard.
bool press_shortcut_keys(XClient& x, const std::function<bool()>& heard, const std::vector<KeyCode>& codes) {
  wait_toggle_spacing();
  const auto pressed = std::chrono::steady_clock::now();
  test::press_key_codes(x.d, codes, true);
  const bool was_heard =
      gui().run_until([&] { return heard() && std::chrono::steady_clock::now() - pressed >= kPressLasts; });
  EXPECT_TRUE(was_heard);
  test::press_key_codes(x.d, {codes.rbegin(), codes.rend()}, false);
  return was_heard;
}

// The same for the shortcut `keys`.
bool press_shortcut(XClient& x, const std::function<bool()>& heard, const std::vector<KeySym>& keys = kShortcut) {
  return press_shortcut_keys(x, heard, test::key_codes(x.d, keys));
}

// The page heard the lock state `locked` last.
std::function<bool()> page_hears_locked(bool locked) {
  return [locked] {
    auto v = views();
    return !v.empty() && v.back()["locked"] == locked;
  };
}

// The program holds the overlay locked (or unlocked), and the X server gives
// it the input shape that goes with it.
std::function<bool()> locked_is(XClient& x, Window overlay, bool locked) {
  return [&x, overlay, locked] {
    auto now = game_view::read_field(gui().app().state<game_view::State>().locked);
    return now && *now == locked && (x.input_rectangles(overlay) == 0) == locked;
  };
}

// The keys the overlay's page heard.
std::vector<std::string> page_keys() {
  auto keys = gui().eval(kOverlay, "return window.keys;");
  return keys && keys->is_array() ? keys->get<std::vector<std::string>>() : std::vector<std::string>{"(unreadable)"};
}

bool window_focused(const std::string& label) {
  auto window = gui().app().get_window(label);
  auto focused = window ? window->is_focused() : Result<bool>(fail("gone"));
  return focused && *focused;
}

// Road names as test names: letters and digits only.
std::string road_test_name(const char* road) {
  std::string name;
  bool upper = true;
  for (const char* c = road; *c; ++c) {
    if (!std::isalnum(static_cast<unsigned char>(*c))) {
      upper = true;
      continue;
    }
    name += upper ? char(std::toupper(static_cast<unsigned char>(*c))) : *c;
    upper = false;
  }
  return name;
}

// The game's keys after a lock go back to the window that had them at the
// unlock, else to the window under the pointer that takes keys (an
// application window, or a top-level window no window manager manages, never
// one that lets clicks through or another program's menu), never to the
// program's own windows or to a window that took the game's X id after it
// closed, also when that window closes in the turn of the program's loop
// that locks. A lock right after an unlock, whose request for the keys the
// window manager grants only after the lock, leaves them there too. The
// workspace window, used by the player on the other display before, is the
// window manager's choice when the keys are left to no window.
enum class KeysBefore { GameHasKeys, NoWindowHasKeys };
enum class KeysMeanwhile { Nothing, GameHidden, GameClosed, GameClosedAndItsIdTaken };
// What the pointer is over: a managed window, one no window manager manages
// (a game made full-screen without one), a managed one below a window that
// lets clicks through, or a managed one below another program's menu (a
// small window no window manager manages).
enum class KeysUnder { Managed, Unmanaged, BelowAClickThroughWindow, BelowAnotherProgramsMenu };
enum class KeysLock {
  ByTheShortcut,
  // The window manager stopped, the overlay's frame keeps taking input at
  // the pointer: the program looks below it.
  ByTheShortcutWithTheWindowManagerStopped,
  // Unlocked and locked at once from the page while the window manager is
  // stopped, which then grants the unlock's request for the keys (after
  // the lock) and stays stopped.
  FromThePageRightAfterUnlocking,
  // In the turn of the program's loop that sees the game close and a new
  // window take its id: the game's end still waits in the program's queue.
  AsTheGameCloses,
};
struct KeysRoad {
  const char* road;
  KeysBefore before;
  KeysMeanwhile meanwhile;
  KeysUnder under;
  KeysLock lock;
};
const KeysRoad kKeysRoads[] = {
    {"the game had the keys", KeysBefore::GameHasKeys, KeysMeanwhile::Nothing, KeysUnder::Managed,
     KeysLock::ByTheShortcut},
    {"the game was hidden meanwhile", KeysBefore::GameHasKeys, KeysMeanwhile::GameHidden, KeysUnder::Managed,
     KeysLock::ByTheShortcut},
    {"the game was closed meanwhile", KeysBefore::GameHasKeys, KeysMeanwhile::GameClosed, KeysUnder::Managed,
     KeysLock::ByTheShortcut},
    {"no window had the keys, the game had them at an earlier unlock", KeysBefore::NoWindowHasKeys,
     KeysMeanwhile::Nothing, KeysUnder::Managed, KeysLock::ByTheShortcut},
    {"the game was closed meanwhile and a new window took its id", KeysBefore::GameHasKeys,
     KeysMeanwhile::GameClosedAndItsIdTaken, KeysUnder::Managed, KeysLock::ByTheShortcut},
    {"the game closed and a new window took its id as the overlay locked", KeysBefore::GameHasKeys,
     KeysMeanwhile::GameClosedAndItsIdTaken, KeysUnder::Managed, KeysLock::AsTheGameCloses},
    {"locked from the page right after unlocking", KeysBefore::GameHasKeys, KeysMeanwhile::Nothing,
     KeysUnder::Managed, KeysLock::FromThePageRightAfterUnlocking},
    {"the game was closed meanwhile, an unmanaged window under the pointer", KeysBefore::GameHasKeys,
     KeysMeanwhile::GameClosed, KeysUnder::Unmanaged, KeysLock::ByTheShortcut},
    {"the game was closed meanwhile, a click-through window above the one under the pointer",
     KeysBefore::GameHasKeys, KeysMeanwhile::GameClosed, KeysUnder::BelowAClickThroughWindow,
     KeysLock::ByTheShortcutWithTheWindowManagerStopped},
    {"the game was closed meanwhile, a menu of another program above the one under the pointer",
     KeysBefore::GameHasKeys, KeysMeanwhile::GameClosed, KeysUnder::BelowAnotherProgramsMenu,
     KeysLock::ByTheShortcut},
};

void PrintTo(const KeysRoad& road, std::ostream* out) { *out << road.road; }

// The overlay opened afresh, the workspace window moved to the other display
// (the player used it there before) and put back at the end.
class LockingTheFocusedOverlay : public OpenedGameOverlay, public ::testing::WithParamInterface<KeysRoad> {
 protected:
  void SetUp() override {
    OpenedGameOverlay::SetUp();
    if (HasFatalFailure()) return;
    workspace = gui().app().get_window(kWorkspace);
    ASSERT_TRUE(workspace);
    auto at = workspace->outer_position();
    ASSERT_TRUE(at);
    workspace_at = *at;
    ASSERT_TRUE(workspace->set_position({2100, 100}));
    ASSERT_TRUE(gui().run_until([&] {
      auto at = workspace->outer_position();
      return at && at->x >= 1920;
    })) << "the workspace moved to the other display";
  }
  void TearDown() override {
    OpenedGameOverlay::TearDown();
    if (workspace && workspace_at) {
      EXPECT_TRUE(workspace->set_position(*workspace_at));
    }
  }

  host::WindowPtr workspace;
  std::optional<host::PhysicalPosition> workspace_at;
};

TEST_P(LockingTheFocusedOverlay, GivesTheKeysBackToTheWindowThatHadThemElseToTheOneUnderThePointer) {
  const auto& [road, before, meanwhile, under, lock] = GetParam();
  StandInGame under_pointer(gui(), "under the pointer", 700);
  auto game = std::make_unique<StandInGame>(gui(), "game", 100);
  // GDK may have met the game's window (a foreign window of its own naming
  // it), as it meets windows that its events name.
  g_autoptr(GdkWindow) met = gdk_x11_window_foreign_new_for_display(gdk_display_get_default(), game->w);
  std::unique_ptr<StandInGame> stranger, unmanaged, click_through, menu;
  if (under == KeysUnder::Unmanaged) {
    unmanaged = std::make_unique<StandInGame>(gui(), "unmanaged", 700, true, false);
    unmanaged->cover(kPrimaryDisplay);
  }
  if (under == KeysUnder::BelowAClickThroughWindow) {
    click_through = std::make_unique<StandInGame>(gui(), "click-through", 700);
    click_through->let_clicks_through();
  }
  if (under == KeysUnder::BelowAnotherProgramsMenu) menu = std::make_unique<StandInGame>(gui(), "menu", 750, true, false);
  // The window under the pointer that takes the keys when the game does not.
  StandInGame& pointed = unmanaged ? *unmanaged : under_pointer;
  (menu ? *menu : pointed).point_at_middle();
  ASSERT_TRUE(press_shortcut(x, locked_is(x, overlay, true)));
  if (click_through) {
    ASSERT_TRUE(gui().run_until([&] {
      pointed.point_at_middle();
      return x.top_level_under_pointer() == x.top_level_of(pointed.w);
    })) << "X looks through the click-through window";
  }
  // The player used the program's workspace window last, then the game.
  ASSERT_TRUE(workspace->set_focus());
  ASSERT_TRUE(gui().run_until([] { return window_focused(kWorkspace); }));
  game->take_focus();
  // Left to no window (PointerRoot), the keys stay so only while no window
  // manager gives them to a window of its choice.
  std::optional<test::StoppedWindowManager> wm_stopped;
  if (before == KeysBefore::NoWindowHasKeys) {
    ASSERT_TRUE(press_shortcut(x, locked_is(x, overlay, false)));
    ASSERT_TRUE(press_shortcut(x, locked_is(x, overlay, true)));
    ASSERT_TRUE(gui().run_until([&] { return game->focused(); }));
    wm_stopped.emplace();
    ASSERT_TRUE(wm_stopped->stopped());
    XSetInputFocus(x.d, PointerRoot, RevertToPointerRoot, CurrentTime);
    XSync(x.d, False);
  }
  if (lock == KeysLock::FromThePageRightAfterUnlocking) {
    wm_stopped.emplace();
    ASSERT_TRUE(wm_stopped->stopped());
    ASSERT_TRUE(gui().eval(kOverlay, "const host = window.__KV3_HOST__;"
                                     " host.invoke('game_overlay_action', {action: 'unlock'});"
                                     " await host.invoke('game_overlay_action', {action: 'lock'}); return true;"));
    ASSERT_TRUE(gui().run_until(locked_is(x, overlay, true)));
    // The window manager grants the unlock's request for the keys now.
    XSetInputFocus(x.d, overlay, RevertToPointerRoot, CurrentTime);
    XSync(x.d, False);
    ASSERT_TRUE(gui().run_until([&] { return game->focused(); })) << "the locked overlay gave the keys back";
  } else {
    ASSERT_TRUE(press_shortcut(x, locked_is(x, overlay, false)));
    // The player's click gives the unlocked overlay the keys where no window
    // manager does.
    if (wm_stopped) XSetInputFocus(x.d, overlay, RevertToPointerRoot, CurrentTime);
    // GTK counts the overlay active once the window manager says so.
    ASSERT_TRUE(gui().run_until([&] { return x.focus_within(overlay) && (wm_stopped || window_focused(kOverlay)); }))
        << "unlocked, the overlay takes the keys";
  }
  if (meanwhile == KeysMeanwhile::GameHidden) game->show(false);
  if (meanwhile == KeysMeanwhile::GameClosed || meanwhile == KeysMeanwhile::GameClosedAndItsIdTaken) {
    const Window id = game->w;
    game.reset();
    if (meanwhile == KeysMeanwhile::GameClosedAndItsIdTaken) {
      // Once the X server has freed the game's client, the next gets its
      // ids. It frees the client a moment after its windows, so a client
      // that came too early is closed and the next tried. Unmanaged, the
      // new window is shown without a turn of the program's loop. The
      // window manager lets go of the game first, as it would of a game
      // that quit: late, it would hide the new window that has its id.
      ASSERT_TRUE(x.gone(id));
      ASSERT_TRUE(x.unlisted(id));
      for (int attempt = 0; attempt < 500 && (!stranger || stranger->w != id); ++attempt) {
        if (stranger) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        stranger.reset();
        stranger = std::make_unique<StandInGame>(gui(), "stranger", 100, false, lock != KeysLock::AsTheGameCloses);
      }
      ASSERT_EQ(stranger->w, id) << "the X server gave the new window another id";
    }
  }
  if (lock == KeysLock::AsTheGameCloses) {
    auto window = gui().app().get_window(kOverlay);
    ASSERT_TRUE(window && game_view::set_overlay_locked(gui().app(), *window, true));
  } else if (lock != KeysLock::FromThePageRightAfterUnlocking) {
    if (lock == KeysLock::ByTheShortcutWithTheWindowManagerStopped) {
      wm_stopped.emplace();
      ASSERT_TRUE(wm_stopped->stopped());
    }
    ASSERT_TRUE(press_shortcut(x, locked_is(x, overlay, true)));
  }
  // Typed after the lock: the taker gets every key, the last one marking
  // that none went elsewhere before it; the wait ends as soon as it went
  // anywhere else.
  StandInGame& taker = meanwhile == KeysMeanwhile::Nothing && before == KeysBefore::GameHasKeys ? *game : pointed;
  std::vector<StandInGame*> others;
  for (auto* window : {game.get(), stranger.get(), unmanaged.get(), click_through.get(), menu.get(), &under_pointer})
    if (window && window != &taker) others.push_back(window);
  ASSERT_TRUE(gui().eval(kOverlay, "window.keys = []; return true;"));
  for (auto* window : others) window->forget();
  taker.forget();
  for (KeySym key : {XK_k, XK_v, XK_m}) test::type_chord({key}, x.d);
  EXPECT_TRUE(gui().run_until([&] {
    const auto page = page_keys();
    return taker.was_given(XK_m) || std::find(page.begin(), page.end(), "m") != page.end() ||
           window_focused(kWorkspace) ||
           std::any_of(others.begin(), others.end(), [](StandInGame* other) { return other->was_given(XK_m); });
  }));
  std::string given_instead;
  for (auto* other : others)
    if (!other->heard.empty()) given_instead += " '" + other->name + "'";
  EXPECT_EQ(taker.heard, (std::vector<KeySym>{XK_k, XK_v, XK_m})) << "given instead to:" << given_instead;
  EXPECT_FALSE(window_focused(kWorkspace)) << "the keys went to the workspace window";
  // The shortcut's own keys may reach the page late: only the typed ones count.
  const auto page = page_keys();
  EXPECT_TRUE(std::none_of(page.begin(), page.end(), [](const std::string& key) { return key == "k" || key == "v" || key == "m"; }))
      << "the overlay's page heard " << host::Json(page).dump();
  if (wm_stopped) {
    wm_stopped->resume();
    // The window manager has caught up with what it was asked meanwhile.
    ASSERT_TRUE(x.bring_to_front(under_pointer.w));
  }
}

INSTANTIATE_TEST_SUITE_P(GameOverlay, LockingTheFocusedOverlay, ::testing::ValuesIn(kKeysRoads),
                         [](const auto& info) { return road_test_name(info.param.road); });

// Waits until the program has handled every event the X server sent it for
// the overlay's window so far: a property the test changes on that window
// reaches the program after them.
bool program_caught_up_with(XClient& x, Window overlay) {
  auto shown = std::dynamic_pointer_cast<host::gtk::GtkWebWindow>(gui().app().get_window(kOverlay));
  if (!shown) return false;
  static constexpr const char* kMark = "KV3_TEST_MARK";
  bool heard = false;
  const gulong handler = g_signal_connect(shown->window(), "property-notify-event",
      G_CALLBACK(+[](GtkWidget*, GdkEventProperty* e, gpointer p) -> gboolean {
        if (e->atom == gdk_atom_intern_static_string(kMark)) *static_cast<bool*>(p) = true;
        return FALSE;
      }), &heard);
  const long value = 1;
  XChangeProperty(x.d, overlay, x.atom(kMark), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&value), 1);
  XSync(x.d, False);
  const bool caught_up = gui().run_until([&] { return heard; });
  g_signal_handler_disconnect(shown->window(), handler);
  return caught_up;
}

// A focus that reaches the locked overlay (the window manager granting the
// unlock's request late) is handed back at once and is no focus of the
// overlay's: the program hears of none, neither of it coming nor going.
TEST_F(OpenedGameOverlay, ALockedOverlayHandsAFocusBackWithoutTellingTheProgramItHadIt) {
  auto window = gui().app().get_window(kOverlay);
  ASSERT_TRUE(window);
  // The game has the keys when the overlay is unlocked, then locked again.
  StandInGame game(gui(), "game", 100);
  ASSERT_TRUE(press_shortcut(x, locked_is(x, overlay, true)));
  game.take_focus();
  ASSERT_TRUE(press_shortcut(x, locked_is(x, overlay, false)));
  ASSERT_TRUE(gui().run_until([&] { return x.focus_within(overlay) && window_focused(kOverlay); }));
  ASSERT_TRUE(press_shortcut(x, locked_is(x, overlay, true)));
  ASSERT_TRUE(gui().run_until([&] { return game.focused(); }));
  // What the program hears of the overlay's focus from now on.
  auto heard = std::make_shared<std::vector<bool>>();
  window->on_event([heard](const host::WindowEvent& e) {
    if (e.kind == host::WindowEvent::Kind::Focused) heard->push_back(e.focused);
  });
  {
    test::StoppedWindowManager wm_stopped;
    ASSERT_TRUE(wm_stopped.stopped());
    XSetInputFocus(x.d, overlay, RevertToPointerRoot, CurrentTime);
    XSync(x.d, False);
    // Only the overlay moves the keys on from where the test put them.
    ASSERT_TRUE(gui().run_until([&] { return game.focused(); })) << "the locked overlay gave the keys back";
    // The overlay's focus-out came before this mark.
    ASSERT_TRUE(program_caught_up_with(x, overlay));
  }
  EXPECT_TRUE(heard->empty()) << "the program heard the overlay's focus change " << heard->size() << " times";
}

TEST_F(OpenedGameOverlay, TheGrabbedShortcutTogglesOncePerPress) {
  auto before = status();
  ASSERT_EQ(before["locked"], false);
  ASSERT_EQ(before["conflict"], false);
  ASSERT_EQ(before["shortcut"], "Ctrl+Alt+I");
  EXPECT_FALSE(x.grab_ctrl_alt_i()) << "the program holds the grab";

  const size_t heard = views().size();
  press_shortcut(x, page_hears_locked(true));
  EXPECT_EQ(status()["locked"], true);
  auto v = views();
  EXPECT_EQ(v.size(), heard + 2) << "one toggle, then the status asked for: " << v.dump();
  EXPECT_EQ(v[heard]["version"], 3);
  EXPECT_EQ(v[heard]["inGame"], true);
}

TEST_F(GameOverlay, AShortcutHeldByAnotherClientStillTogglesThroughThePollingThread) {
  ASSERT_TRUE(x.grab_ctrl_alt_i()) << "closing the overlay let its grab go";
  open_overlay(x);
  ASSERT_EQ(status()["conflict"], true);
  press_shortcut(x, page_hears_locked(true));
}

// Saves the overlay shortcut as the page would, the next test's default again
// when it ends (the setting outlives the overlay).
struct SavedShortcut {
  explicit SavedShortcut(const std::string& accelerator) {
    EXPECT_TRUE(call_from(kOverlay, "game_overlay_shortcut", "{accelerator: '" + accelerator + "'}"));
  }
  ~SavedShortcut() {
    auto& app = gui().app();
    (void)game_view::register_overlay_shortcut(app, *game_view::parse_overlay_shortcut("Ctrl+Alt+I"), true);
  }
};

// The number of times the lock the page heard changed from the `from`th
// state event on.
int lock_changes_since(size_t from) {
  const auto v = views();
  int changes = 0;
  for (size_t i = from + 1; i < v.size(); ++i) changes += v[i]["locked"] != v[i - 1]["locked"];
  return changes;
}

// A combination saved as the shortcut from the keydown of its own keys (as a
// capture field on the page would) is no press until let go; a shortcut
// changed while the old one is held leaves the new one's first press
// toggling, though no one heard the old one let go.
TEST_F(OpenedGameOverlay, AShortcutSavedWhileKeysAreHeldTogglesTheLockFromItsNextPressOn) {
  const std::vector<KeySym> ctrl_alt_k{XK_Control_L, XK_Alt_L, XK_k};
  const struct {
    const char* road;
    const std::vector<KeySym>& held;  // while Ctrl+Alt+K is saved
  } roads[] = {{"saved from the keydown of its own keys", ctrl_alt_k},
               {"saved while the old shortcut is held", kShortcut}};
  for (const auto& [road, held] : roads) {
    SCOPED_TRACE(road);
    ASSERT_TRUE(call_from(kOverlay, "game_overlay_shortcut", "{accelerator: 'Ctrl+Alt+I'}"));
    wait_toggle_spacing();
    const bool old_held = &held == &kShortcut;
    const bool locked = views().back()["locked"] == true;
    test::press_keys(x.d, held, true);
    // The old shortcut's press toggles.
    if (old_held) {
      ASSERT_TRUE(gui().run_until(page_hears_locked(!locked)));
    }
    const size_t from = views().size() - 1;
    {
      const auto saving = std::chrono::steady_clock::now();
      SavedShortcut saved("Ctrl+Alt+K");
      // The keys stay down as long as a press lasts.
      ASSERT_TRUE(gui().run_until([&] { return std::chrono::steady_clock::now() - saving >= kPressLasts; }));
      test::press_keys(x.d, {held.rbegin(), held.rend()}, false);
      // A press that follows within one round of the polling thread would be
      // taken for the one held since before.
      auto& state = gui().app().state<game_view::State>();
      ASSERT_TRUE(gui().run_until([&] { return !game_view::shortcut_held_when_registered(state); }))
          << "the program heard the keys let go";
      const bool toggled_to = old_held ? locked : !locked;
      press_shortcut(x, page_hears_locked(toggled_to), ctrl_alt_k);
      status();  // after any toggle of that press
      EXPECT_EQ(lock_changes_since(from), 1) << views().dump();
    }
  }
}

TEST_F(OpenedGameOverlay, ClosingTheOverlayEndsThePollingThreadAndLetsTheShortcutGo) {
  EXPECT_TRUE(poll_thread_running());
  close_overlay();
  EXPECT_TRUE(gui().run_until([] { return !poll_thread_running(); }));
  EXPECT_TRUE(x.grab_ctrl_alt_i());
}

// ---------------- the keyboard layout ----------------

// The real clock, counting the rounds of the overlay shortcut's polling
// thread: it begins a wait at the end of each, once it has read the keyboard
// and posted to the program's loop what it made of the reading.
class PollRoundClock : public Clock {
 public:
  Steady::time_point now() const override { return real_->now(); }
  Wall::time_point wall_now() const override { return real_->wall_now(); }
  bool wait_until(Steady::time_point deadline, const std::function<bool()>& wake) override {
    if (thread_named(game_view::kPollThreadName)) ++rounds_;
    return real_->wait_until(deadline, wake);
  }
  void notify() override { real_->notify(); }

  // Runs the program's loop until the polling thread has read the keyboard
  // after this call and what it made of that reading has run there: of the
  // rounds it ends from now, the second read the keyboard after now and
  // posted its toggle, if any, ahead of the marker posted then.
  bool wait_poll_read_keyboard() {
    const uint64_t from = rounds_;
    if (!gui().run_until([&] { return rounds_ >= from + 2; })) return false;
    auto ran = std::make_shared<std::atomic<bool>>(false);
    gui().app().post_to_main([ran] { *ran = true; });
    return gui().run_until([ran] { return ran->load(); });
  }

 private:
  std::shared_ptr<Clock> real_ = system_clock();
  std::atomic<uint64_t> rounds_{0};
};

// The keys that type I and G under the US layout, as a new client reads the
// key map (one that read it before may not have read it again yet).
struct UsKeys {
  KeyCode i = 0, g = 0;
};
UsKeys us_keys() {
  EXPECT_EQ(std::system("setxkbmap -layout us"), 0);
  test::XDesk fresh;
  return {XKeysymToKeycode(fresh.display(), XK_i), XKeysymToKeycode(fresh.display(), XK_g)};
}

// Keyboard layouts set as a user sets them, while the overlay is open: the
// key map saved first comes back at the end, in its first group, for the
// next test on this X server.
class GameOverlayUnderLayouts : public GameOverlay {
 protected:
  void SetUp() override {
    GameOverlay::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(std::system(("xkbcomp -xkb \"$DISPLAY\" " + saved_map_).c_str()), 0);
    // The polling thread that starts with the overlay counts its rounds here.
    ASSERT_TRUE(gui().run_until([] { return !poll_thread_running(); }));
    gui().app().set_clock(clock_);
    overlay = open_overlay(x);
    ASSERT_NE(overlay, 0u);
  }
  void TearDown() override {
    GameOverlay::TearDown();
    gui().app().set_clock(nullptr);
    lock_group(0);
    EXPECT_EQ(std::system(("xkbcomp \"" + saved_map_ + "\" \"$DISPLAY\" 2>/dev/null").c_str()), 0);
    std::filesystem::remove(saved_map_);
  }
  void lock_group(int group) {
    XkbLockGroup(x.d, XkbUseCoreKbd, group);
    XSync(x.d, False);
  }

  // A layout as setxkbmap takes it, the group locked in it, the key that
  // types I then and the key that typed it under another layout or group.
  struct Layout {
    const char* name;
    std::string setxkbmap;
    int group;
    KeyCode types_i, other;
  };
  // Under each layout in turn, the lock shortcut's grab holds the key that
  // types I and no other, and Ctrl+Alt and that key toggle the lock while
  // Ctrl+Alt and the other key, held while the polling thread reads the
  // keyboard, do not.
  void expect_the_lock_follows(const std::vector<Layout>& layouts) {
    const KeyCode ctrl = XKeysymToKeycode(x.d, XK_Control_L), alt = XKeysymToKeycode(x.d, XK_Alt_L);
    auto& state = gui().app().state<game_view::State>();
    for (const auto& layout : layouts) {
      SCOPED_TRACE(layout.name);
      ASSERT_EQ(std::system(("setxkbmap " + layout.setxkbmap).c_str()), 0);
      lock_group(layout.group);
      // The program grabs the new key before it lets the old one go: the new
      // one is not tried before (the try would keep the program from it).
      ASSERT_TRUE(gui().run_until([&] {
        return !x.other_client_grabs_ctrl_alt(layout.other) && x.other_client_grabs_ctrl_alt(layout.types_i);
      })) << "the grab holds the key that types I, and only that key";
      const bool locked = *game_view::read_field(state.locked);
      ASSERT_TRUE(press_shortcut_keys(x, locked_is(x, overlay, !locked), {ctrl, alt, layout.types_i}));
      wait_toggle_spacing();
      test::press_key_codes(x.d, {ctrl, alt, layout.other}, true);
      const bool read = clock_->wait_poll_read_keyboard();
      test::press_key_codes(x.d, {layout.other, alt, ctrl}, false);
      ASSERT_TRUE(read) << "the polling thread read no keyboard";
      EXPECT_TRUE(locked_is(x, overlay, !locked)()) << "the other key toggled the lock";
    }
  }

  std::shared_ptr<PollRoundClock> clock_ = std::make_shared<PollRoundClock>();
  // The shards of this program run at once, each with an X server of its own.
  const std::string saved_map_ = ::testing::TempDir() + "kv3-key-map-" + std::to_string(getpid()) + ".xkb";
};

// Dvorak puts I on the key that types G under US, and C on the one that
// types I there.
TEST_F(GameOverlayUnderLayouts, TheLockShortcutFollowsALayoutSwitchedWhileTheOverlayIsOpen) {
  const auto us = us_keys();
  expect_the_lock_follows({{"US", "-layout us", 0, us.i, us.g},
                           {"to Dvorak", "-layout us -variant dvorak", 0, us.g, us.i},
                           {"back to US", "-layout us", 0, us.i, us.g}});
}

// Two layouts as desktops configure them, two groups of one key map: the
// shortcut's letter is the key that types it in the group in use, or, in a
// group that types it with no key, the key of another group that does.
TEST_F(GameOverlayUnderLayouts, TheLockShortcutTakesTheKeyOfItsLetterInTheGroupInUseOnly) {
  const auto us = us_keys();
  expect_the_lock_follows({{"US of US and Dvorak", "-layout us,dvorak", 0, us.i, us.g},
                           {"Dvorak of US and Dvorak", "-layout us,dvorak", 1, us.g, us.i},
                           {"US again", "-layout us,dvorak", 0, us.i, us.g},
                           {"Russian of US and Russian", "-layout us,ru", 1, us.i, us.g}});
}

// ---------------- the error page ----------------

// A part of the page as the page lays it out; the overlay's page covers the
// screen from its top-left corner, so these are screen places too.
struct PagePart {
  std::string name;
  GdkRectangle box{};
};

// Where the error page's panel and each of its texts lie.
std::vector<PagePart> error_page_parts() {
  auto parts = gui().eval(kOverlay,
                          "return ['main', 'h1', 'main > p:first-of-type', '#note', '#retry', '#close'].map((q) => {"
                          " const r = document.querySelector(q).getBoundingClientRect();"
                          " return [q, Math.round(r.x), Math.round(r.y), Math.round(r.width), Math.round(r.height)]; });");
  std::vector<PagePart> out;
  if (!parts) return out;
  for (const auto& p : *parts) out.push_back({p[0], {p[1].get<int>(), p[2].get<int>(), p[3].get<int>(), p[4].get<int>()}});
  return out;
}

bool inside(const GdkRectangle& r, int x, int y) {
  return x >= r.x && y >= r.y && x < r.x + r.width && y < r.y + r.height;
}

// The share of the workspace page's pixels outside `panel` that show the
// workspace's colour.
double workspace_seen_around(GdkPixbuf* shot, const GdkRectangle& panel) {
  auto workspace = gui().app().get_window(kWorkspace);
  auto at = workspace ? workspace->inner_position() : Result<host::PhysicalPosition>(fail("gone"));
  auto size = workspace ? workspace->inner_size() : Result<host::PhysicalSize>(fail("gone"));
  if (!shot || !at || !size) return 0;
  long seen = 0, all = 0;
  for (int y = std::max(0, at->y); y < std::min(gdk_pixbuf_get_height(shot), at->y + size->height); y += 4)
    for (int x = std::max(0, at->x); x < std::min(gdk_pixbuf_get_width(shot), at->x + size->width); x += 4) {
      if (inside(panel, x, y)) continue;
      ++all;
      seen += testing::pixel_of(shot, x, y) == kWorkspaceGreen;
    }
  return all ? double(seen) / all : 0;
}

// Each text of the panel against its own background on the screen.
::testing::AssertionResult panel_reads(GdkPixbuf* shot, const std::vector<PagePart>& parts) {
  if (!shot || parts.size() < 2) return ::testing::AssertionFailure() << "no shot or no parts";
  std::ostringstream told;
  bool reads = true;
  for (size_t i = 1; i < parts.size(); ++i) {
    const GdkRectangle& b = parts[i].box;
    if (b.width <= 0 || b.height <= 0 || b.x < 0 || b.y < 0 || b.x + b.width > gdk_pixbuf_get_width(shot) ||
        b.y + b.height > gdk_pixbuf_get_height(shot))
      return ::testing::AssertionFailure() << parts[i].name << " lies off the screen";
    GdkPixbuf* area = gdk_pixbuf_new_subpixbuf(shot, b.x, b.y, b.width, b.height);
    const testing::Rgb background = testing::commonest_colour(area);
    const testing::Rgb text = testing::most_contrasting(area, background);
    g_object_unref(area);
    const double ratio = testing::contrast(text, background);
    told << " " << parts[i].name << " " << testing::describe(text) << " on " << testing::describe(background) << " "
         << ratio << ":1;";
    reads = reads && ratio >= 4.5;
  }
  return (reads ? ::testing::AssertionSuccess() : ::testing::AssertionFailure()) << told.str();
}

// The overlay shows the host's error page (no script of the page can answer there).
bool shows_error_page() {
  auto w = gui().app().get_window(kOverlay);
  auto answers = w ? w->page_can_answer() : Result<bool>(fail("gone"));
  auto retry = gui().eval(kOverlay, "return document.getElementById('retry') !== null;");
  return answers && !*answers && retry && *retry == true;
}

// Clicks the middle of a place on the screen.
void click_at(XClient& x, const GdkRectangle& box) {
  XTestFakeMotionEvent(x.d, -1, box.x + box.width / 2, box.y + box.height / 2, CurrentTime);
  XTestFakeButtonEvent(x.d, 1, True, CurrentTime);
  XTestFakeButtonEvent(x.d, 1, False, CurrentTime);
  XSync(x.d, False);
}

TEST_F(GameOverlay, AFailedPageLeavesTheWorkspaceInSightAroundAReadablePanelWhoseCloseClosesTheOverlay) {
  OverlayPageFailing failing;
  overlay = open_overlay_window(x);
  ASSERT_NE(overlay, 0u);
  ASSERT_TRUE(gui().run_until(shows_error_page));
  auto note = gui().eval(kOverlay, "return document.getElementById('note').textContent;");
  ASSERT_TRUE(note) << note.error();
  EXPECT_EQ(*note, "If MARKSPIRE is locked, press Ctrl+Alt+I first to unlock it.");

  const std::vector<PagePart> parts = error_page_parts();
  ASSERT_EQ(parts.size(), 6u);
  const GdkRectangle panel = parts[0].box;
  EXPECT_LT(double(panel.width) * panel.height, 0.2 * 1920 * 1080) << "a small panel";
  GdkPixbuf* shot = nullptr;
  const bool seen = gui().run_until([&] {
    if (gui().visible("controls")) (void)gui().app().get_window("controls")->hide();
    if (shot) g_object_unref(shot);
    shot = testing::whole_screen();
    return workspace_seen_around(shot, panel) > 0.99 && panel_reads(shot, parts);
  });
  testing::save_shot(shot, "overlay_error_page");
  EXPECT_TRUE(seen) << "the workspace shows around the panel in " << workspace_seen_around(shot, panel) * 100 << "%";
  EXPECT_TRUE(panel_reads(shot, parts));
  if (shot) g_object_unref(shot);

  // Locked, the overlay lets clicks through; its shortcut unlocks it again.
  press_shortcut(x, locked_is(x, overlay, true));
  press_shortcut(x, locked_is(x, overlay, false));
  click_at(x, parts[5].box);
  EXPECT_TRUE(gui().run_until([] { return !gui().app().get_window(kOverlay); }));
  EXPECT_TRUE(gui().run_until([&] { return !x.shows_titled("Game overlay"); }));
  EXPECT_TRUE(gui().run_until([] { return !poll_thread_running(); })) << "closed as its close action closes it";
}

// ---------------- clicks while a navigation is pending ----------------

// Moves the pointer as a hand does; while `overlay_hears`, each motion on
// the overlay (or leaving it) is heard by its view before the next.
void move_pointer(XClient& x, ViewPointerWatch& watch, Point to, bool overlay_hears = true, int motions = 15) {
  test::move_pointer(gui(), x, watch, kPrimaryDisplay, to, overlay_hears, motions);
}

// The ways the player's pointer goes to `target` while a navigation is
// pending, each in several motions.
struct PointerRoad {
  const char* name;
  std::function<void(XClient&, Window overlay, ViewPointerWatch&, Point target)> go;
};
std::vector<PointerRoad> pointer_roads() {
  return {
      {"across the page",
       [](XClient& x, Window, ViewPointerWatch& watch, Point target) {
         move_pointer(x, watch, {target.x - 300, target.y + 200});
         move_pointer(x, watch, target);
       }},
      {"to the other display and back",
       [](XClient& x, Window, ViewPointerWatch& watch, Point target) {
         move_pointer(x, watch, {2500, 500}, true, 10);
         move_pointer(x, watch, target, true, 10);
       }},
      {"after the shortcut locked and unlocked the overlay",
       [](XClient& x, Window overlay, ViewPointerWatch& watch, Point target) {
         press_shortcut(x, locked_is(x, overlay, true));
         press_shortcut(x, locked_is(x, overlay, false));
         move_pointer(x, watch, target);
       }},
  };
}

// Opens the overlay on its error page (its page fails); answers the page's parts.
std::vector<PagePart> open_error_page(XClient& x, Window& overlay) {
  close_overlay();
  OverlayPageFailing failing;
  overlay = open_overlay_window(x);
  if (!overlay || !gui().run_until(shows_error_page)) return {};
  return error_page_parts();
}

// Clicks Retry on the error page; with the overlay's page held, its load
// stays pending. Whether the service has the request.
bool retry_held(XClient& x, const GdkRectangle& retry) {
  const std::string page = "/org/qdr-corp/game-overlay";
  const size_t asked = service().requests_to(page).size();
  click_at(x, retry);
  return gui().run_until([&] { return service().requests_to(page).size() > asked; });
}

// Reloads the overlay's page; with the page held, its load stays pending.
// Whether the service has the request.
bool reload_held() {
  const std::string page = "/org/qdr-corp/game-overlay";
  const size_t asked = service().requests_to(page).size();
  return gui().eval(kOverlay, "location.reload(); return true;") &&
         gui().run_until([&] { return service().requests_to(page).size() > asked; });
}


// While Retry is held, the player moves the pointer along a road in several
// motions and clicks once: the first click on Close closes, the first on
// Retry tries again.
class WhileARetryIsPendingTheFirstClickAfterAPointerPathTakes
    : public GameOverlay, public ::testing::WithParamInterface<std::tuple<size_t, size_t>> {};

TEST_P(WhileARetryIsPendingTheFirstClickAfterAPointerPathTakes, OnTheErrorPage) {
  const auto [road_index, part] = GetParam();
  const PointerRoad road = pointer_roads()[road_index];
  const std::string page = "/org/qdr-corp/game-overlay";
  const std::vector<PagePart> parts = open_error_page(x, overlay);
  ASSERT_EQ(parts.size(), 6u);
  OverlayPageHeld held;
  ASSERT_TRUE(retry_held(x, parts[4].box));
  ViewPointerWatch watch(gui().app().get_window(kOverlay));
  road.go(x, overlay, watch, test::middle_of(parts[part].box));
  const size_t retried = service().requests_to(page).size();
  click_here(x);
  if (parts[part].name == "#retry")
    EXPECT_TRUE(gui().run_until([&] { return service().requests_to(page).size() > retried; })) << "a new load";
  else
    EXPECT_TRUE(gui().run_until([] { return !gui().app().get_window(kOverlay); })) << "closed";
}

INSTANTIATE_TEST_SUITE_P(GameOverlay, WhileARetryIsPendingTheFirstClickAfterAPointerPathTakes,
                         ::testing::Combine(::testing::Range(size_t(0), pointer_roads().size()),
                                            ::testing::Values(size_t(5), size_t(4))),
                         [](const auto& info) {
                           return road_test_name(pointer_roads()[std::get<0>(info.param)].name) +
                                  (std::get<1>(info.param) == 5 ? "ThenClose" : "ThenRetry");
                         });

// The same on the overlay's own page while its reload is held: the page
// hears the first press.
class WhileAReloadIsPendingThePageHearsTheFirstPressAfterAPointerPath
    : public FullScreenGameOverlay, public ::testing::WithParamInterface<size_t> {};

TEST_P(WhileAReloadIsPendingThePageHearsTheFirstPressAfterAPointerPath, OnTheOverlaysPage) {
  const PointerRoad road = pointer_roads()[GetParam()];
  auto page_clicks = [] {
    auto n = gui().eval(kOverlay, "return window.clicks;");
    return n && n->is_number() ? n->get<int>() : -1;
  };
  XTestFakeMotionEvent(x.d, -1, 700, 400, CurrentTime);
  click_here(x);
  ASSERT_TRUE(gui().run_until([&] { return page_clicks() == 1; })) << "no load pending: the click takes";

  OverlayPageHeld held;
  ASSERT_TRUE(reload_held());
  ViewPointerWatch watch(gui().app().get_window(kOverlay));
  road.go(x, overlay, watch, {960, 540});
  click_here(x);
  EXPECT_TRUE(gui().run_until([&] { return page_clicks() == 2; })) << "the first press while the reload is held";
}

INSTANTIATE_TEST_SUITE_P(GameOverlay, WhileAReloadIsPendingThePageHearsTheFirstPressAfterAPointerPath,
                         ::testing::Range(size_t(0), pointer_roads().size()),
                         [](const auto& info) { return road_test_name(pointer_roads()[info.param].name); });

// A button hovered when a navigation began is not left hovered once the
// navigation ends with the page in place (here stopped), after the pointer
// left the overlay from over it meanwhile.
TEST_F(GameOverlay, APointerThatLeftDuringAPendingNavigationLeavesNoHoverBehind) {
  const std::vector<PagePart> parts = open_error_page(x, overlay);
  ASSERT_EQ(parts.size(), 6u);
  OverlayPageHeld held;
  ASSERT_TRUE(retry_held(x, parts[4].box));
  auto retry_hovered = [] {
    auto hovered = gui().eval(kOverlay, "return document.getElementById('retry').matches(':hover');");
    return hovered && *hovered == true;
  };
  ASSERT_TRUE(retry_hovered()) << "the pointer rests on Retry";
  // A few motions on Retry, then one quick one off the overlay.
  ViewPointerWatch watch(gui().app().get_window(kOverlay));
  const GdkRectangle& retry = parts[4].box;
  move_pointer(x, watch, {retry.x + retry.width / 4, retry.y + retry.height / 4}, true, 4);
  move_pointer(x, watch, {2500, 500}, true, 1);
  auto window = std::dynamic_pointer_cast<host::gtk::GtkWebWindow>(gui().app().get_window(kOverlay));
  ASSERT_TRUE(window);
  webkit_web_view_stop_loading(window->view());
  ASSERT_TRUE(gui().run_until([&] { return !webkit_web_view_is_loading(window->view()); }));
  ASSERT_TRUE(shows_error_page());
  EXPECT_TRUE(gui().run_until([&] { return !retry_hovered(); })) << "Retry is no longer hovered";
}

// ---------------- drags and the pointer's place while a navigation is pending ----------------

// What the overlay's page heard of the pointer, oldest first: [type, x, y, buttons].
host::Json pointer_heard() {
  auto heard = gui().eval(kOverlay, "return window.pointer;");
  return heard && heard->is_array() ? *heard : host::Json::array();
}
bool is_move_at(const host::Json& heard, Point at) {
  return heard[0] == "mousemove" && heard[1] == at.x && heard[2] == at.y;
}
bool heard_move_at(Point at) {
  for (const auto& heard : pointer_heard())
    if (is_move_at(heard, at)) return true;
  return false;
}

// Moves the pointer from `from` to `to` in `motions` motions, each heard by
// the overlay's page (with `buttons` held) before the next is made; whether
// all were heard.
bool move_heard_by_page(XClient& x, Point from, Point to, int buttons, int motions) {
  for (int i = 1; i <= motions; ++i) {
    const Point at{from.x + (to.x - from.x) * i / motions, from.y + (to.y - from.y) * i / motions};
    XTestFakeMotionEvent(x.d, -1, at.x, at.y, CurrentTime);
    XSync(x.d, False);
    const bool heard = gui().run_until([&] {
      for (const auto& heard : pointer_heard())
        if (is_move_at(heard, at) && heard[3] == buttons) return true;
      return false;
    });
    if (!heard) return false;
  }
  return true;
}

// Waits until the overlay's page has painted twice: the view then has the
// answer to the last move it sent, which a load begun before would hold.
bool page_painted() {
  return bool(gui().eval(kOverlay, "await new Promise((done) => requestAnimationFrame(() =>"
                                   " requestAnimationFrame(done))); return true;"));
}

// Whether the overlay's page is one committed after `window.before` was set.
bool page_committed_afresh() {
  auto fresh = gui().eval(kOverlay, "return window.before === undefined && Array.isArray(window.pointer);");
  return fresh && *fresh == true;
}

void press_button(XClient& x, bool down) {
  XTestFakeButtonEvent(x.d, 1, down, CurrentTime);
  XSync(x.d, False);
}

// While the overlay's reload is held, the page hears each move of a drag as
// it would with no load pending, whether the button went down before the
// load began or during it.
class WhileAReloadIsPendingThePageHearsEachMoveOfADrag
    : public FullScreenGameOverlay, public ::testing::WithParamInterface<bool> {};

TEST_P(WhileAReloadIsPendingThePageHearsEachMoveOfADrag, AsWithNoLoad) {
  const bool pressed_before_the_load = GetParam();
  const Point start{500, 300}, end{1100, 500};
  ViewPointerWatch watch(gui().app().get_window(kOverlay));
  move_pointer(x, watch, start, true, 4);
  ASSERT_TRUE(page_painted());

  OverlayPageHeld held;
  if (pressed_before_the_load) press_button(x, true);
  ASSERT_TRUE(reload_held());
  if (!pressed_before_the_load) press_button(x, true);
  EXPECT_TRUE(move_heard_by_page(x, start, end, 1, 10)) << "heard " << pointer_heard().dump();
  press_button(x, false);
}

INSTANTIATE_TEST_SUITE_P(GameOverlay, WhileAReloadIsPendingThePageHearsEachMoveOfADrag, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "PressedBeforeTheLoad" : "PressedDuringTheLoad"; });

// After a drag made while its reload was held, the page that commits hears
// no move with a button held before a press of its own.
TEST_F(FullScreenGameOverlay, ThePageCommittedAfterADragDuringItsLoadHearsNoButtonHeldWithoutAPress) {
  ViewPointerWatch watch(gui().app().get_window(kOverlay));
  move_pointer(x, watch, {600, 400}, true, 4);
  ASSERT_TRUE(page_painted());
  ASSERT_TRUE(gui().eval(kOverlay, "window.before = true; return true;"));
  OverlayPageWaiting waiting;
  ASSERT_TRUE(reload_held());
  press_button(x, true);
  move_pointer(x, watch, {900, 500}, true, 10);
  press_button(x, false);
  // The drag is over for the old page before its load is answered: the view
  // hands the page its events in order, the release last, and one still
  // queued when the load commits (a busy web process) goes to the new page.
  ASSERT_TRUE(gui().run_until([] {
    for (const auto& heard : pointer_heard())
      if (heard[0] == "mouseup") return true;
    return false;
  })) << "the page heard no release";
  waiting.answer();
  ASSERT_TRUE(gui().run_until(page_committed_afresh)) << "the page committed";
  // A move after the load ends marks the end of what the load handed over.
  const Point mark{1000, 600};
  move_pointer(x, watch, mark, true, 4);
  ASSERT_TRUE(gui().run_until([&] { return heard_move_at(mark); }));
  for (const auto& heard : pointer_heard()) {
    if (heard[0] == "mousedown") break;
    EXPECT_EQ(heard[3], 0) << "heard " << heard.dump();
  }
}

// A move made as a held load ends is the last the page hears before the
// next click: nothing older kept during the load follows it.
TEST_F(FullScreenGameOverlay, AMoveMadeAsAPendingLoadEndsIsNotFollowedByAnOlderOne) {
  auto window = std::dynamic_pointer_cast<host::gtk::GtkWebWindow>(gui().app().get_window(kOverlay));
  ASSERT_TRUE(window);
  ViewPointerWatch watch(gui().app().get_window(kOverlay));
  OverlayPageHeld held;
  ASSERT_TRUE(reload_held());
  move_pointer(x, watch, {700, 300}, true, 6);  // kept from the page while the load is held
  // As the load ends, the pointer goes on to `last`.
  struct Ending {
    Display* d;
    Point last;
  } ending{x.d, {1100, 700}};
  const gulong handler = g_signal_connect(window->view(), "load-changed",
      G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer p) {
        auto& ending = *static_cast<Ending*>(p);
        if (event != WEBKIT_LOAD_FINISHED) return;
        XTestFakeMotionEvent(ending.d, -1, ending.last.x, ending.last.y, CurrentTime);
        XSync(ending.d, False);
      }), &ending);
  webkit_web_view_stop_loading(window->view());
  EXPECT_TRUE(gui().run_until([&] { return heard_move_at(ending.last); })) << "the page hears the last move";
  g_signal_handler_disconnect(window->view(), handler);
  click_here(x);
  auto pressed = [](const host::Json& heard) { return heard[0] == "mousedown"; };
  host::Json heard;
  ASSERT_TRUE(gui().run_until([&] {
    heard = pointer_heard();
    return std::any_of(heard.begin(), heard.end(), pressed);
  }));
  host::Json last_move;
  for (auto h = heard.begin(); !pressed(*h); ++h)
    if ((*h)[0] == "mousemove") last_move = *h;
  ASSERT_TRUE(last_move.is_array());
  EXPECT_TRUE(is_move_at(last_move, ending.last)) << "the page last heard " << last_move.dump();
}

// A load the view no longer runs, though it said it began (here the start is
// reported with no load behind it, as a load the engine dropped without a
// word would leave it), holds no hover back: the page hears where the
// pointer goes.
TEST_F(FullScreenGameOverlay, AStartedLoadTheViewNoLongerRunsHoldsNoHoverBack) {
  auto window = std::dynamic_pointer_cast<host::gtk::GtkWebWindow>(gui().app().get_window(kOverlay));
  ASSERT_TRUE(window);
  ASSERT_FALSE(webkit_web_view_is_loading(window->view()));
  g_signal_emit_by_name(window->view(), "load-changed", WEBKIT_LOAD_STARTED);
  ViewPointerWatch watch(gui().app().get_window(kOverlay));
  const Point to{800, 450};
  move_pointer(x, watch, to, true, 5);
  EXPECT_TRUE(gui().run_until([&] { return heard_move_at(to); })) << "the page hears the pointer's moves";
}

// ---------------- the pointer's place handed over as a load commits ----------------

// Whether the overlay's page shows anything hovered.
bool page_hovered() {
  auto hovered = gui().eval(kOverlay, "return document.querySelector(':hover') !== null;");
  return hovered && *hovered == true;
}

// Takes something away, at the latest when it ends.
struct Undo {
  std::function<void()> undo;
  void now() {
    if (auto taken = std::exchange(undo, nullptr)) taken();
  }
  ~Undo() { now(); }
};

// What comes over the pointer, or takes the overlay from under it, while the
// overlay's page loads; whether the X server then has the pointer elsewhere.
struct Cover {
  const char* name;
  std::function<bool(XClient&, Window overlay, Point pointer, Undo&)> put;
};

bool pointer_over(XClient& x, Window top) {
  return gui().run_until([&] { return x.top_level_under_pointer() == top; });
}

std::vector<Cover> covers() {
  return {
      {"a window of another program",
       [](XClient& x, Window, Point pointer, Undo& undo) {
         // Unmanaged, so that it lies above the overlay, as a game's own overlay would.
         auto window = std::make_shared<StandInGame>(gui(), "cover", pointer.x - 200, false, false);
         undo.undo = [window] { window->show(false); };
         return pointer_over(x, window->w);
       }},
      {"a menu of the program",
       [](XClient& x, Window, Point pointer, Undo& undo) {
         auto shown = std::dynamic_pointer_cast<host::gtk::GtkWebWindow>(gui().app().get_window(kOverlay));
         if (!shown) return false;
         GtkWidget* menu = gtk_menu_new();
         for (const char* label : {"Copy", "Paste", "Select all", "Inspect"})
           gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_menu_item_new_with_label(label));
         gtk_widget_show_all(menu);
         gtk_menu_attach_to_widget(GTK_MENU(menu), GTK_WIDGET(shown->view()), nullptr);
         g_object_ref(menu);
         undo.undo = [menu] {
           gtk_widget_destroy(menu);
           g_object_unref(menu);
         };
         // Opened as from a click: the trigger names the pointer and the time.
         GdkWindow* top = gtk_widget_get_window(GTK_WIDGET(shown->window()));
         GdkEvent* trigger = gdk_event_new(GDK_BUTTON_PRESS);
         trigger->button.window = GDK_WINDOW(g_object_ref(top));
         trigger->button.time = GDK_CURRENT_TIME;
         trigger->button.button = 3;
         gdk_event_set_device(trigger, gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_window_get_display(top))));
         // The overlay lies at the screen's top-left corner: its places are the screen's.
         const GdkRectangle above_left{pointer.x - 20, pointer.y - 20, 1, 1};
         gtk_menu_popup_at_rect(GTK_MENU(menu), top, &above_left, GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST,
                                trigger);
         gdk_event_free(trigger);
         return gui().run_until([&] { return gtk_widget_get_mapped(menu); }) &&
                pointer_over(x, gdk_x11_window_get_xid(gtk_widget_get_window(gtk_widget_get_toplevel(menu))));
       }},
      {"the overlay minimised",
       [](XClient& x, Window overlay, Point, Undo& undo) {
         auto shown = gui().app().get_window(kOverlay);
         if (!shown || !shown->minimize()) return false;
         undo.undo = [shown] { (void)shown->unminimize(); };
         return gui().run_until([&] {
           XWindowAttributes a{};
           return XGetWindowAttributes(x.d, overlay, &a) && a.map_state != IsViewable &&
                  x.top_level_under_pointer() != x.top_level_of(overlay);
         });
       }},
  };
}

// A page hovered when its reload began; during the load the pointer moves
// on it, then something comes over the pointer (or the overlay goes); the
// page that commits hears no move and shows no hover, as with no load held.
class WhenAPendingLoadCommitsWithThePointerNoLongerOverTheView : public FullScreenGameOverlay,
                                                                  public ::testing::WithParamInterface<size_t> {};

TEST_P(WhenAPendingLoadCommitsWithThePointerNoLongerOverTheView, TheNewPageHearsNoMoveAndShowsNoHover) {
  const Cover cover = covers()[GetParam()];
  ViewPointerWatch watch(gui().app().get_window(kOverlay));
  const Point spot{800, 250};
  move_pointer(x, watch, {spot.x - 60, spot.y + 40}, true, 4);
  ASSERT_TRUE(page_painted());
  ASSERT_TRUE(gui().run_until(page_hovered)) << "hovered before its load";
  ASSERT_TRUE(gui().eval(kOverlay, "window.before = true; return true;"));
  OverlayPageWaiting waiting;
  ASSERT_TRUE(reload_held());
  move_pointer(x, watch, spot, true, 4);  // kept from the page while its load is pending
  Undo covered;
  ASSERT_TRUE(cover.put(x, overlay, spot, covered)) << "the pointer is over something else";
  waiting.answer();
  ASSERT_TRUE(gui().run_until(page_committed_afresh)) << "the page committed";
  // A move handed over at the commit reaches the page before this question.
  for (const auto& heard : pointer_heard())
    EXPECT_TRUE(heard[0] != "mousemove" && heard[0] != "mouseover") << "heard " << heard.dump();
  EXPECT_FALSE(page_hovered());
  covered.now();
}

INSTANTIATE_TEST_SUITE_P(GameOverlay, WhenAPendingLoadCommitsWithThePointerNoLongerOverTheView,
                         ::testing::Range(size_t(0), covers().size()),
                         [](const auto& info) { return road_test_name(covers()[info.param].name); });

// The page that commits hears the pointer where it is then, not where the
// last move kept from it during the load put it: here the overlay moved
// under the still pointer meanwhile, of which X tells no motion.
TEST_F(GameOverlay, ThePageCommittedHearsThePointerWhereItIsNotWhereItWasKept) {
  auto window = open_full_screen_overlay(x, overlay);
  ASSERT_TRUE(window);
  ViewPointerWatch watch(window);
  move_pointer(x, watch, {600, 400}, true, 4);
  ASSERT_TRUE(page_painted());
  ASSERT_TRUE(gui().eval(kOverlay, "window.before = true; return true;"));
  OverlayPageWaiting waiting;
  ASSERT_TRUE(reload_held());
  const Point kept{700, 450};
  move_pointer(x, watch, kept, true, 4);
  const host::PhysicalPosition moved{100, 60};
  ASSERT_TRUE(window->set_position(moved));
  ASSERT_TRUE(gui().run_until([&] {
    auto at = window->inner_position();
    return at && *at == moved;
  }));
  waiting.answer();
  ASSERT_TRUE(gui().run_until(page_committed_afresh)) << "the page committed";
  host::Json first;
  ASSERT_TRUE(gui().run_until([&] {
    for (const auto& heard : pointer_heard()) {
      if (heard[0] != "mousemove") continue;
      first = heard;
      return true;
    }
    return false;
  })) << "the page hears where the pointer is";
  EXPECT_TRUE(is_move_at(first, {kept.x - moved.x, kept.y - moved.y})) << "first heard " << first.dump();
}

// While one holds, the program's loop reads no event from X, as when it is
// busy with events of its own: GDK hands out one event of its queue each
// turn and reads X only when that queue is empty; this keeps an event of its
// own in it. Hold it only for a turn or two: sources below the events'
// priority (painting among them) do not run meanwhile.
class XEventsHeld {
 public:
  XEventsHeld() : busy_(gtk_window_new(GTK_WINDOW_POPUP)) {
    gtk_widget_realize(busy_);
    g_signal_connect(busy_, "property-notify-event", G_CALLBACK(+[](GtkWidget*, GdkEventProperty*, gpointer p) -> gboolean {
                       auto* self = static_cast<XEventsHeld*>(p);
                       if (self->holding_) self->put_busy();
                       return TRUE;
                     }), this);
  }
  ~XEventsHeld() { gtk_widget_destroy(busy_); }
  XEventsHeld(const XEventsHeld&) = delete;
  XEventsHeld& operator=(const XEventsHeld&) = delete;

  void hold() {
    holding_ = true;
    put_busy();
  }
  void release() { holding_ = false; }

 private:
  void put_busy() {
    GdkEvent* busy = gdk_event_new(GDK_PROPERTY_NOTIFY);
    busy->property.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(busy_)));
    busy->property.atom = gdk_atom_intern_static_string("KV3_TEST_BUSY");
    busy->property.time = GDK_CURRENT_TIME;
    busy->property.state = GDK_PROPERTY_NEW_VALUE;
    gdk_event_put(busy);
    gdk_event_free(busy);
  }
  GtkWidget* busy_;
  bool holding_ = false;
};

// The load commits just as the pointer goes from the view onto another
// program's window lying over it, while the program is busy: X's leave is
// still on its way when the pointer's place is handed over, and the last
// hover kept from the page is a move. The page that commits hears no move
// while X has the pointer over the other window.
TEST_F(FullScreenGameOverlay, APageCommittedAsThePointerGoesOntoAnotherWindowHearsNoMoveBeforeTheLeave) {
  auto window = std::dynamic_pointer_cast<host::gtk::GtkWebWindow>(gui().app().get_window(kOverlay));
  ASSERT_TRUE(window);
  ViewPointerWatch watch(window);
  move_pointer(x, watch, {600, 400}, true, 4);
  ASSERT_TRUE(page_painted());
  ASSERT_TRUE(gui().eval(kOverlay, "window.before = true; return true;"));
  // Unmanaged, so that it lies above the overlay; away from the pointer for now.
  StandInGame other(gui(), "other", 1200, false, false);
  OverlayPageWaiting waiting;
  ASSERT_TRUE(reload_held());
  move_pointer(x, watch, {700, 450}, true, 4);  // kept from the page while its load is pending

  struct AtCommit {
    Display* d;
    WebKitWebView* view;
    XEventsHeld held;
    bool moved = false;
    int leaves = 0;            // that reached the view since the pointer moved
    int leaves_at_mark = -1;   // when the page was marked, after the hand-over
  } at_commit{x.d, window->view(), {}};
  // After the pointer gate's own handler, which hands the pointer's place
  // over from an idle of the loop's next turn: the pointer moves, the leave
  // waits behind the busy program's event, and an idle added after the
  // gate's marks the page (after anything handed over) and ends the wait.
  const gulong on_commit = g_signal_connect(window->view(), "load-changed",
      G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer p) {
        auto& at = *static_cast<AtCommit*>(p);
        if (event != WEBKIT_LOAD_COMMITTED || at.moved) return;
        at.held.hold();
        XTestFakeMotionEvent(at.d, -1, 1400, 250, CurrentTime);  // onto the other window
        XSync(at.d, False);
        at.moved = true;
        g_idle_add_full(G_PRIORITY_DEFAULT, +[](gpointer p) -> gboolean {
          auto& at = *static_cast<AtCommit*>(p);
          webkit_web_view_call_async_javascript_function(
              at.view, "window.heardAtMark = window.pointer ? window.pointer.length : 0;", -1, nullptr, nullptr,
              nullptr, nullptr, nullptr, nullptr);
          at.leaves_at_mark = at.leaves;
          at.held.release();
          return G_SOURCE_REMOVE;
        }, &at, nullptr);
      }), &at_commit);
  const gulong on_leave = g_signal_connect(window->view(), "leave-notify-event",
      G_CALLBACK(+[](GtkWidget*, GdkEventCrossing*, gpointer p) -> gboolean {
        auto& at = *static_cast<AtCommit*>(p);
        if (at.moved) ++at.leaves;
        return FALSE;
      }), &at_commit);
  waiting.answer();
  host::Json heard_at_mark;
  const bool marked = gui().run_until([&] {
    auto at_mark = gui().eval(kOverlay, "return window.before === undefined ? window.heardAtMark ?? null : null;");
    if (!at_mark || !at_mark->is_number()) return false;
    heard_at_mark = *at_mark;
    return true;
  });
  g_signal_handler_disconnect(window->view(), on_commit);
  EXPECT_TRUE(marked) << "the page committed and was marked";
  EXPECT_EQ(at_commit.leaves_at_mark, 0) << "the leave was on its way when the page was marked";
  EXPECT_EQ(x.top_level_under_pointer(), other.w) << "the pointer is over the other window";
  const host::Json heard = pointer_heard();
  for (size_t i = 0; marked && i < heard_at_mark.get<size_t>() && i < heard.size(); ++i)
    EXPECT_TRUE(heard[i][0] != "mousemove" && heard[i][0] != "mouseover") << "heard " << heard[i].dump();
  EXPECT_TRUE(gui().run_until([&] { return at_commit.leaves > 0; })) << "the leave comes";
  g_signal_handler_disconnect(window->view(), on_leave);
}

TEST_F(OpenedGameOverlay, NoPageButTheErrorPageClosesAWindowThroughItsCloseAddress) {
  for (const std::string& label : {kOverlay, kWorkspace}) {
    const std::string page = label == kOverlay ? "/org/qdr-corp/game-overlay" : "/org/qdr-corp/kv-3";
    const std::string after = service().origin() + page + "?after-close-link";
    auto clicked = gui().eval(label, "const a = document.createElement('a'); a.href = '" +
                                         std::string(host::kErrorPageCloseAddress) +
                                         "'; document.body.append(a); a.click(); return true;");
    ASSERT_TRUE(clicked) << clicked.error();
    // A later load of the same page marks the click as decided.
    ASSERT_TRUE(gui().eval(label, "location.href = '" + after + "'; return true;"));
    EXPECT_TRUE(gui().wait_loaded(label, after)) << label;
    EXPECT_TRUE(gui().app().get_window(label)) << label;
  }
  EXPECT_TRUE(gui().show_page(kWorkspace, service().origin() + "/org/qdr-corp/kv-3"));
}

// ---------------- the opening ----------------

// What the X server tells a client of the root's children: the geometry of
// each when it was first mapped, from its creation and configure events.
struct RootWatch {
  XClient& x;
  std::map<Window, GdkRectangle> now, first_mapped;
  explicit RootWatch(XClient& client) : x(client) {
    XSelectInput(x.d, DefaultRootWindow(x.d), SubstructureNotifyMask);
    XSync(x.d, False);
  }
  ~RootWatch() {
    XSelectInput(x.d, DefaultRootWindow(x.d), NoEventMask);
    XSync(x.d, False);
  }
  void read_events() {
    XSync(x.d, False);
    XEvent e;
    while (XPending(x.d)) {
      XNextEvent(x.d, &e);
      if (e.type == CreateNotify)
        now[e.xcreatewindow.window] = {e.xcreatewindow.x, e.xcreatewindow.y, e.xcreatewindow.width,
                                       e.xcreatewindow.height};
      else if (e.type == ConfigureNotify)
        now[e.xconfigure.window] = {e.xconfigure.x, e.xconfigure.y, e.xconfigure.width, e.xconfigure.height};
      else if (e.type == MapNotify && !first_mapped.contains(e.xmap.window))
        first_mapped[e.xmap.window] = now[e.xmap.window];
    }
  }
};

// The overlay's display as its settings name it, for the life of this object.
struct OverlayDisplaySetting {
  explicit OverlayDisplaySetting(std::optional<std::string> id) { set(std::move(id)); }
  ~OverlayDisplaySetting() { set(std::nullopt); }
  static void set(std::optional<std::string> id) {
    auto settings = game_view::load_overlay_settings(gui().app());
    settings.display = std::move(id);
    EXPECT_TRUE(game_view::save_overlay_settings(gui().app(), settings));
  }
};

TEST_F(GameOverlay, TheOverlayIsFirstMappedOverItsWholeDisplay) {
  const struct {
    std::optional<std::string> setting;
    std::array<int, 4> display;
  } displays[] = {{std::nullopt, {0, 0, 1920, 1080}}, {"1920,0,1280x1024", {1920, 0, 1280, 1024}}};
  for (const auto& [setting, display] : displays) {
    SCOPED_TRACE(setting.value_or("the primary display"));
    close_overlay();
    OverlayDisplaySetting chosen(setting);
    RootWatch watch(x);
    overlay = open_overlay(x);
    ASSERT_NE(overlay, 0u);
    const Window top = x.top_level_of(overlay);
    watch.read_events();
    ASSERT_TRUE(watch.first_mapped.contains(top)) << "the overlay's window was mapped after the watch began";
    const GdkRectangle first = watch.first_mapped[top];
    EXPECT_EQ((std::array{first.x, first.y, first.width, first.height}), display);
    close_overlay();
  }
}

TEST_F(GameOverlay, OpeningOverAManyColouredWindowNeverShowsAScreenOfMostlyOneColour) {
  ASSERT_TRUE(composited(true));
  StripedWindow stripes(x);
  ASSERT_TRUE(stripes.in_front());
  ScreenShooter shooter;
  // Openbox with xcompmgr may show the whole screen black after a full-screen
  // window with an alpha channel goes, whatever client made it: each opening
  // is measured from a screen that shows the stripes again, composited after
  // the last overlay went.
  auto settled = [&]() -> ::testing::AssertionResult {
    if (!gui().run_until([&] { return !x.shows_titled("Game overlay"); }))
      return ::testing::AssertionFailure() << "the overlay stays on the screen";
    const unsigned mark = stripes.next_mark();
    if (gui().run_until([&] {
          const auto shot = shooter.latest();
          return shot.mark == mark && shot.share < 0.8;
        }))
      return ::testing::AssertionSuccess();
    GdkPixbuf* unsettled = testing::whole_screen();
    testing::save_shot(unsettled, "overlay_openings_unsettled");
    if (unsettled) g_object_unref(unsettled);
    const auto shot = shooter.latest();
    return ::testing::AssertionFailure() << std::hex << "the stripes never came back: the last shot shows the mark as "
                                         << shot.mark << " (painted " << mark << "), " << std::dec << shot.share * 100
                                         << "% of it #" << std::hex << shot.colour << " (saved)";
  };
  ASSERT_TRUE(settled());
  GdkPixbuf* below = testing::whole_screen();
  testing::save_shot(below, "overlay_openings_below");
  if (below) g_object_unref(below);

  for (int opening = 0; opening < 20; ++opening) {
    close_overlay();
    ASSERT_TRUE(settled()) << "before opening " << opening;
    shooter.measure(opening);
    ASSERT_TRUE(open_full_screen_overlay(x, overlay)) << "opening " << opening;
    // Until a shot composited after the overlay's page has loaded over the display.
    const unsigned mark = stripes.next_mark();
    ASSERT_TRUE(gui().run_until([&] { return shooter.latest().mark == mark; }));
    shooter.measure(-1);
  }
  close_overlay();
  shooter.stop();
  GdkPixbuf* worst = shooter.worst_shot();
  testing::save_shot(worst, "overlay_openings_worst");
  if (worst) g_object_unref(worst);
  EXPECT_GT(shooter.measured(), 20);
  EXPECT_LT(shooter.worst_share(), 0.8) << "of " << shooter.measured() << " shots, the worst " << shooter.worst_told()
                                        << " (saved)";
  std::cout << "[ shots    ] " << shooter.measured() << " shots while opening, at most " << shooter.worst_share() * 100
            << "% of one colour, " << shooter.worst_told() << "\n";
}

TEST_F(GameOverlay, ACompositorThatStopsWhileTheOverlayOpensLeavesNoOverlayOnTheScreen) {
  std::ostringstream seen;
  for (const int delay_ms : {0, 2, 5, 10, 20, 35, 50, 75, 100, 150, 200, 300, 450, 700}) {
    close_overlay();
    ASSERT_TRUE(composited(true));
    ASSERT_TRUE(gui().wait_loaded(kWorkspace, service().origin() + "/org/qdr-corp/kv-3"));
    // The opening starts; its answer is kept for later.
    ASSERT_TRUE(gui().eval(kWorkspace,
                           "window.opening = window.__KV3_HOST__.invoke('open_game_overlay', {})"
                           ".then(() => 'opened', (e) => String(e)); return true;"));
    std::atomic<bool> stopped{false};
    std::chrono::steady_clock::time_point stopped_at;
    std::thread stopper([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
      compositor().stop();
      stopped_at = std::chrono::steady_clock::now();
      stopped = true;
    });
    ASSERT_TRUE(gui().run_until([&] { return stopped.load(); }));
    stopper.join();
    ASSERT_TRUE(gui().run_until([] { return !gui().app().screen_composited(); })) << "the program hears the stop";
    auto answer = gui().eval(kWorkspace, "return await window.opening;");
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_TRUE(*answer == "opened" || *answer == std::string(game_view::kNeedsCompositor)) << *answer;
    EXPECT_TRUE(gui().run_until([&] { return !x.shows_titled("Game overlay"); })) << "stopped after " << delay_ms << " ms";
    const auto gone_after = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - stopped_at);
    EXPECT_TRUE(gui().run_until([] { return !gui().app().get_window(kOverlay); }));
    seen << " " << delay_ms << " ms: " << (*answer == "opened" ? "opened" : "refused") << ", none shown "
         << gone_after.count() << " ms after the stop;";
  }
  std::cout << "[ stops    ]" << seen.str() << "\n";
}

}  // namespace
}  // namespace kv3
