// Where the keys go when a workspace page is in trouble, with the program's
// own setup on the real engine, under a window manager (KV3_NEEDS_WM), keys
// typed on the keyboard (XTest): when a window's web process ends, `controls`
// is shown below that window, which keeps its error page and Retry in sight,
// and the keyboard stays where it was, in that window, another of the
// program or another program's; a load that the service never answers is
// started again by the reload keys.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// Before Xlib: its macros would clash with the names of these.
#include "shell/window_builder.hpp"

#include <X11/Xatom.h>
#include <X11/extensions/XTest.h>
#include "x11.hpp"  // before the host headers: it keeps Xlib's macros off the host's types
#include "typed_keys.hpp"
#include "x_client.hpp"

#include "fake_service.hpp"
#include "gtk_host.hpp"
#include "gui_harness.hpp"
#include "program_harness.hpp"
#include "screenshot.hpp"
#include "webkit_test_env.hpp"

namespace kv3 {
namespace {

using test::FakeReply;

const std::string kControls = "controls";
const std::string kLauncher = "kv3://localhost/index.html";

test::FakeService& service() {
  static test::FakeService* s = [] {
    auto* s = new test::FakeService();
    s->route("GET", "/org/qdr-corp/kv-3", FakeReply::html("<!doctype html><title>KV-3</title><p>workspace"));
    s->route("GET", "/org/other/kv-3", FakeReply::html("<!doctype html><title>KV-3</title><p>another workspace"));
    // Takes the connection and the request, and never says a word.
    s->route("GET", "/org/quiet/kv-3", FakeReply::never());
    return s;
  }();
  return *s;
}

// The program as run() starts it: its setup, menus, command handler and
// access tables.
testing::GuiHarness& gui() { return testing::program_harness_with_setup(service()); }

std::shared_ptr<host::gtk::GtkWebWindow> window(const std::string& label) {
  return std::dynamic_pointer_cast<host::gtk::GtkWebWindow>(gui().app().get_window(label));
}

// The windows of the program that heard a key, in order, while it is kept.
class KeysHeard {
 public:
  explicit KeysHeard(std::initializer_list<std::string> labels) {
    for (const auto& label : labels) {
      auto w = window(label);
      EXPECT_TRUE(w) << label;
      if (!w) continue;
      // Every event of the window passes "event" first, also a key that a
      // handler of the window takes.
      watched_.push_back({w, g_signal_connect(w->window(), "event", G_CALLBACK(on_event), this), label});
    }
  }
  ~KeysHeard() {
    for (auto& [w, handler, label] : watched_) g_signal_handler_disconnect(w->window(), handler);
  }
  KeysHeard(const KeysHeard&) = delete;
  KeysHeard& operator=(const KeysHeard&) = delete;

  // Waits until some window heard `key`; the labels of those that did.
  std::vector<std::string> who_heard(guint key) {
    (void)gui().run_until([&] { return !heard_by(key).empty(); }, std::chrono::seconds(30));
    return heard_by(key);
  }

