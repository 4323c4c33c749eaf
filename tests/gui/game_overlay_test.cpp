// The game overlay on the real engine under Xvfb and a window manager
// (KV3_NEEDS_WM: openbox), with a compositing manager (xcompmgr) that the
// tests start and stop: without one the overlay is refused and never mapped,
// and it closes when compositing stops. Opened from the public workspace's
// page, it fills the display, lets the workspace show through, stays above
// and out of the taskbar; locked, the X server gives it an empty input shape
// and clicks reach the window below; its shortcut is pressed through XTest,
// both while the program holds the grab and while another client holds it
// (then the polling thread sees the keys).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "compositor.hpp"
#include "fake_service.hpp"
#include "game_view/overlay.hpp"
#include "game_view/state.hpp"
#include "program_harness.hpp"
#include "screenshot.hpp"
// Last: Xlib's macros (Bool, Status, ...) would rename names in the headers above.
#include "x_desk.hpp"
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/shape.h>
#include <X11/keysym.h>

namespace kv3 {
namespace {

using test::FakeReply;

const std::string kWorkspace = "workspace-qdr-corp";
const std::string kOverlay = "game-overlay-qdr-corp";

test::FakeService& service() {
  static test::FakeService* s = [] {
    auto* s = new test::FakeService();
    s->route("GET", "/org/qdr-corp/kv-3",
             FakeReply::html("<!doctype html><title>KV-3</title><body style='margin:0;background:#2a9d4a'>"));
    s->route("GET", "/org/qdr-corp/game-overlay",
             FakeReply::html("<!doctype html><title>overlay</title><body style='margin:0'>"
                             "<script>window.views = []; window.clicks = 0; addEventListener('ulmix:game-view',"
                             " (e) => window.views.push(e.detail));"
                             " addEventListener('mousedown', () => window.clicks++);</script>"));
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

// A connection of the test's own: to the X server it is another client.
struct XClient : test::XDesk {
  Display* d = display();
  // The managed window whose title starts with `prefix`.
  Window client_titled(const std::string& prefix) {
    for (Window w : property(DefaultRootWindow(d), "_NET_CLIENT_LIST", XA_WINDOW)) {
      Atom actual;
      int format;
      unsigned long count = 0, after = 0;
      unsigned char* name = nullptr;
      bool match = XGetWindowProperty(d, w, atom("_NET_WM_NAME"), 0, 256, False, atom("UTF8_STRING"), &actual, &format,
                                      &count, &after, &name) == Success &&
                   name && std::string(reinterpret_cast<char*>(name), count).rfind(prefix, 0) == 0;
      if (name) XFree(name);
      if (match) return w;
    }
    return 0;
  }
  int input_rectangles(Window w) {
    int count = 0, ordering = 0;
    XRectangle* r = XShapeGetRectangles(d, w, ShapeInput, &count, &ordering);
    if (r) XFree(r);
    return count;
  }
  bool accepts_input(Window w) {
    XWMHints* hints = XGetWMHints(d, w);
    bool input = !hints || !(hints->flags & InputHint) || hints->input;
    if (hints) XFree(hints);
    return input;
  }
  void keys(std::initializer_list<KeySym> syms, bool down) {
    for (KeySym s : syms) XTestFakeKeyEvent(d, XKeysymToKeycode(d, s), down, CurrentTime);
    XSync(d, False);
  }
  // Grabs Ctrl+Alt+I as the program does; false when another client holds it.
  bool grab_ctrl_alt_i() {
    static int error = 0;
    error = 0;
    auto previous = XSetErrorHandler([](Display*, XErrorEvent* e) {
      error = e->error_code;
      return 0;
    });
    const KeyCode code = XKeysymToKeycode(d, XK_i);
    for (unsigned extra : {0u, unsigned(LockMask), unsigned(Mod2Mask), unsigned(LockMask | Mod2Mask)})
      XGrabKey(d, code, ControlMask | Mod1Mask | extra, DefaultRootWindow(d), True, GrabModeAsync, GrabModeAsync);
    XSync(d, False);
    XSetErrorHandler(previous);
    return error == 0;
  }
};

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

bool poll_thread_running() {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name == "markspire-short") return true;  // the first 15 bytes of "markspire-shortcut"
  }
  return false;
}

// Opens the overlay from the workspace page (or brings it back unlocked) and
// waits for its page; answers its X window.
Window open_overlay(XClient& x) {
  auto& g = gui();
  EXPECT_TRUE(composited(true));
  EXPECT_TRUE(g.wait_loaded(kWorkspace, service().origin() + "/org/qdr-corp/kv-3"));
  auto opened = call_from(kWorkspace, "open_game_overlay");
  EXPECT_TRUE(opened) << opened.error();
  EXPECT_TRUE(g.wait_loaded(kOverlay, service().origin() + "/org/qdr-corp/game-overlay"));
  Window w = 0;
  EXPECT_TRUE(g.run_until([&] { return (w = x.client_titled("Game overlay")) != 0; }));
  return w;
}

void close_overlay() {
  auto& g = gui();
  if (!g.app().get_window(kOverlay)) return;
  (void)call_from(kOverlay, "game_overlay_action", "{action: 'close'}");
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

TEST(GameOverlay, WithoutACompositorTheOpeningAnswersAndNoFullScreenWindowIsMapped) {
  XClient x;
  ASSERT_TRUE(x.d);
  close_overlay();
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

TEST(GameOverlay, WithACompositorTheOverlayShowsTheWorkspaceThroughAndClosesWhenCompositingStops) {
  XClient x;
  ASSERT_TRUE(x.d);
  Window overlay = 0;
  ASSERT_TRUE(open_full_screen_overlay(x, overlay));
  // The page is drawn clear: the workspace shows through the whole-screen overlay.
  EXPECT_TRUE(workspace_seen("overlay_with_compositor"));

  ASSERT_TRUE(composited(false));
  EXPECT_TRUE(gui().run_until([] { return !gui().app().get_window(kOverlay); }));
  EXPECT_TRUE(gui().run_until([&] { return x.client_titled("Game overlay") == 0; }));
  EXPECT_TRUE(gui().app().get_window(kWorkspace)) << "the workspace stays";
  EXPECT_TRUE(gui().run_until([] { return !poll_thread_running(); })) << "closed as its close action closes it";
}

TEST(GameOverlay, OpeningFillsTheDisplayAboveOtherWindowsAndOutOfTheTaskbar) {
  XClient x;
  ASSERT_TRUE(x.d);
  Window overlay = 0;
  auto window = open_full_screen_overlay(x, overlay);
  ASSERT_TRUE(window);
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

TEST(GameOverlay, LockedTheOverlayLetsClicksThroughAndUnlockedItTakesThemAndTheFocus) {
  XClient x;
  ASSERT_TRUE(x.d);
  Window overlay = open_overlay(x);
  ASSERT_NE(overlay, 0u);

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
  XEvent e;
  auto below_clicked = [&] { return XCheckTypedWindowEvent(x.d, below, ButtonPress, &e) == True; };
  auto page_clicks = [] {
    auto n = gui().eval(kOverlay, "return window.clicks;");
    return n && n->is_number() ? n->get<int>() : -1;
  };

  ASSERT_TRUE(call_from(kOverlay, "game_overlay_action", "{action: 'lock'}"));
  EXPECT_EQ(views().back()["locked"], true);
  EXPECT_TRUE(gui().run_until([&] { return x.input_rectangles(overlay) == 0 && !x.accepts_input(overlay); }));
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
  click();
  EXPECT_TRUE(gui().run_until([&] { return page_clicks() > clicks; })) << "the unlocked overlay takes the click";
  XSync(x.d, False);
  EXPECT_FALSE(below_clicked());
  XDestroyWindow(x.d, below);
  XSync(x.d, False);
}

// Holds the shortcut until the page hears a new lock state (and at least 60
// ms, so the polling thread sees the keys too), then lets go.
void press_shortcut(XClient& x, bool expect_locked) {
  // A toggle of an earlier test within the spacing would swallow this press.
  auto& app = gui().app();
  ASSERT_TRUE(gui().run_until([&] {
    auto last = game_view::read_field(app.state<game_view::State>().last_toggle);
    return last && (!*last || app.clock()->now() - **last >= game_view::kToggleSpacing);
  }));
  const auto pressed = std::chrono::steady_clock::now();
  x.keys({XK_Control_L, XK_Alt_L, XK_i}, true);
  EXPECT_TRUE(gui().run_until([&] {
    auto v = views();
    return !v.empty() && v.back()["locked"] == expect_locked &&
           std::chrono::steady_clock::now() - pressed >= std::chrono::milliseconds(60);
  })) << views().dump();
  x.keys({XK_i, XK_Alt_L, XK_Control_L}, false);
}

TEST(GameOverlay, TheGrabbedShortcutTogglesOncePerPress) {
  XClient x;
  ASSERT_TRUE(x.d);
  close_overlay();
  open_overlay(x);
  auto before = status();
  ASSERT_EQ(before["locked"], false);
  ASSERT_EQ(before["conflict"], false);
  ASSERT_EQ(before["shortcut"], "Ctrl+Alt+I");
  EXPECT_FALSE(x.grab_ctrl_alt_i()) << "the program holds the grab";

  const size_t heard = views().size();
  press_shortcut(x, true);
  EXPECT_EQ(status()["locked"], true);
  auto v = views();
  EXPECT_EQ(v.size(), heard + 2) << "one toggle, then the status asked for: " << v.dump();
  EXPECT_EQ(v[heard]["version"], 3);
  EXPECT_EQ(v[heard]["inGame"], true);
}

TEST(GameOverlay, AShortcutHeldByAnotherClientStillTogglesThroughThePollingThread) {
  XClient x;
  ASSERT_TRUE(x.d);
  close_overlay();
  ASSERT_TRUE(x.grab_ctrl_alt_i()) << "closing the overlay let its grab go";
  open_overlay(x);
  ASSERT_EQ(status()["conflict"], true);
  press_shortcut(x, true);
  close_overlay();
}

TEST(GameOverlay, ClosingTheOverlayEndsThePollingThreadAndLetsTheShortcutGo) {
  XClient x;
  ASSERT_TRUE(x.d);
  open_overlay(x);
  EXPECT_TRUE(poll_thread_running());
  close_overlay();
  EXPECT_TRUE(gui().run_until([] { return !poll_thread_running(); }));
  EXPECT_TRUE(x.grab_ctrl_alt_i());
}

}  // namespace
}  // namespace kv3