 private:
  struct Watched {
    std::shared_ptr<host::gtk::GtkWebWindow> window;
    gulong handler;
    std::string label;
  };
  static gboolean on_event(GtkWidget* widget, GdkEvent* event, gpointer p) {
    auto* self = static_cast<KeysHeard*>(p);
    if (event->type != GDK_KEY_PRESS) return FALSE;
    for (const auto& w : self->watched_)
      if (GTK_WIDGET(w.window->window()) == widget) self->heard_.push_back({w.label, event->key.keyval});
    return FALSE;
  }
  std::vector<std::string> heard_by(guint key) const {
    std::vector<std::string> labels;
    for (const auto& [label, keyval] : heard_)
      if (keyval == key) labels.push_back(label);
    return labels;
  }
  std::vector<Watched> watched_;
  std::vector<std::pair<std::string, guint>> heard_;
};

// Waits until the window manager has acted on every request the program made
// so far, and the program on what the window manager sent it meanwhile.
::testing::AssertionResult window_manager_caught_up() { return test::window_manager_caught_up(gui()); }

// Where the window manager stacks the window of `label` among the windows it
// manages, counted from the bottom; -1 where it is not among them.
int stacked_at(const std::string& label) {
  auto w = window(label);
  GdkWindow* gdk = w ? gtk_widget_get_window(GTK_WIDGET(w->window())) : nullptr;
  test::XDesk desk;
  return gdk ? desk.stacked_at(GDK_WINDOW_XID(gdk)) : -1;
}

// The window in front and active, so that the keyboard reaches its page.
::testing::AssertionResult in_front(const std::string& label) {
  auto w = window(label);
  if (!w) return ::testing::AssertionFailure() << "no window " << label;
  return test::in_front(gui(), w->window()) << " (" << label << ")";
}

// ---------------- a page whose web process ended ----------------

// A window of another program (this process's own X connection) in the
// screen's top-left corner, clear of the middle where the failed window's
// Retry shows.
class OtherProgramsWindow {
 public:
  OtherProgramsWindow() {
    Display* d = desk_.display();
    id_ = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 320, 200, 0, 0, 0x3d7abf);
    XSizeHints* hints = XAllocSizeHints();
    hints->flags = USPosition | USSize;
    hints->x = 0, hints->y = 0, hints->width = 320, hints->height = 200;
    XSetWMNormalHints(d, id_, hints);
    XFree(hints);
    XMapWindow(d, id_);
    XFlush(d);
  }
  ~OtherProgramsWindow() {
    XDestroyWindow(desk_.display(), id_);
    XFlush(desk_.display());
  }
  OtherProgramsWindow(const OtherProgramsWindow&) = delete;
  OtherProgramsWindow& operator=(const OtherProgramsWindow&) = delete;
  bool takes_the_keyboard() { return desk_.bring_to_front(id_); }
  bool has_the_keyboard() { return desk_.active() == id_; }

 private:
  test::XDesk desk_;
  unsigned long id_ = 0;
};

// What the screen shows inside the Retry of the window's error page, by its
// top-left corner (clear of its text and its rounded corners).
unsigned screen_inside_retry(const std::string& label) {
  auto rect = gui().eval(label,
                         "const r = document.getElementById('retry').getBoundingClientRect();"
                         "return [Math.round(r.left), Math.round(r.top)];");
  GdkRectangle view{};
  GdkPixbuf* page = rect ? testing::widget_on_screen(GTK_WIDGET(window(label)->view()), &view) : nullptr;
  if (!page) return 0;
  g_object_unref(page);
  GdkPixbuf* shot = testing::screen_area({view.x + (*rect)[0].get<int>() + 10, view.y + (*rect)[1].get<int>() + 4, 1, 1});
  const unsigned pixel = shot ? testing::pixel_of(shot, 0, 0) : 0;
  if (shot) g_object_unref(shot);
  return pixel;
}
constexpr unsigned kRetryBackground = 0xf1f5fa;

// The window moved so that its middle, where its error page shows Retry,
// is the middle of `controls`: `controls` over it would hide the Retry. Each
// ask is checked once the window manager has acted on it and asked again
// while the window stands elsewhere: a window manager may leave a move
// (openbox one to where the window's inside stands), and the frames, which
// the middles depend on, may come after an ask.
::testing::AssertionResult centred_on_controls(const std::string& label) {
  auto controls = window(kControls);
  auto w = window(label);
  if (!controls->show()) return ::testing::AssertionFailure() << "controls could not be shown";
  auto wanted = [&]() -> std::optional<host::PhysicalPosition> {
    auto c_at = controls->outer_position();
    auto c_size = controls->outer_size();
    auto w_size = w->outer_size();
    if (!c_at || !c_size || !w_size) return std::nullopt;
    return host::PhysicalPosition{c_at->x + (c_size->width - w_size->width) / 2,
                                  c_at->y + (c_size->height - w_size->height) / 2};
  };
  std::optional<host::PhysicalPosition> asked;
  std::optional<host::PhysicalPosition> stood;
  for (int ask = 0; ask < 5; ++ask) {
    if (!gui().run_until([&] { return (asked = wanted()).has_value(); }))
      return ::testing::AssertionFailure() << "no frame of controls or " << label;
    if (!w->set_position(*asked)) return ::testing::AssertionFailure() << label << " could not be moved";
    if (auto caught_up = window_manager_caught_up(); !caught_up) return caught_up;
    auto at = w->outer_position();
    auto now = wanted();
    if (at) stood = *at;
    // Within a few pixels: openbox moves a frame's top edge by a pixel as the focus goes.
    if (at && now && std::abs(at->x - now->x) <= 3 && std::abs(at->y - now->y) <= 3)
      return ::testing::AssertionSuccess();
  }
  ::testing::AssertionResult failed = ::testing::AssertionFailure();
  failed << label << " never stood centred on controls: asked " << asked->x << "," << asked->y;
  if (stood) failed << ", stood at " << stood->x << "," << stood->y;
  return failed;
}

// Ends the windows of `labels` when it goes, however the test ended: a window
// left standing would meet the next test where that one puts its own.
class WindowsEndedAfter {
 public:
  WindowsEndedAfter(std::initializer_list<std::string> labels) : labels_(labels) {}
  ~WindowsEndedAfter() {
    for (const auto& label : labels_) {
      if (auto w = window(label)) {
        EXPECT_TRUE(w->destroy()) << label;
      }
      EXPECT_TRUE(gui().run_until([&] { return !gui().app().get_window(label); })) << label << " stayed";
    }
  }
  WindowsEndedAfter(const WindowsEndedAfter&) = delete;
  WindowsEndedAfter& operator=(const WindowsEndedAfter&) = delete;

 private:
  std::vector<std::string> labels_;
};

// Who has the keyboard when the workspace's web process ends, and where
// `controls` is then.
enum class KeyboardIn { TheFailedWindow, AnotherOfTheProgram, AnotherProgram };
enum class ControlsWas { Hidden, ShownOverTheFailedWindow, Minimised };
struct Before {
  const char* name;
  KeyboardIn keyboard;
  ControlsWas controls;
};
void PrintTo(const Before& c, std::ostream* os) { *os << c.name; }

class AnEndedPageProcess : public ::testing::TestWithParam<Before> {};

// `controls` is shown below the window whose page ended, without the focus:
// its error page and Retry stay in sight and the keyboard stays where it was,
// so with the keyboard in that window Enter reaches Retry.
TEST_P(AnEndedPageProcess, ShowsControlsBelowItsWindowAndLeavesTheKeyboardWhereItWas) {
  const std::string label = "workspace-qdr-corp", other = "workspace-other";
  const std::string path = "/org/qdr-corp/kv-3", other_path = "/org/other/kv-3";
  const std::string address = service().origin() + path;
  const Before& before = GetParam();
  auto& g = gui();
  WindowsEndedAfter ended{label, other};
  ASSERT_TRUE(g.wait_loaded(kControls, kLauncher));
  ASSERT_TRUE(lib::build_workspace_window(g.app(), "qdr-corp", label, path));
  ASSERT_TRUE(g.wait_loaded(label, address));
  ASSERT_TRUE(centred_on_controls(label));
  if (before.keyboard == KeyboardIn::AnotherOfTheProgram) {
    ASSERT_TRUE(lib::build_workspace_window(g.app(), "other", other, other_path));
    ASSERT_TRUE(g.wait_loaded(other, service().origin() + other_path));
    ASSERT_TRUE(window(other)->set_size({320, 200}));
    ASSERT_TRUE(window(other)->set_position({0, 0}));
  }
  ASSERT_TRUE(in_front(label));
  if (before.controls == ControlsWas::Hidden) {
    ASSERT_TRUE(g.hide(kControls));
  } else {
    ASSERT_TRUE(window(kControls)->show());
    ASSERT_TRUE(in_front(kControls));
    if (before.controls == ControlsWas::Minimised) {
      ASSERT_TRUE(window(kControls)->minimize());
      ASSERT_TRUE(g.run_until([] { return *window(kControls)->is_minimized(); }));
    }
  }
  std::optional<OtherProgramsWindow> other_program;
  switch (before.keyboard) {
    case KeyboardIn::TheFailedWindow: ASSERT_TRUE(in_front(label)); break;
    case KeyboardIn::AnotherOfTheProgram: ASSERT_TRUE(in_front(other)); break;
    case KeyboardIn::AnotherProgram:
      other_program.emplace();
      ASSERT_TRUE(other_program->takes_the_keyboard());
      break;
  }
  ASSERT_TRUE(window_manager_caught_up());
  const size_t mark = g.emitted_count();
  const size_t loads = service().requests_to(path).size();

  ASSERT_TRUE(g.end_web_process(label, SIGKILL));
  ASSERT_TRUE(g.run_until([&] {
    auto page = g.error_page(label, address);
    return page && (*page)[3] == "retry" && !g.failures_reported_since(mark).empty();
  }));
  ASSERT_TRUE(window_manager_caught_up());
  EXPECT_TRUE(g.visible(kControls));
  EXPECT_FALSE(*window(kControls)->is_minimized());
  EXPECT_FALSE(gtk_window_is_active(window(kControls)->window())) << "controls took the keyboard";
  switch (before.keyboard) {
    case KeyboardIn::TheFailedWindow:
      EXPECT_TRUE(gtk_window_is_active(window(label)->window())) << label << " lost the keyboard";
      break;
    case KeyboardIn::AnotherOfTheProgram:
      EXPECT_TRUE(gtk_window_is_active(window(other)->window())) << other << " lost the keyboard";
      break;
    case KeyboardIn::AnotherProgram:
      EXPECT_TRUE(other_program->has_the_keyboard()) << "the other program's window lost the keyboard";
      break;
  }
  EXPECT_GE(stacked_at(kControls), 0);
  EXPECT_GT(stacked_at(label), stacked_at(kControls)) << "controls stands over " << label;
  // On the screen the user sees the Retry, not `controls`.
  unsigned retry = 0;
  EXPECT_TRUE(g.run_until([&] { return (retry = screen_inside_retry(label)) == kRetryBackground; }))
      << std::hex << "the screen shows " << retry << " inside the Retry";

  if (before.keyboard == KeyboardIn::TheFailedWindow) {
    {
      KeysHeard keys{label, kControls};
      test::type_chord({XK_Return});
      EXPECT_EQ(keys.who_heard(GDK_KEY_Return), std::vector<std::string>{label});
    }
    EXPECT_TRUE(g.run_until([&] { return g.shows_loaded_page(label, address); }));
    EXPECT_EQ(service().requests_to(path).size(), loads + 1);
  }
}

constexpr Before kEveryBefore[] = {
    {"KeysInTheFailedWindow_ControlsHidden", KeyboardIn::TheFailedWindow, ControlsWas::Hidden},
    {"KeysInTheFailedWindow_ControlsShown", KeyboardIn::TheFailedWindow, ControlsWas::ShownOverTheFailedWindow},
    {"KeysInTheFailedWindow_ControlsMinimised", KeyboardIn::TheFailedWindow, ControlsWas::Minimised},
    {"KeysInAnotherOfTheProgram_ControlsHidden", KeyboardIn::AnotherOfTheProgram, ControlsWas::Hidden},
    {"KeysInAnotherOfTheProgram_ControlsShown", KeyboardIn::AnotherOfTheProgram,
     ControlsWas::ShownOverTheFailedWindow},
    {"KeysInAnotherOfTheProgram_ControlsMinimised", KeyboardIn::AnotherOfTheProgram, ControlsWas::Minimised},
    {"KeysInAnotherProgram_ControlsHidden", KeyboardIn::AnotherProgram, ControlsWas::Hidden},
    {"KeysInAnotherProgram_ControlsShown", KeyboardIn::AnotherProgram, ControlsWas::ShownOverTheFailedWindow},
    {"KeysInAnotherProgram_ControlsMinimised", KeyboardIn::AnotherProgram, ControlsWas::Minimised},
};
INSTANTIATE_TEST_SUITE_P(Before, AnEndedPageProcess, ::testing::ValuesIn(kEveryBefore),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------- a page that stops answering ----------------

// A key for the page of `label` handed to its view as GTK hands it one,
// without the window taking the keyboard: the engine times the page's answer.
void key_for_page(const std::string& label) {
  GtkWidget* view = GTK_WIDGET(window(label)->view());
  GdkKeymapKey* keys = nullptr;
  gint count = 0;
  gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(gdk_display_get_default()), GDK_KEY_a, &keys, &count);
  for (GdkEventType type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
    GdkEvent* key = gdk_event_new(type);
    key->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(view)));
    key->key.keyval = GDK_KEY_a;
    key->key.hardware_keycode = count > 0 ? static_cast<guint16>(keys[0].keycode) : 0;
    key->key.time = GDK_CURRENT_TIME;
    gdk_event_set_device(key, gdk_seat_get_keyboard(gdk_display_get_default_seat(gdk_display_get_default())));
    gtk_widget_event(view, key);
    gdk_event_free(key);
  }
  g_free(keys);
}

// A page that stops answering is still there, with no error page and Retry
// to keep in sight: a `controls` the user brought in front of its window
// (a second start, the lock shortcut) stays in front, with the keyboard.
TEST(AnUnansweringPage, LeavesControlsInFrontWhereTheUserPutIt) {
  const std::string label = "workspace-qdr-corp", path = "/org/qdr-corp/kv-3";
  auto& g = gui();
  WindowsEndedAfter ended{label};
  ASSERT_TRUE(g.wait_loaded(kControls, kLauncher));
  ASSERT_TRUE(lib::build_workspace_window(g.app(), "qdr-corp", label, path));
  ASSERT_TRUE(g.wait_loaded(label, service().origin() + path));
  ASSERT_TRUE(centred_on_controls(label));
  ASSERT_TRUE(in_front(label));
  ASSERT_TRUE(window(kControls)->show());
  ASSERT_TRUE(in_front(kControls));
  ASSERT_TRUE(window_manager_caught_up());
  ASSERT_GT(stacked_at(kControls), stacked_at(label));

  auto pid = g.web_process(label);
  ASSERT_TRUE(pid) << pid.error();
  const size_t mark = g.emitted_count();
  auto process = platform::ProcessHandle::open(*pid);
  ASSERT_TRUE(process) << process.error();
  ASSERT_TRUE(process->signal(SIGSTOP));
  key_for_page(label);
  const bool reported = g.run_until([&] { return g.unanswering_reported_since(mark, label); });
  const ::testing::AssertionResult caught_up = window_manager_caught_up();
  const int controls_at = stacked_at(kControls), page_at = stacked_at(label);
  const bool controls_active = gtk_window_is_active(window(kControls)->window());
  (void)process->signal(SIGCONT);
  ASSERT_TRUE(reported) << "the engine never reported the stopped page";
  ASSERT_TRUE(caught_up);
  EXPECT_GT(controls_at, page_at) << "controls went below the window whose page stopped answering";
  EXPECT_TRUE(controls_active) << "controls lost the keyboard";
}

// ---------------- a load the service never answers ----------------

// The window's first load never answers: the window has no page to reload,
// so each reload key starts that load again; once the service answers, the
// page comes.
TEST(AQuietService, EachReloadKeyStartsTheLoadThatNeverAnsweredAgain) {
  const std::string label = "workspace-quiet";
  const std::string path = "/org/quiet/kv-3";
  auto& g = gui();
  WindowsEndedAfter ended{label};
  ASSERT_TRUE(g.wait_loaded(kControls, kLauncher));
  ASSERT_TRUE(lib::build_workspace_window(g.app(), "quiet", label, path));
  ASSERT_TRUE(g.run_until([&] { return service().requests_to(path).size() == 1; }));
  ASSERT_TRUE(in_front(label));
  const std::pair<const char*, std::vector<KeySym>> roads[] = {
      {"F5", {XK_F5}}, {"Ctrl+R", {XK_Control_L, XK_r}}, {"F5 again", {XK_F5}}};
  for (const auto& [road, chord] : roads) {
    SCOPED_TRACE(road);
    const size_t before = service().requests_to(path).size();
    KeysHeard keys{label};
    test::type_chord(chord);
    const guint key = *std::rbegin(chord) == XK_F5 ? GDK_KEY_F5 : GDK_KEY_r;
    ASSERT_EQ(keys.who_heard(key), std::vector<std::string>{label});
    // The key was handled as it was heard: its request follows at once.
    EXPECT_TRUE(g.run_until([&] { return service().requests_to(path).size() == before + 1; },
                            std::chrono::seconds(20)))
        << "requests: " << service().requests_to(path).size();
  }
  service().route("GET", path, FakeReply::html("<!doctype html><title>KV-3</title><p>awake"));
  test::type_chord({XK_F5});
  EXPECT_TRUE(g.run_until([&] { return g.shows_loaded_page(label, service().origin() + path); }));
}

}  // namespace
}  // namespace kv3
