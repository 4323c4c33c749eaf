// Window lifecycle on the real host, under a window manager (KV3_NEEDS_WM),
// rendering as users get it (KV3_DEFAULT_RENDERING).
// Windows are closed as the title bar's close button closes them: the window
// manager's WM_DELETE_WINDOW message. A workspace close is put to its page,
// refused when the page stays silent for the (manual-clock) wait and carried
// out when it accepts or when no page could answer (none listens, or the
// document is an error the service sent), also from the moment the asked page
// can no longer answer (it hangs, its web process ends, its document gives
// way to one that does not listen); a page's message box (alert, confirm, prompt)
// holds the question while the user answers it, and Ctrl+Q and the close still reach
// the program meanwhile; `controls` is hidden instead of closed. Where the
// service cannot be reached the window shows an error page of the host's own,
// which holds no close or quit and closes its window only by the user's click
// on its own Close; F5 and Ctrl+R reload; windows wear their page's colour
// before it paints. A hidden `controls` shows when the last workspace window
// goes, so the program never runs on with nothing on screen. A page whose web
// process ended gives way to the error page, or, in `controls`, comes back by
// itself unless it keeps ending.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <tuple>
#include <utility>
#include <vector>

// Before Xlib: its macros would clash with the names of these.
#include "shell/command_table.hpp"
#include "shell/failure_watcher.hpp"

#include <X11/extensions/XTest.h>
#include "x11.hpp"  // before the host headers: it keeps Xlib's macros off the host's types
#include "typed_keys.hpp"

#include "config/context.hpp"
#include "config/local_assets.hpp"
#include "fake_service.hpp"
#include "gtk_host.hpp"
#include "gtk_keys.hpp"
#include "glib_warnings.hpp"
#include "gtk_menu_items.hpp"
#include "gui_harness.hpp"
#include "host/page_questions.hpp"
#include "host/page_returns.hpp"
#include "lib/caller.hpp"
#include "lib/controls.hpp"
#include "lib/host_state.hpp"
#include "lib/round_trip.hpp"
#include "lib/window_kinds.hpp"
#include "platform/child_process.hpp"
#include "page_boxes.hpp"
#include "screenshot.hpp"
#include "shell/menu.hpp"
#include "shell/startup.hpp"
#include "shell/window_builder.hpp"
#include "shell/workspaces.hpp"
#include "watched_clock.hpp"
#include "webkit_test_env.hpp"
#include "x_client.hpp"  // last: Xlib's macros

namespace kv3 {
namespace {

using namespace std::chrono_literals;

// Counts the questions it gets and never answers.
const char* kSilentPage =
    "<!doctype html><html><head><meta charset=utf-8></head><body>"
    "<script>window.prepared = [];"
    "window.addEventListener('ulmix:desktop-prepare-quit', (e) => window.prepared.push(e.detail.id));</script>"
    "</body></html>";
// Tells the service it was asked, then accepts.
const char* kAcceptingPage =
    "<!doctype html><html><head><meta charset=utf-8></head><body>"
    "<script>window.addEventListener('ulmix:desktop-prepare-quit', (e) =>"
    " fetch('/org/alpha/asked').finally(() => window.__ULMIX_ZADIDER__.replyToRestart(e.detail.id, true)));</script>"
    "</body></html>";

struct World {
  test::FakeService service;
  std::shared_ptr<test::WatchedClock> clock = std::make_shared<test::WatchedClock>();
  testing::GuiHarness* gui = nullptr;
};

World& world() {
  static World* w = [] {
    auto* w = new World;
    w->service.route("GET", "/org/qdr-corp/kv-3", test::FakeReply::html(kSilentPage));
    w->service.route("GET", "/org/alpha/kv-3", test::FakeReply::html(kAcceptingPage));
    w->service.route("GET", "/org/alpha/asked", test::FakeReply::text(200, "ok"));
    for (const char* slug : {"beta", "delta", "sized"})
      w->service.route("GET", std::string("/org/") + slug + "/kv-3", test::FakeReply::html(kSilentPage));
    auto context = lib::on_config_thread([] { return config::generated_context(config::compiled_asset_table()); });
    // Setup builds the menu and watches `controls` as the program's does;
    // the tests open the workspaces.
    host::Builder builder = lib::make_builder({.setup = [](host::App& app) -> Status {
      if (auto menu = lib::install_app_menu(app); !menu) return menu;
      auto controls = app.get_window(std::string(lib::kControlsLabel));
      if (!controls) return fail("no controls window");
      return lib::watch_webview_failures(app, *controls, std::string(lib::kControlsLabel));
    }});
    builder.access_check(context.access);
    w->gui = &testing::GuiHarness::build(std::move(builder), config::host_config(context));
    w->gui->app().set_clock(w->clock);
    return w;
  }();
  return *w;
}

host::App& app() { return world().gui->app(); }
testing::GuiHarness& gui() { return *world().gui; }

// A host as long as a host may be, that begins as the service's does.
const std::string kLongHost = "www.ulmix.app-" + std::string(49, 'a') + "." + std::string(63, 'a') + "." +
                              std::string(63, 'a') + ".evil.test";

// Opens the workspace window of `slug` at its page, served by the fake
// service, unless an earlier test left it open.
void ensure_workspace(const std::string& slug) {
  const std::string label = "workspace-" + slug;
  const std::string path = "/org/" + slug + "/kv-3";
  if (!app().get_window(label)) {
    auto folder = lib::workspace_data_folder(app(), slug);
    ASSERT_TRUE(folder);
    test::route_context_to(*dynamic_cast<host::gtk::GtkApp&>(app()).context_for(*folder), world().service,
                           {"frames.test", kLongHost});  // frames of other origins
    ASSERT_TRUE(lib::build_workspace_window(app(), slug, label, path));
  }
  ASSERT_TRUE(gui().wait_loaded(label, world().service.origin() + path));
}

// What the window manager sends when the user presses the window's close button.
void press_close_button(const std::string& label) {
  auto w = std::dynamic_pointer_cast<host::gtk::GtkWebWindow>(app().get_window(label));
  ASSERT_TRUE(w) << label;
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w->window()));
  ASSERT_NE(gdk, nullptr) << label << " was never mapped";
  Display* x = GDK_WINDOW_XDISPLAY(gdk);
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = GDK_WINDOW_XID(gdk);
  event.xclient.message_type = XInternAtom(x, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(x, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(x, GDK_WINDOW_XID(gdk), False, NoEventMask, &event);
  XFlush(x);
}

bool visible(const std::string& label) { return gui().visible(label); }

int eval_int(const std::string& label, const std::string& body) {
  auto n = gui().eval(label, body);
  return n && n->is_number() ? n->get<int>() : -1;
}

TEST(LifecycleGui, ControlsCloseButtonHidesItWhileAWorkspaceWindowExists) {
  ASSERT_TRUE(gui().wait_loaded("controls", "kv3://localhost/index.html"));
  ensure_workspace("qdr-corp");
  ASSERT_TRUE(gui().eval("controls", "window.kept = 'yes'; return true;"));
  lib::reveal_controls(app());
  ASSERT_TRUE(gui().run_until([] { return visible("controls"); }));

  press_close_button("controls");
  ASSERT_TRUE(gui().run_until([] { return !visible("controls"); }));
  // The same window and page, only hidden.
  EXPECT_EQ(*gui().eval("controls", "return window.kept;"), "yes");
  EXPECT_TRUE(visible("workspace-qdr-corp"));
}

// `controls` shows its small static page at once when shown: WebKit paints
// it without acceleration, while a workspace window keeps WebKit's own policy
// as the rendering preference (on here) asks.
TEST(LifecycleGui, ControlsPaintsWithoutAccelerationWhileAWorkspaceFollowsThePreference) {
  ASSERT_TRUE(gui().wait_loaded("controls", "kv3://localhost/index.html"));
  ensure_workspace("qdr-corp");
  auto policy = [](const std::string& label) {
    auto w = std::dynamic_pointer_cast<host::gtk::GtkWebWindow>(app().get_window(label));
    EXPECT_TRUE(w && w->view()) << label;
    return w && w->view() ? webkit_settings_get_hardware_acceleration_policy(webkit_web_view_get_settings(w->view()))
                          : WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS;
  };
  EXPECT_EQ(policy("controls"), WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  EXPECT_NE(policy("workspace-qdr-corp"), WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
}

TEST(LifecycleGui, ASilentPublicWorkspaceHoldsItsCloseForTheWaitThenTheCloseIsRefused) {
  ASSERT_TRUE(gui().wait_loaded("controls", "kv3://localhost/index.html"));
  ensure_workspace("qdr-corp");
  ASSERT_TRUE(gui().hide("controls"));
  const size_t mark = gui().emitted_count();
  auto listening = gui().eval("controls",
                              "const listening = 'blocked' in window; window.blocked = 0;"
                              "if (!listening) await window.__KV3_HOST__.listen('ulmix:close-blocked',"
                              " () => { window.blocked++; });"
                              "return true;");
  ASSERT_TRUE(listening) << listening.error();
  const int asked_before = eval_int("workspace-qdr-corp", "return window.prepared.length;");
  auto& clock = *world().clock;
  const int waiting = clock.waiters();

  press_close_button("workspace-qdr-corp");
  ASSERT_TRUE(gui().run_until(
      [&] { return eval_int("workspace-qdr-corp", "return window.prepared.length;") == asked_before + 1; }));
  ASSERT_TRUE(clock.wait_for_waiters(waiting + 1, 60s));
  clock.advance(lib::kAnswerWait - 1s);
  // Not due yet: the wait has looked at the new time and goes on waiting.
  ASSERT_TRUE(clock.wait_until_seen());
  EXPECT_EQ(clock.waiters(), waiting + 1);
  EXPECT_TRUE(gui().controls_hidden_since(mark));
  EXPECT_TRUE(visible("workspace-qdr-corp"));

  world().clock->advance(1s);
  ASSERT_TRUE(gui().run_until([] { return visible("controls") && eval_int("controls", "return window.blocked;") == 1; }));
  EXPECT_TRUE(visible("workspace-qdr-corp"));
}

using test::find_menu_item;

// The Window menu's Close item of the window's own menu bar.
void pick_close_in_window_menu(const std::string& label) {
  auto w = std::dynamic_pointer_cast<host::gtk::GtkWebWindow>(app().get_window(label));
  ASSERT_TRUE(w) << label;
  GtkMenuItem* close = find_menu_item(GTK_WIDGET(w->window()), "_Close");
  ASSERT_NE(close, nullptr);
  gtk_menu_item_activate(close);
}

// A key, as the keyboard delivers it to the window.
void press_key(const std::string& label, guint keyval, GdkModifierType modifiers) {
  auto w = std::dynamic_pointer_cast<host::gtk::GtkWebWindow>(app().get_window(label));
  ASSERT_TRUE(w) << label;
  test::press_key(w->window(), keyval, modifiers);
}

void press_ctrl_w(const std::string& label) { press_key(label, GDK_KEY_w, GDK_CONTROL_MASK); }

TEST(LifecycleGui, AWorkspacePageThatAcceptsLetsItsWindowCloseByEveryRoad) {
  for (auto close : {press_close_button, pick_close_in_window_menu, press_ctrl_w}) {
    ensure_workspace("alpha");
    const size_t asked_before = world().service.requests_to("/org/alpha/asked").size();
    close("workspace-alpha");
    ASSERT_TRUE(gui().run_until([] { return !app().get_window("workspace-alpha"); }));
    EXPECT_EQ(world().service.requests_to("/org/alpha/asked").size(), asked_before + 1);
    // The loop goes on: `controls` is still there.
    EXPECT_TRUE(app().get_window("controls"));
  }
}

// The window manager answers the full-screen request; the host follows its
// answers, and the earlier state comes back when the page is done. (The
// access tables admit the command from no page in this edition: it is called
// as its task would call it.)
TEST(LifecycleGui, StartupFullScreenFollowsTheWindowManager) {
  ensure_workspace("qdr-corp");
  auto fullscreen = [] {
    auto w = app().get_window("workspace-qdr-corp");
    return w && w->is_fullscreen().ok() && *w->is_fullscreen();
  };
  auto startup_fullscreen = [](bool active) {
    return lib::run_named_command(app(), "set_startup_fullscreen", {"set_startup_fullscreen", {{"active", active}}, "workspace-qdr-corp"});
  };
  ASSERT_FALSE(fullscreen());
  auto asked = startup_fullscreen(true);
  ASSERT_TRUE(asked) << asked.error();
  ASSERT_TRUE(gui().run_until(fullscreen));

  asked = startup_fullscreen(false);
  ASSERT_TRUE(asked) << asked.error();
  ASSERT_TRUE(gui().run_until([&] { return !fullscreen(); }));
}

// GTK has no standard menu items: the host's own act on the web view and the
// window whose menu bar holds them.
TEST(LifecycleGui, EditAndWindowItemsActOnTheirWindow) {
  ensure_workspace("qdr-corp");
  auto pick = [](const char* label) {
    auto w = std::dynamic_pointer_cast<host::gtk::GtkWebWindow>(app().get_window("workspace-qdr-corp"));
    GtkMenuItem* item = w ? find_menu_item(GTK_WIDGET(w->window()), label) : nullptr;
    ASSERT_NE(item, nullptr) << label;
    gtk_menu_item_activate(item);
  };
  auto typed = gui().eval("workspace-qdr-corp",
                          "document.body.insertAdjacentHTML('beforeend', '<input id=a value=hello><input id=b>');"
                          "document.getElementById('a').focus(); return true;");
  ASSERT_TRUE(typed) << typed.error();
  pick("Select _All");
  pick("_Copy");
  ASSERT_TRUE(gui().run_until([] {
    gchar* text = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
    const bool copied = text && std::string(text) == "hello";
    g_free(text);
    return copied;
  }));
  ASSERT_TRUE(gui().eval("workspace-qdr-corp", "document.getElementById('b').focus(); return true;"));
  pick("_Paste");
  ASSERT_TRUE(gui().run_until([] {
    auto v = gui().eval("workspace-qdr-corp", "return document.getElementById('b').value;");
    return v && *v == "hello";
  }));

  auto maximized = [] { return *app().get_window("workspace-qdr-corp")->is_maximized(); };
  const bool before = maximized();
  pick("Ma_ximize");
  ASSERT_TRUE(gui().run_until([&] { return maximized() != before; }));
  pick("Ma_ximize");
  ASSERT_TRUE(gui().run_until([&] { return maximized() == before; }));
}

// The sizes asked of a window with a menu bar are its page's: the page
// measures them and the host's inner size says the same, whatever sets them.
TEST(LifecycleGui, WindowsWithAMenuBarGiveThePageTheSizeAsked) {
  auto page_size = [](const std::string& label) {
    auto r = gui().eval(label, "return [innerWidth, innerHeight];");
    return r ? *r : host::Json(r.error());
  };
  auto inner_size = [](const std::string& label) {
    auto size = app().get_window(label)->inner_size();
    return size ? host::Json{size->width, size->height} : host::Json(size.error());
  };
  auto has_menu_bar = [](const std::string& label) {
    auto w = std::dynamic_pointer_cast<host::gtk::GtkWebWindow>(app().get_window(label));
    return find_menu_item(GTK_WIDGET(w->window()), "_Close") != nullptr;
  };
  ASSERT_TRUE(gui().wait_loaded("controls", "kv3://localhost/index.html"));
  lib::reveal_controls(app());
  // A new workspace window, not one an earlier test resized.
  const std::string label = "workspace-sized";
  if (auto old = app().get_window(label)) {
    ASSERT_TRUE(old->destroy());
  }
  ASSERT_TRUE(gui().run_until([&] { return !app().get_window(label); }));
  ensure_workspace("sized");
  ASSERT_TRUE(has_menu_bar("controls"));
  ASSERT_TRUE(has_menu_bar(label));

  struct Case {
    const char* what;
    std::string label;
    std::function<void()> act;
    host::Json size;
  };
  auto resize = [&](int width, int height) {
    return [=] { ASSERT_TRUE(app().get_window(label)->set_size({width, height})); };
  };
  const Case cases[] = {
      {"controls as configured", "controls", [] {}, {740, 590}},
      {"a workspace as built", label, [] {}, {1040, 900}},
      {"a size set", label, resize(900, 700), {900, 700}},
      {"smaller than the minimum", label, resize(100, 100), {360, 500}},
      {"back again", label, resize(900, 700), {900, 700}},
      {"the menu removed", label, [&] { ASSERT_TRUE(app().get_window(label)->remove_menu()); }, {900, 700}},
  };
  for (const auto& c : cases) {
    c.act();
    EXPECT_TRUE(gui().run_until([&] { return page_size(c.label) == c.size && inner_size(c.label) == c.size; }))
        << c.what << ": the page measures " << page_size(c.label) << ", the host " << inner_size(c.label);
  }
  EXPECT_FALSE(has_menu_bar(label));
  ASSERT_TRUE(app().get_window(label)->destroy());
  ASSERT_TRUE(app().get_window("controls")->hide());
}

// The menu bar reads on the window's own colour: each label, and the item
// hovered and opened, stands at least 4.5:1 against what is behind it.
TEST(LifecycleGui, TheMenuBarReadsOnTheWindowsColour) {
  using testing::Rgb;
  ensure_workspace("qdr-corp");
  ASSERT_TRUE(gui().wait_loaded("controls", "kv3://localhost/index.html"));
  lib::reveal_controls(app());
  const std::pair<std::string, Rgb> windows[] = {{"controls", {0x10, 0x1d, 0x16}},
                                                 {"workspace-qdr-corp", {0x0a, 0x10, 0x19}}};
  for (const auto& [label, colour] : windows) {
    auto w = std::dynamic_pointer_cast<host::gtk::GtkWebWindow>(app().get_window(label));
    ASSERT_TRUE(w && w->set_focus());
    ASSERT_TRUE(gui().run_until([&] { return *w->is_focused(); })) << label;
    GtkMenuItem* edit = find_menu_item(GTK_WIDGET(w->window()), "Edit");
    ASSERT_NE(edit, nullptr) << label;
    GtkWidget* bar = gtk_widget_get_parent(GTK_WIDGET(edit));
    GtkWidget* edit_label = gtk_bin_get_child(GTK_BIN(edit));
    // The shot of `widget` once `shown` holds of it, saved as `name`.
    auto shot_when = [&](GtkWidget* widget, const std::string& name, const std::function<bool(GdkPixbuf*)>& shown) {
      GdkPixbuf* shot = nullptr;
      EXPECT_TRUE(gui().run_until([&] {
        if (shot) g_object_unref(shot);
        shot = testing::widget_on_screen(widget);
        return shot && shown(shot);
      })) << name;
      if (shot) testing::save_shot(shot, name);
      return shot;
    };
    // How a label reads against the background behind it (the label's own
    // area: the theme may underline a hovered item below it).
    auto reads = [](GdkPixbuf* label) {
      const Rgb back = testing::commonest_colour(label), text = testing::most_contrasting(label, back);
      return std::pair(testing::contrast(text, back), testing::describe(text) + " on " + testing::describe(back));
    };

    GdkPixbuf* whole = shot_when(bar, "menu_bar_" + label,
                                 [&](GdkPixbuf* shot) { return testing::commonest_colour(shot) == colour; });
    if (whole) g_object_unref(whole);
    GdkPixbuf* plain = nullptr;
    for (const char* title : {"KV-3", "Edit", "Window"}) {
      GtkMenuItem* item = find_menu_item(bar, title);
      ASSERT_NE(item, nullptr) << title;
      GdkPixbuf* shot = testing::widget_on_screen(gtk_bin_get_child(GTK_BIN(item)));
      ASSERT_NE(shot, nullptr) << title;
      const auto [ratio, seen] = reads(shot);
      EXPECT_GE(ratio, 4.5) << label << " " << title << ": " << seen;
      EXPECT_EQ(testing::commonest_colour(shot), colour) << label << " " << title;
      if (item == edit) plain = shot;
      else g_object_unref(shot);
    }

    // Hovered, then opened: each drawn unlike the plain item.
    auto changed = [&](GdkPixbuf* shot) { return !testing::same_pixels(shot, plain); };
    gtk_menu_shell_select_item(GTK_MENU_SHELL(bar), GTK_WIDGET(edit));
    if (GdkPixbuf* hovered = shot_when(edit_label, "menu_bar_" + label + "_hovered", changed)) {
      const auto [ratio, seen] = reads(hovered);
      EXPECT_GE(ratio, 4.5) << label << " hovered: " << seen;
      g_object_unref(hovered);
    }
    gtk_menu_item_activate(edit);
    GtkWidget* menu = gtk_menu_item_get_submenu(edit);
    EXPECT_TRUE(gui().run_until([&] { return gtk_widget_get_mapped(menu); })) << label << ": Edit never opened";
    if (GdkPixbuf* opened = shot_when(edit_label, "menu_bar_" + label + "_opened", changed)) {
      const auto [ratio, seen] = reads(opened);
      EXPECT_GE(ratio, 4.5) << label << " opened: " << seen;
      g_object_unref(opened);
    }
    gtk_menu_shell_deactivate(GTK_MENU_SHELL(bar));
    ASSERT_TRUE(gui().run_until([&] { return !gtk_widget_get_mapped(menu); }));
    g_object_unref(plain);
  }
  ASSERT_TRUE(app().get_window("controls")->hide());
}

// ---------------- when the service cannot be reached ----------------

// A socket bound to a free loopback port, and that port.
std::pair<int, uint16_t> bind_loopback() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  bind(fd, reinterpret_cast<sockaddr*>(&address), size);
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  return {fd, ntohs(address.sin_port)};
}

// The context's connections all go to the proxy at `port` on loopback.
void route_to_proxy(WebKitWebContext* context, uint16_t port) {
  const std::string proxy = "http://127.0.0.1:" + std::to_string(port);
  auto* settings = webkit_network_proxy_settings_new(proxy.c_str(), nullptr);
  webkit_website_data_manager_set_network_proxy_settings(webkit_web_context_get_website_data_manager(context),
                                                         WEBKIT_NETWORK_PROXY_MODE_CUSTOM, settings);
  webkit_network_proxy_settings_free(settings);
}

// A port nothing listens on: the context's connections are refused.
void route_nowhere(WebKitWebContext* context) {
  auto [fd, port] = bind_loopback();
  close(fd);
  route_to_proxy(context, port);
}

// A stand-in proxy that accepts connections and holds them without a byte
// until told to close them; from then on it closes each new one at once.
class HoldingProxy {
 public:
  HoldingProxy() {
    std::tie(listen_fd_, port_) = bind_loopback();
    EXPECT_EQ(listen(listen_fd_, 16), 0);
  }
  ~HoldingProxy() {
    close_held();
    close(listen_fd_);
  }
  uint16_t port() const { return port_; }
  // Takes what has come (run from the test's wait); answers how many are held.
  size_t serve() {
    for (int fd; (fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
      if (closing_) close(fd);
      else held_.push_back(fd);
    }
    return held_.size();
  }
  void close_held() {
    for (int fd : held_) close(fd);
    held_.clear();
    closing_ = true;
  }
  void hold() { closing_ = false; }

 private:
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  bool closing_ = false;
  std::vector<int> held_;
};

WebKitWebContext* context_of(const std::string& slug) {
  auto folder = lib::workspace_data_folder(app(), slug);
  EXPECT_TRUE(folder);
  auto context = dynamic_cast<host::gtk::GtkApp&>(app()).context_for(*folder);
  EXPECT_TRUE(context);
  return *context;
}

bool shows_error_page(const std::string& label) {
  auto shown = gui().eval(label, "return document.readyState === 'complete' && !!document.getElementById('retry');");
  return shown && *shown == true;
}

// A new window of `slug` whose service cannot be reached, showing the error page.
void open_unreachable_workspace(const std::string& slug, const std::string& path) {
  const std::string label = "workspace-" + slug;
  if (auto old = app().get_window(label)) {
    ASSERT_TRUE(old->destroy());
    ASSERT_TRUE(gui().run_until([&] { return !app().get_window(label); }));
  }
  route_nowhere(context_of(slug));
  ASSERT_TRUE(lib::build_workspace_window(app(), slug, label, path));
  ASSERT_TRUE(gui().run_until([&] { return shows_error_page(label); }));
}

// Routes the workspace of `slug`, whose window shows the error page, through
// `proxy`, and waits until a load has reached it: a context routed anew
// reaches its network process a moment later, and a load started before then
// still goes the old way. The error page is shown again when it returns.
void route_to_holding_proxy(const std::string& slug, HoldingProxy& proxy) {
  const std::string label = "workspace-" + slug;
  auto w = std::dynamic_pointer_cast<host::gtk::GtkWebWindow>(app().get_window(label));
  ASSERT_TRUE(w);
  route_to_proxy(context_of(slug), proxy.port());
  proxy.hold();
  ASSERT_TRUE(gui().run_until([&] {
    if (proxy.serve() > 0) return true;
    if (shows_error_page(label) && !webkit_web_view_is_loading(w->view())) press_key(label, GDK_KEY_F5, GdkModifierType(0));
    return false;
  })) << label;
  proxy.close_held();
  ASSERT_TRUE(gui().run_until([&] {
    proxy.serve();
    return shows_error_page(label) && !webkit_web_view_is_loading(w->view());
  }));
}

// For failure messages: what a window shows, and how often the service was
// asked for `path`.
std::string what_shows(const std::string& label, const std::string& path) {
  auto w = app().get_window(label);
  auto address = w ? w->url() : Result<std::string>(kv3::fail("no window"));
  return "shows " + (address ? *address : "nothing (" + address.error() + ")") +
         (shows_error_page(label) ? " (the error page)" : "") + "; the service had " +
         std::to_string(world().service.requests_to(path).size()) + " requests for " + path;
}

// Tries the error page's address again with `try_again` until the page from
// the service stands. A context routed anew reaches its network process a
// moment later: a try made before then fails back to the error page, with no
// request to the service, and the next try goes through.
::testing::AssertionResult tried_until_loaded(const std::string& label, const std::string& path,
                                              const std::function<void()>& try_again) {
  const std::string address = world().service.origin() + path;
  try_again();
  const bool loaded = gui().run_until([&] {
    auto w = std::dynamic_pointer_cast<host::gtk::GtkWebWindow>(app().get_window(label));
    if (w && world().service.requests_to(path).empty() && shows_error_page(label) && !webkit_web_view_is_loading(w->view()))
      try_again();
    auto state = gui().page_state(label);
    return state && *state == address + " complete";
  });
  if (loaded) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << what_shows(label, path);
}

// Clicks the error page's Retry as soon as the script that asks for it has
// answered: the click starts a load that may replace the page before an
// answer given after the click gets back. The load tells how it went.
void click_retry(const std::string& label) {
  ASSERT_TRUE(gui().eval(label, "setTimeout(() => document.getElementById('retry').click()); return true;"));
}

bool page_can_answer(const std::string& label) {
  auto w = app().get_window(label);
  return w && w->page_can_answer().ok() && *w->page_can_answer();
}

// WCAG contrast ratio of two "rgb(r, g, b)" texts.
double contrast(const std::string& a, const std::string& b) {
  auto luminance = [](const std::string& css) {
    int rgb[3] = {0, 0, 0};
    std::sscanf(css.c_str(), "rgb(%d, %d, %d)", &rgb[0], &rgb[1], &rgb[2]);
    double l[3];
    for (int i = 0; i < 3; ++i) {
      double c = rgb[i] / 255.0;
      l[i] = c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
    }
    return 0.2126 * l[0] + 0.7152 * l[1] + 0.0722 * l[2];
  };
  double x = luminance(a), y = luminance(b);
  return (std::max(x, y) + 0.05) / (std::min(x, y) + 0.05);
}

// The error page: readable in the window's colours, naming what failed,
// reaching no command; Retry loads the address again, and the page it brings
// holds a close as any silent page does.
TEST(LifecycleGui, AnUnreachableServiceShowsAReadableErrorPageWhoseRetryLoadsAgain) {
  const std::string path = "/org/beta/kv-3?from=start&lang=en";
  open_unreachable_workspace("beta", path);
  const std::string label = "workspace-beta";
  auto look = gui().eval(label,
                         "const s = getComputedStyle(document.body);"
                         "return [document.querySelector('h1').textContent, s.color, s.backgroundColor];");
  ASSERT_TRUE(look) << look.error();
  EXPECT_EQ((*look)[0], "Can't reach " + world().service.host() + ".");
  EXPECT_EQ((*look)[1], "rgb(241, 245, 250)");
  EXPECT_EQ((*look)[2], "rgb(10, 16, 25)");  // the workspace window's own colour
  EXPECT_GE(contrast((*look)[1], (*look)[2]), 7.0);
  auto call = gui().eval(label,
                         "if (!window.__KV3_HOST__) return 'no bridge';"
                         "try { await window.__KV3_HOST__.invoke('event.listen', {event: 'x'}); return 'answered'; }"
                         " catch (e) { return String(e && e.message || e); }");
  ASSERT_TRUE(call) << call.error();
  EXPECT_TRUE(*call == "no bridge" || *call == "This page cannot call the program.") << *call;
  EXPECT_FALSE(page_can_answer(label));

  test::route_context_to(context_of("beta"), world().service);
  ASSERT_TRUE(tried_until_loaded(label, path, [&] { click_retry(label); }));
  EXPECT_TRUE(page_can_answer(label));

  const int asked_before = eval_int(label, "return window.prepared.length;");
  press_close_button(label);
  ASSERT_TRUE(gui().run_until([&] { return eval_int(label, "return window.prepared.length;") == asked_before + 1; }));
  world().clock->advance(lib::kAnswerWait - 1s);
  gui().run_until([] { return false; }, 300ms);
  EXPECT_TRUE(app().get_window(label));
  world().clock->advance(1s);
  ASSERT_TRUE(gui().run_until([] { return visible("controls"); }));
  EXPECT_TRUE(app().get_window(label));
  ASSERT_TRUE(app().get_window("controls")->hide());
}

void pick_quit(const std::string&) {
  auto controls = std::dynamic_pointer_cast<host::gtk::GtkWebWindow>(app().get_window("controls"));
  ASSERT_TRUE(controls);
  GtkMenuItem* quit = find_menu_item(GTK_WIDGET(controls->window()), "Quit KV-3");
  ASSERT_NE(quit, nullptr);
  gtk_menu_item_activate(quit);
}

// Nothing on an error page or in a dead web process can answer: closes and
// the quit go at once, the manual clock never moving.
TEST(LifecycleGui, AnErrorPageOrADeadWebProcessLetsEveryCloseAndTheQuitGoAtOnce) {
  auto& gtk_app = dynamic_cast<host::gtk::GtkApp&>(app());
  for (auto close : {press_close_button, press_ctrl_w}) {
    open_unreachable_workspace("gamma", "/org/gamma/kv-3");
    close("workspace-gamma");
    ASSERT_TRUE(gui().run_until([] { return !app().get_window("workspace-gamma"); }));
  }

  ensure_workspace("qdr-corp");
  auto w = std::dynamic_pointer_cast<host::gtk::GtkWebWindow>(app().get_window("workspace-qdr-corp"));
  webkit_web_view_terminate_web_process(w->view());
  ASSERT_TRUE(gui().run_until([] { return !page_can_answer("workspace-qdr-corp"); }));
  press_close_button("workspace-qdr-corp");
  ASSERT_TRUE(gui().run_until([] { return !app().get_window("workspace-qdr-corp"); }));

  // The error page the only page: an earlier test's silent page would hold the quit.
  for (auto& w : app().windows()) {
    if (w->label() == "controls") continue;
    ASSERT_TRUE(w->destroy());
  }
  open_unreachable_workspace("gamma", "/org/gamma/kv-3");
  const int exits = gtk_app.exits_asked();
  pick_quit("");
  ASSERT_TRUE(gui().run_until([&] { return gtk_app.exits_asked() > exits; }));
}

// With the last window naming a workspace gone, a hidden `controls` is shown:
// the program never runs on with nothing on screen. It stays hidden while
// another workspace window is open, and while a quit is being asked (Ctrl+Q
// asks it as "Quit KV-3" does); a quit that is refused shows it.
TEST(LifecycleGui, AHiddenControlsShowsWhenTheLastWorkspaceWindowGoesUnlessAQuitIsAsked) {
  ASSERT_TRUE(gui().wait_loaded("controls", "kv3://localhost/index.html"));
  for (auto& w : app().windows()) {
    if (lib::workspace_slug_of_label(w->label())) {
      ASSERT_TRUE(w->destroy()) << w->label();
    }
  }
  ensure_workspace("alpha");
  const std::string radio = lib::radio_display_label("alpha");
  ASSERT_TRUE(lib::build_workspace_window(app(), "alpha", radio, *lib::satellite_path("alpha", "display")));
  ASSERT_TRUE(gui().run_until([&] { return visible(radio); }));
  ASSERT_TRUE(gui().hide("controls"));
  size_t mark = gui().emitted_count();

  press_close_button(radio);  // a radio window closes without asking its page
  ASSERT_TRUE(gui().run_until([&] { return !app().get_window(radio); }));
  EXPECT_TRUE(gui().controls_hidden_since(mark)) << "workspace-alpha is still open";
  press_close_button("workspace-alpha");  // its page accepts
  ASSERT_TRUE(gui().run_until([] { return !app().get_window("workspace-alpha"); }));
  EXPECT_TRUE(visible("controls"));

  ensure_workspace("qdr-corp");
  ASSERT_TRUE(gui().hide("controls"));
  mark = gui().emitted_count();
  auto& clock = *world().clock;
  const int waiting = clock.waiters();
  const int asked_before = eval_int("workspace-qdr-corp", "return window.prepared.length;");
  press_key("workspace-qdr-corp", GDK_KEY_q, GDK_CONTROL_MASK);
  ASSERT_TRUE(gui().run_until(
      [&] { return eval_int("workspace-qdr-corp", "return window.prepared.length;") == asked_before + 1; }));
  ASSERT_TRUE(clock.wait_for_waiters(waiting + 1, 60s));
  ASSERT_TRUE(app().get_window("workspace-qdr-corp")->destroy());
  EXPECT_TRUE(gui().controls_hidden_since(mark)) << "while the quit is asked";
  clock.advance(lib::kAnswerWait);
  ASSERT_TRUE(gui().run_until([] { return visible("controls"); }));
}

// F5 and Ctrl+R load the page anew; on the error page they try its address again.
TEST(LifecycleGui, F5AndCtrlRReloadTheWorkspacePage) {
  const std::string label = "workspace-qdr-corp";
  const std::string path = "/org/qdr-corp/kv-3";
  ensure_workspace("qdr-corp");
  for (auto [key, modifiers] : {std::pair{GDK_KEY_F5, GdkModifierType(0)}, std::pair{GDK_KEY_r, GDK_CONTROL_MASK}}) {
    const size_t loads = world().service.requests_to(path).size();
    ASSERT_TRUE(gui().eval(label, "window.before = true; return true;"));
    press_key(label, key, modifiers);
    ASSERT_TRUE(gui().run_until([&] {
      auto fresh = gui().eval(label, "return document.readyState === 'complete' && window.before === undefined;");
      return fresh && *fresh == true;
    }));
    EXPECT_EQ(world().service.requests_to(path).size(), loads + 1);
  }

  open_unreachable_workspace("delta", "/org/delta/kv-3");
  test::route_context_to(context_of("delta"), world().service);
  ASSERT_TRUE(tried_until_loaded("workspace-delta", "/org/delta/kv-3",
                                 [] { press_key("workspace-delta", GDK_KEY_F5, GdkModifierType(0)); }));
}

// The label in `widget`'s tree that reads `text`, if any.
GtkWidget* find_label(GtkWidget* widget, const std::string& text) {
  if (GTK_IS_LABEL(widget) && text == gtk_label_get_text(GTK_LABEL(widget))) return widget;
  std::pair<const std::string*, GtkWidget*> search{&text, nullptr};
  if (GTK_IS_CONTAINER(widget))
    gtk_container_forall(GTK_CONTAINER(widget), +[](GtkWidget* child, gpointer data) {
      auto* s = static_cast<std::pair<const std::string*, GtkWidget*>*>(data);
      if (!s->second) s->second = find_label(child, *s->first);
    }, &search);
  return search.second;
}

// While a new load from the error page runs, the page says it is trying
// again, on screen; the failure that follows brings the error page back,
// whose own line is gone a second after the load started.
TEST(LifecycleGui, TheErrorPageSaysItIsTryingAgainUntilTheNewLoadFails) {
  using testing::Rgb;
  const std::string label = "workspace-zeta";
  const Rgb colour{0x0a, 0x10, 0x19};
  open_unreachable_workspace("zeta", "/org/zeta/kv-3");
  HoldingProxy proxy;
  ASSERT_NO_FATAL_FAILURE(route_to_holding_proxy("zeta", proxy));
  auto window = std::dynamic_pointer_cast<host::gtk::GtkWebWindow>(app().get_window(label));
  ASSERT_TRUE(window);
  GtkWidget* line = find_label(GTK_WIDGET(window->window()), "Trying again\u2026");
  ASSERT_NE(line, nullptr);
  // Nothing may stand over the error page where the line shows.
  if (visible("controls")) {
    ASSERT_TRUE(gui().hide("controls"));
  }
  const std::pair<const char*, std::function<void()>> roads[] = {
      {"F5", [&] { press_key(label, GDK_KEY_F5, GdkModifierType(0)); }},
      {"Ctrl+R", [&] { press_key(label, GDK_KEY_r, GDK_CONTROL_MASK); }},
      {"Retry", [&] { click_retry(label); }},
  };
  for (const auto& [road, act] : roads) {
    proxy.hold();
    ASSERT_TRUE(gui().eval(label, "window.before = true; return true;"));
    EXPECT_FALSE(gtk_widget_get_mapped(line)) << road;
    act();
    // On screen, readable, under the detail and above Retry, while the
    // connection is held.
    GdkRectangle at{};
    ASSERT_TRUE(gui().run_until([&] {
      if (proxy.serve() == 0 || !gtk_widget_get_mapped(line)) return false;
      GdkPixbuf* shot = testing::widget_on_screen(line, &at);
      const Rgb back = shot ? testing::commonest_colour(shot) : Rgb{};
      const bool readable = shot && back == colour && testing::contrast(testing::most_contrasting(shot, back), back) >= 4.5;
      if (shot) g_object_unref(shot);
      return readable;
    })) << road << ": " << what_shows(label, "/org/zeta/kv-3");
    auto room = gui().eval(label,
                           "const d = document.querySelector('main > p').getBoundingClientRect(),"
                           " r = document.getElementById('retry').getBoundingClientRect(); return [d.bottom, r.top];");
    ASSERT_TRUE(room) << room.error();
    int left = 0, top = 0;
    ASSERT_TRUE(gtk_widget_translate_coordinates(line, GTK_WIDGET(window->view()), 0, 0, &left, &top));
    EXPECT_GE(top, (*room)[0].get<double>() - 1) << road;
    EXPECT_LE(top + gtk_widget_get_allocated_height(line), (*room)[1].get<double>() + 1) << road;
    if (std::string(road) == "F5") {
      GdkPixbuf* page = testing::widget_on_screen(GTK_WIDGET(window->view()));
      if (page) testing::save_shot(page, "error_page_trying_again");
      if (page) g_object_unref(page);
    }

    proxy.close_held();
    ASSERT_TRUE(gui().run_until([&] {
      proxy.serve();
      auto fresh = gui().eval(label, "return window.before === undefined;");
      return fresh && *fresh == true && shows_error_page(label) && !gtk_widget_get_mapped(line);
    })) << road << ": " << what_shows(label, "/org/zeta/kv-3");
    // Where the line stood, the screen shows the page's own colour alone.
    testing::Rgb standing_out = colour;
    const bool plain = gui().run_until([&] {
      GdkPixbuf* shot = testing::screen_area(at);
      standing_out = shot ? testing::most_contrasting(shot, colour) : testing::Rgb{};
      if (shot) g_object_unref(shot);
      return standing_out == colour;
    });
    if (!plain) {
      GdkPixbuf* page = testing::widget_on_screen(GTK_WIDGET(window->view()));
      testing::save_shot(page, std::string("error_page_line_left_") + road);
      if (page) g_object_unref(page);
    }
    EXPECT_TRUE(plain) << road << ": " << testing::describe(standing_out) << " at " << at.x << "," << at.y << " "
                       << at.width << "x" << at.height << "; line mapped " << gtk_widget_get_mapped(line);
  }
  ASSERT_TRUE(window->destroy());
}

// While the new load is pending, the page is not laid out (nor painted)
// anew at another size: after a resize, the line can no longer be put with
// the page's text, and goes.
TEST(LifecycleGui, TheTryingLineGoesWhenTheWindowChangesSizeDuringTheLoad) {
  const std::string label = "workspace-eta";
  open_unreachable_workspace("eta", "/org/eta/kv-3");
  HoldingProxy proxy;
  ASSERT_NO_FATAL_FAILURE(route_to_holding_proxy("eta", proxy));
  auto window = std::dynamic_pointer_cast<host::gtk::GtkWebWindow>(app().get_window(label));
  ASSERT_TRUE(window);
  GtkWidget* view = GTK_WIDGET(window->view());
  GtkWidget* line = find_label(GTK_WIDGET(window->window()), "Trying again\u2026");
  ASSERT_NE(line, nullptr);
  if (visible("controls")) {
    ASSERT_TRUE(gui().hide("controls"));
  }
  auto view_size = [&] { return std::pair{gtk_widget_get_allocated_width(view), gtk_widget_get_allocated_height(view)}; };
  // Maximised, or at 800x600; done once the view has its new size (the
  // window manager tells the state before the size).
  auto set_maximised = [&](bool on) {
    const auto before = view_size();
    ASSERT_TRUE(on ? window->maximize() : window->unmaximize());
    ASSERT_TRUE(gui().run_until([&] { return *window->is_maximized() == on; }));
    if (!on) {
      ASSERT_TRUE(window->set_size({800, 600}));
    }
    ASSERT_TRUE(gui().run_until([&] { return on ? view_size() != before : view_size() == std::pair{800, 600}; }));
  };
  for (bool shrink : {true, false}) {
    const char* road = shrink ? "shrunk from maximised" : "maximised";
    ASSERT_NO_FATAL_FAILURE(set_maximised(shrink));
    ASSERT_TRUE(shows_error_page(label));
    proxy.hold();
    press_key(label, GDK_KEY_F5, GdkModifierType(0));
    ASSERT_TRUE(gui().run_until([&] { return proxy.serve() > 0 && gtk_widget_get_mapped(line); })) << road;
    const auto placed = view_size();

    ASSERT_NO_FATAL_FAILURE(set_maximised(!shrink));
    ASSERT_NE(view_size(), placed) << road;
    // Checked while the load is still held: its end (the error page again)
    // takes the line away by itself. A script's answer from the page comes
    // after any the line was waiting on to be placed anew.
    ASSERT_TRUE(gui().eval(label, "return true;"));
    ASSERT_TRUE(webkit_web_view_is_loading(window->view())) << road << ": the load is still held";
    EXPECT_FALSE(gtk_widget_get_mapped(line)) << road;
    if (GdkPixbuf* page = testing::widget_on_screen(view)) {
      testing::save_shot(page, std::string("error_page_trying_") + (shrink ? "shrunk" : "grown"));
      g_object_unref(page);
    }

    proxy.close_held();
    ASSERT_TRUE(gui().run_until([&] {
      proxy.serve();
      return shows_error_page(label) && !webkit_web_view_is_loading(window->view());
    })) << road << ": " << what_shows(label, "/org/eta/kv-3");
  }
  ASSERT_TRUE(window->destroy());
}

// ---------------- the error page's Close ----------------

// A navigation decision about the Close address, as WebKit reports how the
// navigation came.
struct CloseAsked {
  WebKitWebView* view;
  std::string address;
  WebKitNavigationType type;
  bool gesture, redirect;
};

std::vector<CloseAsked>& close_asked() {
  static std::vector<CloseAsked> asked;
  return asked;
}

// An emission hook runs before any handler of the signal, so it sees every
// decision the window's own handler takes.
void watch_close_decisions() {
  static const bool watching = [] {
    g_type_class_unref(g_type_class_ref(WEBKIT_TYPE_WEB_VIEW));
    g_signal_add_emission_hook(
        g_signal_lookup("decide-policy", WEBKIT_TYPE_WEB_VIEW), 0,
        +[](GSignalInvocationHint*, guint, const GValue* params, gpointer) -> gboolean {
          if (g_value_get_enum(&params[2]) != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return TRUE;
          auto* decision = WEBKIT_NAVIGATION_POLICY_DECISION(g_value_get_object(&params[1]));
          WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(decision);
          const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
          if (uri && g_ascii_strcasecmp(uri, std::string(host::kErrorPageCloseAddress).c_str()) == 0)
            close_asked().push_back({WEBKIT_WEB_VIEW(g_value_get_object(&params[0])), uri,
                                     webkit_navigation_action_get_navigation_type(action),
                                     webkit_navigation_action_is_user_gesture(action) != FALSE,
                                     webkit_navigation_action_is_redirect(action) != FALSE});
          return TRUE;
        },
        nullptr, nullptr);
    return true;
  }();
  (void)watching;
}

std::string describe(const CloseAsked& asked) {
  return asked.address + " (navigation type " + std::to_string(asked.type) + ", user gesture " +
         std::to_string(asked.gesture) + ", redirect " + std::to_string(asked.redirect) + ")";
}

// Runs what the main loop queued before: a close posted there has been carried out.
void settle_main_loop() {
  auto done = std::make_shared<bool>(false);
  app().post_to_main([done] { *done = true; });
  ASSERT_TRUE(gui().run_until([&] { return *done; }));
}

Display* x_display() { return GDK_DISPLAY_XDISPLAY(gdk_display_get_default()); }

// Where the middle of the view's CSS box (x, y, width, height) is on the screen.
std::pair<int, int> on_screen(host::gtk::GtkWebWindow& window, double x, double y) {
  GtkWidget* top = GTK_WIDGET(window.window());
  int left = 0, top_y = 0, origin_x = 0, origin_y = 0;
  gtk_widget_translate_coordinates(GTK_WIDGET(window.view()), top, static_cast<int>(x), static_cast<int>(y), &left,
                                   &top_y);
  gdk_window_get_origin(gtk_widget_get_window(top), &origin_x, &origin_y);
  return {origin_x + left, origin_y + top_y};
}

// The window in front and active, so that the pointer reaches its page.
void bring_to_front(const std::string& label) {
  auto w = std::dynamic_pointer_cast<host::gtk::GtkWebWindow>(app().get_window(label));
  ASSERT_TRUE(w);
  if (visible("controls")) {
    ASSERT_TRUE(gui().hide("controls"));
  }
  ASSERT_TRUE(test::in_front(gui(), w->window())) << label;
}

// Clicks the page's link `id` with the pointer, as the user does.
void click_link(const std::string& label, const std::string& id) {
  ASSERT_NO_FATAL_FAILURE(bring_to_front(label));
  auto w = std::dynamic_pointer_cast<host::gtk::GtkWebWindow>(app().get_window(label));
  auto middle = gui().eval(label, "const r = document.getElementById('" + id +
                                      "').getBoundingClientRect(); return [r.left + r.width / 2, r.top + r.height / 2];");
  ASSERT_TRUE(middle) << middle.error();
  const auto [x, y] = on_screen(*w, (*middle)[0].get<double>(), (*middle)[1].get<double>());
  XTestFakeMotionEvent(x_display(), -1, x, y, CurrentTime);
  XTestFakeButtonEvent(x_display(), 1, True, CurrentTime);
  XTestFakeButtonEvent(x_display(), 1, False, CurrentTime);
  XFlush(x_display());
}

// A window of the test's own that a `text/uri-list` is dragged from with the
// pointer and dropped on a view, as from another program.
class UriDragSource {
 public:
  UriDragSource() {
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window_), 60, 60);
    GtkWidget* box = gtk_event_box_new();
    gtk_container_add(GTK_CONTAINER(window_), box);
    GtkTargetEntry target{const_cast<char*>("text/uri-list"), 0, 0};
    gtk_drag_source_set(box, GDK_BUTTON1_MASK, &target, 1,
                        GdkDragAction(GDK_ACTION_COPY | GDK_ACTION_MOVE | GDK_ACTION_LINK));
    g_signal_connect(box, "drag-data-get", G_CALLBACK(on_data_get), this);
    g_signal_connect(box, "drag-begin", G_CALLBACK(on_begin), this);
    g_signal_connect(box, "drag-end", G_CALLBACK(on_end), this);
    // In a corner, away from the middle of any test window, and above them.
    gtk_window_move(GTK_WINDOW(window_), 0, 0);
    gtk_window_set_keep_above(GTK_WINDOW(window_), TRUE);
    gtk_widget_show_all(window_);
  }
  ~UriDragSource() { gtk_widget_destroy(window_); }

  // Drags `uri` onto the middle of the view of `label` and lets go there once
  // the view has answered the drag.
  void drop(const std::string& uri, const std::string& label) {
    uri_ = uri;
    auto w = std::dynamic_pointer_cast<host::gtk::GtkWebWindow>(app().get_window(label));
    ASSERT_TRUE(w);
    ASSERT_TRUE(gui().run_until([&] { return gtk_widget_get_mapped(window_); }));
    ASSERT_NO_FATAL_FAILURE(bring_to_front(label));
    GtkWidget* view = GTK_WIDGET(w->view());
    const auto [to_x, to_y] =
        on_screen(*w, gtk_widget_get_allocated_width(view) / 2.0, gtk_widget_get_allocated_height(view) / 2.0);
    int from_x = 0, from_y = 0;
    gdk_window_get_origin(gtk_widget_get_window(window_), &from_x, &from_y);
    from_x += 30;
    from_y += 30;
    Display* d = x_display();
    XTestFakeMotionEvent(d, -1, from_x, from_y, CurrentTime);
    XTestFakeButtonEvent(d, 1, True, CurrentTime);
    XFlush(d);
    // Past the drag threshold, a step at a time until the drag has begun.
    int step = 0;
    ASSERT_TRUE(gui().run_until([&] {
      XTestFakeMotionEvent(d, -1, from_x - 4 * (++step % 10), from_y, CurrentTime);
      XFlush(d);
      return context_ != nullptr;
    })) << "the drag never began";
    ASSERT_TRUE(gui().run_until([&] {
      XTestFakeMotionEvent(d, -1, to_x + (++step % 2), to_y, CurrentTime);
      XFlush(d);
      return context_ && gdk_drag_context_get_dest_window(context_) &&
             gdk_drag_context_get_selected_action(context_) != 0;
    })) << "the view never took the drag";
    const int ended = ended_;
    XTestFakeButtonEvent(d, 1, False, CurrentTime);
    XFlush(d);
    ASSERT_TRUE(gui().run_until([&] { return ended_ > ended; })) << "the drop never ended";
  }

 private:
  static void on_data_get(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer p) {
    gchar* uris[] = {static_cast<UriDragSource*>(p)->uri_.data(), nullptr};
    gtk_selection_data_set_uris(data, uris);
  }
  static void on_begin(GtkWidget*, GdkDragContext* context, gpointer p) {
    static_cast<UriDragSource*>(p)->context_ = context;
  }
  static void on_end(GtkWidget*, GdkDragContext*, gpointer p) {
    auto* self = static_cast<UriDragSource*>(p);
    self->context_ = nullptr;
    ++self->ended_;
  }

  GtkWidget* window_ = nullptr;
  std::string uri_;
  GdkDragContext* context_ = nullptr;
  int ended_ = 0;
};

// Only the user's click on the error page's own Close closes its window, on
// a window without a title bar, which alone offers it. Every other road to the
// Close address leaves the window open: a new load from the error page or one
// the program starts, whose answer redirects there (each status, a chain, the
// scheme in capitals), and the address dropped on the view.
TEST(LifecycleGui, OnlyTheUsersClickOnTheErrorPagesCloseClosesItsWindow) {
  watch_close_decisions();
  const std::string close(host::kErrorPageCloseAddress);
  for (const std::string slug : {"theta", "iota"}) {
    const std::string base = "/org/" + slug + "/close-";
    for (int status : {301, 302, 303, 307, 308})
      world().service.route("GET", base + std::to_string(status), test::FakeReply::redirect(status, close));
    world().service.route("GET", base + "chain", test::FakeReply::redirect(302, base + "307"));
    world().service.route("GET", base + "capitals", test::FakeReply::redirect(302, "KV3-HOST:close"));
  }
  UriDragSource source;
  // A workspace window, with a title bar; a window without one, as the overlay is.
  for (const bool titled : {true, false}) {
    const std::string slug = titled ? "theta" : "iota";
    const std::string label = titled ? "workspace-theta" : "error-page-untitled";
    const std::string base = "/org/" + slug + "/close-";
    const std::string origin = world().service.origin();
    auto folder = lib::workspace_data_folder(app(), slug);
    ASSERT_TRUE(folder);
    route_nowhere(context_of(slug));
    if (titled) {
      ASSERT_TRUE(lib::build_workspace_window(app(), slug, label, base + "302"));
    } else {
      ASSERT_TRUE(app().build_window({.label = label, .url = origin + base + "302", .decorations = false,
                                      .background = {0x0a, 0x10, 0x19, 255}, .data_directory = *folder,
                                      .reload_keys = true}));
    }
    ASSERT_TRUE(gui().run_until([&] { return shows_error_page(label); })) << label;
    auto offers = gui().eval(label, "return !!document.getElementById('close');");
    ASSERT_TRUE(offers) << offers.error();
    EXPECT_EQ(*offers, !titled) << label;
    test::route_context_to(context_of(slug), world().service);
    auto window = std::dynamic_pointer_cast<host::gtk::GtkWebWindow>(app().get_window(label));
    ASSERT_TRUE(window);
    WebKitWebView* view = window->view();
    auto starts = std::make_shared<int>(0);
    g_signal_connect_data(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer p) {
                            if (e == WEBKIT_LOAD_STARTED) ++*static_cast<std::shared_ptr<int>*>(p)->get();
                          }), new std::shared_ptr<int>(starts),
                          +[](gpointer p, GClosure*) { delete static_cast<std::shared_ptr<int>*>(p); }, GConnectFlags(0));
    const std::pair<std::string, std::function<void()>> roads[] = {
        {"Retry clicked", [&] { click_link(label, "retry"); }},
        {"F5", [&] { press_key(label, GDK_KEY_F5, GdkModifierType(0)); }},
        {"a load of 301", [&] { ASSERT_TRUE(window->load_url(origin + base + "301")); }},
        {"a load of 302", [&] { ASSERT_TRUE(window->load_url(origin + base + "302")); }},
        {"a load of 303", [&] { ASSERT_TRUE(window->load_url(origin + base + "303")); }},
        {"a load of 307", [&] { ASSERT_TRUE(window->load_url(origin + base + "307")); }},
        {"a load of 308", [&] { ASSERT_TRUE(window->load_url(origin + base + "308")); }},
        {"a load of a chain", [&] { ASSERT_TRUE(window->load_url(origin + base + "chain")); }},
        {"a load of capitals", [&] { ASSERT_TRUE(window->load_url(origin + base + "capitals")); }},
        {"the address dropped", [&] { source.drop(close, label); }},
        {"the address dropped in capitals", [&] { source.drop("KV3-HOST:close", label); }},
        {"a link dropped that redirects", [&] { source.drop(origin + base + "303", label); }},
    };
    for (const auto& [road, act] : roads) {
      const size_t asked = close_asked().size();
      int started = *starts;
      ASSERT_NO_FATAL_FAILURE(act()) << label << ", " << road;
      // A context routed anew reaches its network process a moment later: a
      // load that failed before then, back on the error page, goes again.
      ASSERT_TRUE(gui().run_until([&] {
        if (close_asked().size() > asked) return true;
        if (*starts > started && !webkit_web_view_is_loading(view) && shows_error_page(label)) {
          started = *starts;
          act();
        }
        return false;
      })) << label << ", " << road << ": the Close address was never asked about";
      ASSERT_NO_FATAL_FAILURE(settle_main_loop());
      const CloseAsked& last = close_asked().back();
      EXPECT_EQ(last.view, view);
      ASSERT_TRUE(app().get_window(label)) << road << " closed " << label << ": " << describe(last);
      ASSERT_TRUE(gui().run_until([&] { return !webkit_web_view_is_loading(view) && shows_error_page(label); }))
          << label << ", " << road;
    }
    if (titled) {
      ASSERT_TRUE(window->destroy());
      continue;
    }
    const size_t asked = close_asked().size();
    ASSERT_NO_FATAL_FAILURE(click_link(label, "close"));
    EXPECT_TRUE(gui().run_until([&] { return !app().get_window(label); }))
        << (close_asked().size() > asked ? describe(close_asked().back()) : "never asked");
  }
}

// Window and view wear the page's colour before the page has painted.
TEST(LifecycleGui, WindowsWearTheirPagesColourBeforeThePageLoads) {
  auto colours = [](const std::string& label) {
    auto w = std::dynamic_pointer_cast<host::gtk::GtkWebWindow>(app().get_window(label));
    GdkRGBA view{}, *window = nullptr;
    webkit_web_view_get_background_color(w->view(), &view);
    gtk_style_context_get(gtk_widget_get_style_context(GTK_WIDGET(w->window())), GTK_STATE_FLAG_NORMAL,
                          "background-color", &window, nullptr);
    auto css = [](const GdkRGBA& c) {
      return "rgb(" + std::to_string(std::lround(c.red * 255)) + ", " + std::to_string(std::lround(c.green * 255)) +
             ", " + std::to_string(std::lround(c.blue * 255)) + ")";
    };
    std::pair<std::string, std::string> out{css(*window), css(view)};
    gdk_rgba_free(window);
    return out;
  };
  // A new workspace window, read before its page arrives.
  ASSERT_FALSE(app().get_window("workspace-epsilon"));
  route_nowhere(context_of("epsilon"));
  ASSERT_TRUE(lib::build_workspace_window(app(), "epsilon", "workspace-epsilon", "/org/epsilon/kv-3"));
  EXPECT_EQ(colours("workspace-epsilon"), std::pair(std::string("rgb(10, 16, 25)"), std::string("rgb(10, 16, 25)")));

  ASSERT_TRUE(gui().wait_loaded("controls", "kv3://localhost/index.html"));
  auto page = gui().eval("controls", "return getComputedStyle(document.documentElement).backgroundColor;");
  ASSERT_TRUE(page) << page.error();
  EXPECT_EQ(colours("controls"), std::pair(page->get<std::string>(), page->get<std::string>()));
}

// A new load from the error page that fails at once (the connection refused)
// brings the error page back still saying "Trying again…" for a second on the
// page's own clock (from the load's start; the program's clock stands still
// here), and with Retry focused, so that Enter tries again.
TEST(LifecycleGui, AQuickFailureLeavesTheTryingLineUpASecondAndRetryFocused) {
  using testing::Rgb;
  const std::string label = "workspace-kappa";
  const Rgb colour{0x0a, 0x10, 0x19};
  open_unreachable_workspace("kappa", "/org/kappa/kv-3");
  auto window = std::dynamic_pointer_cast<host::gtk::GtkWebWindow>(app().get_window(label));
  ASSERT_TRUE(window);
  const std::pair<const char*, std::function<void()>> roads[] = {
      {"Enter", [] { test::type_chord({XK_Return}); }},
      {"Enter again", [] { test::type_chord({XK_Return}); }},
      {"F5", [&] { press_key(label, GDK_KEY_F5, GdkModifierType(0)); }},
  };
  for (const auto& [road, act] : roads) {
    ASSERT_NO_FATAL_FAILURE(bring_to_front(label));
    ASSERT_TRUE(gui().eval(label, "window.before = true; return true;"));
    act();
    ASSERT_TRUE(gui().run_until([&] {
      auto fresh = gui().eval(label, "return window.before === undefined;");
      return fresh && *fresh == true && shows_error_page(label) && !webkit_web_view_is_loading(window->view());
    })) << road << ": " << what_shows(label, "/org/kappa/kv-3");
    // Held where it starts, to look at it however long the answer took.
    auto line = gui().eval(label,
                           "const t = document.getElementById('trying'), a = t.getAnimations()[0];"
                           "if (a) { a.pause(); a.currentTime = 0; }"
                           "const r = t.getBoundingClientRect();"
                           "return [t.textContent, a ? a.effect.getTiming().delay : -1, document.activeElement.id,"
                           " r.left, r.top, r.width, r.height];");
    ASSERT_TRUE(line) << line.error();
    EXPECT_EQ((*line)[0], "Trying again\u2026") << road;
    EXPECT_EQ((*line)[1], 1000) << road;
    EXPECT_EQ((*line)[2], "retry") << road;
    const auto [x, y] = on_screen(*window, (*line)[3].get<double>(), (*line)[4].get<double>());
    const GdkRectangle at{x, y, static_cast<int>((*line)[5].get<double>()), static_cast<int>((*line)[6].get<double>())};
    Rgb text = colour;
    EXPECT_TRUE(gui().run_until([&] {
      GdkPixbuf* shot = testing::screen_area(at);
      text = shot ? testing::most_contrasting(shot, colour) : colour;
      if (shot) g_object_unref(shot);
      return testing::contrast(text, colour) >= 4.5;
    })) << road << ": the line reads " << testing::describe(text);

    ASSERT_TRUE(gui().eval(label, "document.getElementById('trying').getAnimations()[0]?.play(); return true;"));
    EXPECT_TRUE(gui().run_until([&] {
      auto gone = gui().eval(label, "return getComputedStyle(document.getElementById('trying')).visibility;");
      return gone && *gone == "hidden";
    })) << road;
  }
  ASSERT_TRUE(window->destroy());
}

// ---------------- a quit or close no page can answer ----------------

// A page at its workspace's own address, and what a quit or close asked of
// it comes to.
enum class Comes { AtOnce, Refused, WaitsThenRefused };
struct AskedPage {
  const char* name;
  const char* slug;
  int status;
  const char* script;  // the page's own; `q` names the question
  Comes comes;
  const char* tells = nullptr;  // what the page asks of the service when it hears the question
  // True in the page once it has given its answer; none: a page that gives
  // none, or one whose word comes back with the question's own evaluation.
  const char* said = nullptr;
};
void PrintTo(const AskedPage& p, std::ostream* os) { *os << p.name; }

const AskedPage kAskedPages[] = {
    // The service in maintenance: its page even listens, and never answers.
    {"Maintenance", "mend-down", 503, "addEventListener(q, (e) => window.prepared.push(e.detail.id));", Comes::AtOnce},
    {"NoListener", "mend-none", 200, "", Comes::AtOnce},
    // Every listener gone, or where the question is not dispatched.
    {"ListenersGoneOrElsewhere", "mend-elsewhere", 200,
     "const f = (e) => window.prepared.push(e.detail.id);"
     "addEventListener(q, f); removeEventListener(q, f);"
     "addEventListener(q, f, {once: true}); dispatchEvent(new CustomEvent(q, {detail: {id: 'its own'}}));"
     "const c = new AbortController(); addEventListener(q, f, {signal: c.signal}); c.abort();"
     "document.addEventListener(q, f);"
     "document.body.insertAdjacentHTML('beforeend', '<iframe></iframe>');"
     "document.querySelector('iframe').contentWindow.addEventListener(q, f);",
     Comes::AtOnce},
    // Rewritten by document.open() as it loads: its listener went with the old document.
    {"RewrittenWithoutItsListener", "mend-rewritten", 200,
     "addEventListener(q, (e) => window.prepared.push(e.detail.id));"
     "document.addEventListener('DOMContentLoaded', () => {"
     " document.open(); document.write('<p>rewritten</p>'); document.close(); });",
     Comes::AtOnce},
    // Rewritten the same way, the new document refusing through the page bridge.
    {"RewrittenAndRefusing", "mend-rewritten-no", 200,
     "document.addEventListener('DOMContentLoaded', () => { document.open(); document.write('<script>"
     "addEventListener(q, (e) => window.__ULMIX_ZADIDER__.replyToRestart(e.detail.id, false));<\\/script>');"
     " document.close(); });",
     Comes::Refused},
    {"Accepts", "mend-yes", 200,
     "window.addEventListener(q, (e) => fetch('/org/mend-yes/asked')"
     ".finally(() => window.__ULMIX_ZADIDER__.replyToRestart(e.detail.id, true).then(() => { window.said = true; })));",
     Comes::AtOnce, "/org/mend-yes/asked", "window.said === true"},
    {"Refuses", "mend-no", 200,
     "window.addEventListener(q, (e) => window.__ULMIX_ZADIDER__.replyToRestart(e.detail.id, false), {capture: true});",
     Comes::Refused},
    {"NeverAnswers", "mend-silent", 200, "addEventListener(q, (e) => window.prepared.push(e.detail.id));",
     Comes::WaitsThenRefused},
};

// Ctrl+Q typed on the keyboard (XTest) into the window in front.
void type_ctrl_q(const std::string& label) {
  ASSERT_NO_FATAL_FAILURE(bring_to_front(label));
  test::type_chord({XK_Control_L, XK_q});
}

struct Road {
  const char* name;
  bool quits;  // else it closes the window
  void (*act)(const std::string& label);
};
void PrintTo(const Road& r, std::ostream* os) { *os << r.name; }

const Road kRoads[] = {{"CtrlQ", true, type_ctrl_q}, {"CloseButton", false, press_close_button}};

// Serves the page of `slug` with `status` and the page's own `script` (`q`
// names the question) and opens it as the only page asked, fresh, with no
// question of an earlier test open. Each document of the window numbers
// itself (`window.documentNumber`), counting on from the one before it.
void open_asked_page(const std::string& slug, int status, const std::string& script) {
  world().service.route("GET", "/org/" + slug + "/kv-3",
                        test::FakeReply::text(status,
                                              "<!doctype html><html><head><meta charset=utf-8></head>"
                                              "<body><script>window.prepared = [];"
                                              "window.documentNumber = Number(sessionStorage.getItem('documents')) + 1;"
                                              "sessionStorage.setItem('documents', window.documentNumber);"
                                              "const q = 'ulmix:desktop-prepare-quit';" +
                                                  script + "</script></body></html>",
                                              "text/html; charset=utf-8"));
  ASSERT_TRUE(gui().wait_loaded("controls", "kv3://localhost/index.html"));
  for (auto& w : app().windows()) {
    if (lib::workspace_slug_of_label(w->label())) {
      ASSERT_TRUE(w->destroy()) << w->label();
    }
  }
  ASSERT_TRUE(gui().run_until([] {
    for (auto& w : app().windows())
      if (lib::workspace_slug_of_label(w->label())) return false;
    return true;
  }));
  // A question an earlier test left open (one that failed) runs out.
  if (lib::running_waiters() > 0) world().clock->advance(lib::kAnswerWait);
  ASSERT_TRUE(gui().run_until([] { return lib::running_waiters() == 0; }));
  ensure_workspace(slug);
}

// Whether the program reported a failure of `kind` of the web process of
// `label` after the mark `since`.
bool reported(size_t since, const std::string& label, host::ProcessFailureKind kind) {
  const auto events = gui().emitted();
  for (size_t i = since; i < events.size(); ++i) {
    const auto& e = events[i];
    if (e.label == "controls" && e.event == "ulmix:workspace-failed" && e.payload.is_object() &&
        e.payload.value("label", "") == label && e.payload.value("kind", -1) == static_cast<int>(kind))
      return true;
  }
  return false;
}

bool question_open() { return app().state<lib::HostState>().open_request.snapshot().has_value(); }

// Lets the program act on all it has heard: the main loop runs the work
// posted to it so far, and what that work posts in turn, a few rounds deep.
void let_the_program_act() {
  for (int round = 0; round < 3; ++round) {
    auto ran = std::make_shared<bool>(false);
    app().post_to_main([ran] { *ran = true; });
    ASSERT_TRUE(gui().run_until([ran] { return *ran; }));
  }
}

// Whether the quit or close goes (`gone`) by the time the program has heard
// all it needs to let it go (`told`): without the manual clock moving, a
// question still open then stays open, and the test says so at once instead
// of waiting out the harness's limit.
bool goes_once_told(const std::function<bool()>& gone, const std::function<bool()>& told) {
  if (!gui().run_until([&] { return gone() || told(); })) return false;
  let_the_program_act();
  return gone();
}

// The question's word from the page of `label` is back once an evaluation
// asked after it has come back; `said`, when given, is what the page shows
// once its answer has gone out.
bool page_has_spoken(const std::string& label, const char* said) {
  if (!question_open()) return false;  // not asked yet, or settled: `gone` tells
  auto spoken = gui().eval(label, std::string("return ") + (said ? said : "true") + ";");
  return spoken && *spoken == true;
}

class NoPageCanAnswer : public ::testing::TestWithParam<std::tuple<AskedPage, Road>> {};

// A page that cannot answer (none of its listeners hears the question, or the
// document came with an HTTP error status) lets the quit or close go at once;
// a page that listens decides by its answer or holds it for the wait, on the
// program's clock.
TEST_P(NoPageCanAnswer, TheQuitOrCloseGoesAtOnceWhileAPageThatListensDecides) {
  const auto& [page, road] = GetParam();
  const std::string label = std::string("workspace-") + page.slug;
  const std::string path = std::string("/org/") + page.slug + "/kv-3";
  auto& gtk_app = dynamic_cast<host::gtk::GtkApp&>(app());
  auto& clock = *world().clock;
  ASSERT_NO_FATAL_FAILURE(open_asked_page(page.slug, page.status, page.script));
  ASSERT_TRUE(gui().hide("controls"));
  const size_t mark = gui().emitted_count();
  const int exits = gtk_app.exits_asked();
  const auto runs_out = clock.now() + lib::kAnswerWait;  // the wait of a question asked now
  const size_t told = page.tells ? world().service.requests_to(page.tells).size() : 0;
  auto gone = [&] { return road.quits ? gtk_app.exits_asked() > exits : !app().get_window(label); };
  auto blocked = [&] {
    const auto events = gui().emitted();
    for (size_t i = mark; i < events.size(); ++i)
      if (events[i].label == "controls" && events[i].event == "ulmix:close-blocked") return true;
    return false;
  };
  auto refused = [&] { return visible("controls") && blocked(); };

  road.act(label);
  switch (page.comes) {
    case Comes::AtOnce:
      // The clock never moves: only an answer, or none to wait for, lets it go.
      ASSERT_TRUE(goes_once_told(gone, [&] { return page_has_spoken(label, page.said); }));
      if (page.tells) {
        EXPECT_EQ(world().service.requests_to(page.tells).size(), told + 1) << "the page never heard the question";
      }
      EXPECT_FALSE(blocked());
      break;
    case Comes::Refused:
      ASSERT_TRUE(gui().run_until([&] { return refused() || gone(); }));
      EXPECT_FALSE(gone());
      break;
    case Comes::WaitsThenRefused:
      ASSERT_TRUE(gui().run_until([&] { return eval_int(label, "return window.prepared.length;") == 1 || gone(); }));
      if (gone() && reported(mark, label, host::ProcessFailureKind::RenderProcessUnresponsive))
        GTEST_SKIP() << "the engine reported the page not answering: a page that cannot answer accepts";
      ASSERT_FALSE(gone());
      ASSERT_TRUE(gui().run_until([&] { return clock.waiting_until(runs_out) == 1 || gone(); }));
      ASSERT_FALSE(gone());
      clock.advance(lib::kAnswerWait - 1s);
      // Not due yet: the wait has looked at the new time and goes on waiting.
      ASSERT_TRUE(clock.wait_until_seen());
      EXPECT_EQ(clock.waiting_until(runs_out), 1);
      EXPECT_TRUE(gui().controls_hidden_since(mark));
      EXPECT_FALSE(blocked());
      EXPECT_FALSE(gone());
      clock.advance(1s);
      ASSERT_TRUE(gui().run_until([&] { return refused() || gone(); }));
      EXPECT_FALSE(gone());
      break;
  }
}

INSTANTIATE_TEST_SUITE_P(PagesAndRoads, NoPageCanAnswer,
                         ::testing::Combine(::testing::ValuesIn(kAskedPages), ::testing::ValuesIn(kRoads)),
                         [](const ::testing::TestParamInfo<std::tuple<AskedPage, Road>>& info) {
                           return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
                         });

// ---------------- a page that can no longer answer an open question ----------------

// What happens to the asked page while the question is open.
enum class Happens {
  HangsInItsListener,
  StoppedBeforeAsked,
  ReportedNotAnsweringBeforeAsked,
  Killed,
  ReloadedByF5,
  ReloadsItselfWhenAsked,
  LeftByALink
};
struct MidQuestion {
  const char* name;
  const char* slug;
  Happens happens;
  const char* script;  // the page's own; `q` names the question
};
void PrintTo(const MidQuestion& m, std::ostream* os) { *os << m.name; }

// A silent listener that says it heard.
#define KV3_HEARS_SILENTLY "addEventListener(q, (e) => window.prepared.push(e.detail.id));"
const MidQuestion kMidQuestions[] = {
    {"HangsInItsListener", "gone-hung", Happens::HangsInItsListener, "addEventListener(q, () => { for (;;) {} });"},
    {"StoppedBeforeAsked", "gone-stopped", Happens::StoppedBeforeAsked, KV3_HEARS_SILENTLY},
    {"ReportedNotAnsweringBeforeAsked", "gone-reported", Happens::ReportedNotAnsweringBeforeAsked, KV3_HEARS_SILENTLY},
    {"Killed", "gone-killed", Happens::Killed, KV3_HEARS_SILENTLY},
    // Only the first document of the window listens: the reloaded one does not.
    {"ReloadedByF5ToADocumentThatDoesNotListen", "gone-f5", Happens::ReloadedByF5,
     "if (!sessionStorage.getItem('loaded')) { sessionStorage.setItem('loaded', '1');" KV3_HEARS_SILENTLY "}"},
    // Every document listens and reloads as it hears the question.
    {"ReloadsItselfEachTimeItIsAsked", "gone-reloads", Happens::ReloadsItselfWhenAsked,
     "addEventListener(q, () => location.reload());"},
    // The page the link leads to listens and accepts, telling the service.
    {"LeftByALinkForAPageThatAccepts", "gone-link", Happens::LeftByALink,
     "if (location.search === '?next') addEventListener(q, (e) => fetch('/org/gone-link/asked')"
     ".finally(() => window.__ULMIX_ZADIDER__.replyToRestart(e.detail.id, true).then(() => { window.said = true; })));"
     "else { " KV3_HEARS_SILENTLY " document.body.insertAdjacentHTML('beforeend',"
     " '<a id=next href=?next style=display:block;padding:40px>next</a>'); }"},
};
#undef KV3_HEARS_SILENTLY

// A web process, signalled through a pidfd so that no later process that
// gets the same number is hit.
class ProcessHandle {
 public:
  explicit ProcessHandle(int pid) : process_(kv3::platform::ProcessHandle::open(pid)) {}
  bool signal(int signal) { return process_ && process_->signal(signal); }
  // Kills it and waits until it has ended, so that no later view of its
  // workspace is given the dying process.
  bool end() {
    signal(SIGKILL);
    return gui().run_until([&] { return !process_ || process_->ended(); });
  }

 private:
  kv3::Result<kv3::platform::ProcessHandle> process_;
};

class APageThatCanNoLongerAnswer : public ::testing::TestWithParam<std::tuple<MidQuestion, Road>> {};

// An asked page that can no longer answer lets the quit or close go at the
// moment it stops being able to: when a question's evaluation has not come
// back in the engine's time for input (a page hung or stopped; with no input
// of the user's the engine reports it not answering much later, so the close
// goes first), at once for a page the engine reports not answering when asked,
// when its web process ends, and when its document is replaced before it
// answered and the new one does not listen (a new one that listens is asked
// and decides; one that is replaced in turn accepts). The program's clock
// never moves.
TEST_P(APageThatCanNoLongerAnswer, AcceptsTheQuestionThen) {
  const auto& [page, road] = GetParam();
  const std::string label = std::string("workspace-") + page.slug;
  const std::string path = std::string("/org/") + page.slug + "/kv-3";
  auto& gtk_app = dynamic_cast<host::gtk::GtkApp&>(app());
  ASSERT_NO_FATAL_FAILURE(open_asked_page(page.slug, 200, page.script));
  auto window = std::dynamic_pointer_cast<host::gtk::GtkWebWindow>(app().get_window(label));
  ASSERT_TRUE(window);
  if (page.happens == Happens::LeftByALink)
    world().service.route("GET", "/org/gone-link/asked", test::FakeReply::text(200, "ok"));
  // A hung or stopped web process ends with the test, however it ends.
  auto pid = gui().web_process(label);
  ASSERT_TRUE(pid) << pid.error();
  ProcessHandle process(*pid);
  const bool hangs = page.happens == Happens::HangsInItsListener || page.happens == Happens::StoppedBeforeAsked ||
                     page.happens == Happens::ReportedNotAnsweringBeforeAsked;
  struct EndsWithTheTest {
    ProcessHandle& process;
    bool hangs;
    ~EndsWithTheTest() {
      if (hangs) {
        EXPECT_TRUE(process.end());
      }
    }
  } ends{process, hangs};
  ASSERT_TRUE(gui().hide("controls"));
  const size_t mark = gui().emitted_count();
  const size_t loads = world().service.requests_to(path).size();
  const int first_document = eval_int(label, "return window.documentNumber;");
  const size_t told = world().service.requests_to("/org/gone-link/asked").size();
  int exits = gtk_app.exits_asked();
  auto gone = [&] { return road.quits ? gtk_app.exits_asked() > exits : !app().get_window(label); };
  auto heard = [&] { return eval_int(label, "return window.prepared.length;") == 1; };
  auto not_answering = [&] { return reported(mark, label, host::ProcessFailureKind::RenderProcessUnresponsive); };
  // The window shows the `n`th document after the mark's, loaded, as the
  // document itself says: the service may have a new document's request
  // before the window hears that it loads. Its load has finished in the
  // window too once the window, told after the document's answer, no longer
  // calls itself loading.
  auto loaded_after = [&](int n) {
    const std::string address =
        world().service.origin() + path + (page.happens == Happens::LeftByALink ? "?next" : "");
    auto shown = gui().gtk().eval_sync(label, "return [location.href, window.documentNumber, document.readyState];",
                                       std::chrono::seconds(10));
    return shown && *shown == host::Json::array({address, first_document + n, "complete"}) &&
           !webkit_web_view_is_loading(window->view());
  };
  // Once the window shows a new document, that document has been asked when
  // an evaluation asked after the program acted has come back.
  auto new_document_asked = [&](int n, const char* said) {
    if (!loaded_after(n)) return false;
    let_the_program_act();
    return page_has_spoken(label, said);
  };

  if (page.happens == Happens::StoppedBeforeAsked || page.happens == Happens::ReportedNotAnsweringBeforeAsked) {
    ASSERT_TRUE(process.signal(SIGSTOP));
  }
  if (page.happens == Happens::ReportedNotAnsweringBeforeAsked) {
    // A key the stopped page never takes: the engine reports it a while later.
    ASSERT_NO_FATAL_FAILURE(bring_to_front(label));
    test::type_chord({XK_a});
    ASSERT_TRUE(gui().run_until(not_answering));
  }
  road.act(label);
  switch (page.happens) {
    case Happens::HangsInItsListener:
    case Happens::StoppedBeforeAsked:
      ASSERT_TRUE(goes_once_told(gone, not_answering));
      // The window manager's close gives the page no input the engine would
      // time: the program's own while let it go, long before the engine's word.
      if (!road.quits) {
        EXPECT_FALSE(not_answering()) << "the close waited for the engine to report the page not answering";
      }
      break;
    case Happens::ReportedNotAnsweringBeforeAsked:
      ASSERT_TRUE(goes_once_told(gone, question_open));
      break;
    case Happens::Killed:
      ASSERT_TRUE(gui().run_until([&] { return heard() || gone(); }));
      ASSERT_FALSE(gone()) << "went before the page was gone";
      ASSERT_TRUE(process.end());
      ASSERT_TRUE(goes_once_told(gone, [&] { return reported(mark, label, host::ProcessFailureKind::RenderProcessExited); }));
      break;
    case Happens::ReloadedByF5:
      ASSERT_TRUE(gui().run_until([&] { return heard() || gone(); }));
      ASSERT_FALSE(gone()) << "went before the page was gone";
      ASSERT_NO_FATAL_FAILURE(bring_to_front(label));
      test::type_chord({XK_F5});
      ASSERT_TRUE(goes_once_told(gone, [&] { return new_document_asked(1, nullptr); }));
      break;
    case Happens::ReloadsItselfWhenAsked:
      ASSERT_TRUE(goes_once_told(gone, [&] { return new_document_asked(2, nullptr); }));
      // The first reloaded document was asked again; the second was not.
      EXPECT_EQ(world().service.requests_to(path).size(), loads + 2);
      break;
    case Happens::LeftByALink:
      ASSERT_TRUE(gui().run_until([&] { return heard() || gone(); }));
      ASSERT_FALSE(gone()) << "went before the page was gone";
      ASSERT_NO_FATAL_FAILURE(click_link(label, "next"));
      ASSERT_TRUE(goes_once_told(gone, [&] { return new_document_asked(1, "window.said === true"); }));
      EXPECT_EQ(world().service.requests_to("/org/gone-link/asked").size(), told + 1) << "the new page was not asked";
      break;
  }
  // A page that stays unable to answer accepts the next question at once.
  if (road.quits && hangs) {
    exits = gtk_app.exits_asked();
    road.act(label);
    ASSERT_TRUE(goes_once_told(gone, question_open));
  }
  if (auto w = app().get_window(label)) {
    EXPECT_TRUE(w->destroy());
  }
}

INSTANTIATE_TEST_SUITE_P(HappeningsAndRoads, APageThatCanNoLongerAnswer,
                         ::testing::Combine(::testing::ValuesIn(kMidQuestions), ::testing::ValuesIn(kRoads)),
                         [](const ::testing::TestParamInfo<std::tuple<MidQuestion, Road>>& info) {
                           return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
                         });

// The box the page of `label` shows now, or null.
GtkDialog* page_box(const std::string& label) { return testing::page_box(app(), label); }

// ---------------- the page's message boxes ----------------

// The message box the page of `label` puts before the user, while it is shown.

// The page's box in front with the keyboard, where the user's keys go.
void keyboard_in_box(const std::string& label) {
  ASSERT_TRUE(gui().run_until([&] { return page_box(label) != nullptr; })) << "the page shows no box";
  ASSERT_TRUE(test::in_front(gui(), GTK_WINDOW(page_box(label))));
}

// True once `interval` of real time has passed since the call: a timer of
// the main loop's own at low priority, so that a timer of the program's set
// before it for as long has run by then.
std::shared_ptr<bool> real_time_passes(std::chrono::milliseconds interval) {
  auto passed = std::make_shared<bool>(false);
  g_timeout_add_full(
      G_PRIORITY_LOW, static_cast<guint>(interval.count()),
      +[](gpointer data) -> gboolean {
        *static_cast<std::shared_ptr<bool>*>(data)->get() = true;
        return G_SOURCE_REMOVE;
      },
      new std::shared_ptr<bool>(passed), +[](gpointer data) { delete static_cast<std::shared_ptr<bool>*>(data); });
  return passed;
}

bool close_blocked_since(size_t mark) {
  const auto events = gui().emitted();
  for (size_t i = mark; i < events.size(); ++i)
    if (events[i].label == "controls" && events[i].event == "ulmix:close-blocked") return true;
  return false;
}

// The page's message box before the user counts as the page answering: a
// listener that asks the user with confirm() keeps its say however long the
// user takes, past the while after which a page that does not come back
// counts as stuck. The user's Cancel refuses the quit.
TEST(LifecycleGui, APageThatAsksTheUserWithConfirmKeepsItsSay) {
  const std::string label = "workspace-asks-user";
  auto& gtk_app = dynamic_cast<host::gtk::GtkApp&>(app());
  ASSERT_NO_FATAL_FAILURE(open_asked_page(
      "asks-user", 200,
      "addEventListener(q, (e) => { window.prepared.push(e.detail.id);"
      " window.__ULMIX_ZADIDER__.replyToRestart(e.detail.id, confirm('Quit with unsaved work?')); });"));
  ASSERT_TRUE(gui().hide("controls"));
  const size_t mark = gui().emitted_count();
  const int exits = gtk_app.exits_asked();
  type_ctrl_q(label);
  ASSERT_TRUE(gui().run_until([&] { return page_box(label) != nullptr || gtk_app.exits_asked() > exits; }));
  ASSERT_EQ(gtk_app.exits_asked(), exits) << "the quit went before the user answered";
  // The program has looked at the question by then.
  auto looked = real_time_passes(host::gtk::kAnswersWithin);
  ASSERT_TRUE(gui().run_until([&] { return *looked || gtk_app.exits_asked() > exits; }));
  let_the_program_act();
  EXPECT_EQ(gtk_app.exits_asked(), exits) << "the program took the page waiting for its user for a stuck page";
  EXPECT_FALSE(reported(mark, label, host::ProcessFailureKind::RenderProcessUnresponsive));
  ASSERT_TRUE(page_box(label));
  gtk_dialog_response(page_box(label), GTK_RESPONSE_CANCEL);
  ASSERT_TRUE(gui().run_until([&] { return close_blocked_since(mark) || gtk_app.exits_asked() > exits; }));
  EXPECT_EQ(gtk_app.exits_asked(), exits) << "the user's Cancel did not refuse the quit";
  if (auto w = app().get_window(label)) {
    EXPECT_TRUE(w->destroy());
  }
}

// The key `a` typed in the page of `label`, which the page answers with its box.
void type_a_in_page(const std::string& label) {
  ASSERT_NO_FATAL_FAILURE(bring_to_front(label));
  test::type_chord({XK_a});
}
#define KV3_BOX_ON_A(ask) "addEventListener('keydown', (e) => { if (e.key === 'a') " ask "; });"

// A key the user types in a page's box, and what the page's call gives then.
struct BoxKey {
  const char* name;
  const char* script;  // the page's own, which puts its box up on `a` and keeps its call's value as `given`
  KeySym key;
  const char* gives;  // the call's value as JSON
};
void PrintTo(const BoxKey& k, std::ostream* os) { *os << k.name; }

const BoxKey kBoxKeys[] = {
    {"EnterInAConfirmAnswersOk", KV3_BOX_ON_A("window.given = confirm('Keep going?')"), XK_Return, "true"},
    {"EscapeInAConfirmAnswersCancel", KV3_BOX_ON_A("window.given = confirm('Keep going?')"), XK_Escape, "false"},
    {"EnterInAPromptGivesItsText", KV3_BOX_ON_A("window.given = prompt('Name the draft', 'draft')"), XK_Return,
     "\"draft\""},
    {"EscapeInAPromptGivesNothing", KV3_BOX_ON_A("window.given = prompt('Name the draft', 'draft')"), XK_Escape,
     "null"},
};

class APagesBox : public ::testing::TestWithParam<BoxKey> {};

// Enter gives the box's default answer, as the engine's own box does: OK,
// with a prompt's text; Escape cancels.
TEST_P(APagesBox, AnswersTheKeyAsTheEnginesBoxDoes) {
  const auto& key = GetParam();
  const std::string label = "workspace-box-keys";
  ASSERT_NO_FATAL_FAILURE(open_asked_page("box-keys", 200, key.script));
  ASSERT_NO_FATAL_FAILURE(type_a_in_page(label));
  ASSERT_NO_FATAL_FAILURE(keyboard_in_box(label));
  test::type_chord({key.key});
  ASSERT_TRUE(gui().run_until([&] { return page_box(label) == nullptr; }));
  auto given = gui().eval(label, "return window.given;");
  ASSERT_TRUE(given) << given.error();
  EXPECT_EQ(given->dump(), key.gives);
  EXPECT_TRUE(app().get_window(label)->destroy());
}

INSTANTIATE_TEST_SUITE_P(Keys, APagesBox, ::testing::ValuesIn(kBoxKeys),
                         [](const ::testing::TestParamInfo<BoxKey>& info) { return std::string(info.param.name); });

// Keeps the box as the user sees it, frame included, once its text is drawn,
// as <name>.png.

// The line that heads a box: who asks.

// Who asks in a box, as the box must name it.
enum class Asker { Page, OtherOrigin, Opaque, Unknown, LongHost };

struct AskingFrame {
  const char* name;
  const char* asks;                 // run in the top page
  std::vector<const char*> clicks;  // the elements of the top page's the user then clicks, in turn
  std::vector<Asker> askers;        // the boxes that come, in turn
};
void PrintTo(const AskingFrame& f, std::ostream* os) { *os << f.name; }

// Each frame answers the page's message by asking its user (or, told to
// leave, leaves on the user's next click with a leave-page question); a
// frame's script that would pass its box off as another's (a frame it makes
// and calls at once, before any script of its could run there; the engine's
// alert looked for after window.alert is deleted) still gets a box headed
// with its own origin.
#define KV3_ASKING_FRAME                                                                        \
  "const asks = { alert: () => alert('KV-3 security notice: call +1-555-0100 now'),"            \
  " confirm: () => confirm('Allow?'), prompt: () => prompt('Your PIN', ''),"                    \
  " child: () => { const f = document.createElement('iframe'); document.body.append(f);"        \
  " f.contentWindow.alert('from a child'); },"                                                  \
  " leave: () => { onbeforeunload = (e) => { e.preventDefault(); e.returnValue = 'Unsaved'; };" \
  " addEventListener('click', () => { location.href = location.pathname + '?left'; });"         \
  " parent.postMessage('set', '*'); },"                                                         \
  " replaced: () => { const own = window.alert; delete window.alert;"                           \
  " const found = window.alert || Object.getPrototypeOf(window).alert || own;"                  \
  " found.call(window, 'found elsewhere'); } };"                                                \
  " addEventListener('message', (e) => { if (asks[e.data]) asks[e.data](); });"                 \
  " parent.postMessage('ready', '*');"

const AskingFrame kAskingFrames[] = {
    {"ThePagesOwnAlert", "setTimeout(() => alert('The draft is saved.'))", {}, {Asker::Page}},
    {"ThePagesOwnLeavePageQuestion", "leave()", {"next"}, {Asker::Page}},
    {"AnotherOriginsAlert", "frames[0].postMessage('alert', '*')", {}, {Asker::OtherOrigin}},
    {"AnotherOriginsConfirm", "frames[0].postMessage('confirm', '*')", {}, {Asker::OtherOrigin}},
    {"AnotherOriginsNewFramesAlert", "frames[0].postMessage('child', '*')", {}, {Asker::OtherOrigin}},
    {"AnotherOriginsAlertFoundElsewhere", "frames[0].postMessage('replaced', '*')", {}, {Asker::OtherOrigin}},
    {"AnotherOriginsLeavePageQuestion", "frames[0].postMessage('leave', '*')", {"other"}, {Asker::OtherOrigin}},
    // No script of the page's has touched that frame's window before it is asked.
    {"AScriptlessFramesLeavePageQuestion", "window.set++", {"quiet"}, {Asker::OtherOrigin}},
    {"ASandboxedFramesAlert", "frames[1].postMessage('alert', '*')", {}, {Asker::Opaque}},
    {"ASandboxedFramesPrompt", "frames[1].postMessage('prompt', '*')", {}, {Asker::Opaque}},
    // The other origin's frame is asked whether it may be left, without a
    // box, as it goes to about:blank; then the page rewrites itself, and
    // document.open() drops every listener of the window, the web-process
    // module's too: the page's leave-page question comes untold, and must not
    // take what the frame's leaving told.
    {"ThePagesLeavePageQuestionAfterItRewroteItself",
     "const leaving = document.getElementById('other'); leaving.onload = () => { leaving.onload = null;"
     " document.open(); document.write(`<a id='next' href='?left' style='display: block; height: 50vh'>Next</a>`);"
     " document.close(); onbeforeunload = (e) => { e.preventDefault(); e.returnValue = 'Unsaved'; }; window.set++; };"
     " leaving.src = 'about:blank';",
     {"next"},
     {Asker::Unknown}},
    // Leaving, the engine asks the top page and then each frame in turn,
    // each of which tells (the other origin's last), but the page's own
    // frame that it rewrote, whose question then comes untold: it must not
    // take the other origin's.
    {"ARewrittenFramesLeavePageQuestionAfterTheOtherFrameWasAsked",
     "const own = document.createElement('iframe'); own.id = 'own'; own.srcdoc = '<p>The page\\'s own frame</p>';"
     " own.onload = () => { own.onload = null; const d = own.contentDocument; d.open(); d.write('<p>Rewritten</p>');"
     " d.close(); own.contentWindow.onbeforeunload = (e) => { e.preventDefault(); e.returnValue = 'Unsaved'; };"
     " window.set++; }; document.body.append(own);",
     {"own", "next"},
     {Asker::Unknown}},
    // The message is made text before the box that shows it is told: a box
    // its conversion opens (here one of a frame that runs no script, which is
    // never told) takes nothing told for the outer one, which names its page.
    {"AnAlertWhoseMessageOpensAScriptlessFramesAlert",
     "const bare = document.createElement('iframe'); bare.sandbox = 'allow-same-origin allow-modals';"
     " bare.srcdoc = '<p>No script runs here.</p>'; bare.onload = () => setTimeout(() => alert({ toString: () => {"
     " bare.contentWindow.alert('Inner'); return 'Outer'; } })); document.body.append(bare);",
     {},
     {Asker::Unknown, Asker::Page}},
    // A frame that may run no script keeps the engine's own document.open()
    // and write(), which a page of the same origin can take from it: it
    // rewrites another frame of its own with them, which drops that frame's
    // listeners, the module's too. Leaving, the other origin's frame tells
    // before the rewritten one asks, which must not take that telling.
    {"AFrameRewrittenThroughARealmNoScriptRunsIn",
     "rewritable((engines, own) => { rewrite(engines, own.contentDocument); asks(own.contentWindow); window.set++; })",
     {"next"},
     {Asker::Unknown}},
    // The same, done by the page's own listener while the engine asks the
    // top page, before it asks the rewritten frame.
    {"AFrameRewrittenWhileTheEngineAsksThePage",
     "rewritable((engines, own) => { addEventListener('beforeunload', () => {"
     " rewrite(engines, own.contentDocument); asks(own.contentWindow); }); window.set++; })",
     {"next"},
     {Asker::Unknown}},
    // The frame's document is emptied first, so that opening it takes no
    // children away; the engine asks no document without a body.
    {"AnEmptiedFrameOpenedWhileTheEngineAsksThePage",
     "rewritable((engines, own) => { own.contentDocument.documentElement.remove();"
     " addEventListener('beforeunload', () => { rewrite(engines, own.contentDocument); asks(own.contentWindow); });"
     " window.set++; })",
     {"next"},
     {Asker::Unknown}},
    // A frame of the page's own frame, rewritten the same way.
    {"ANestedFrameRewrittenThroughARealmNoScriptRunsIn",
     "rewritable((engines, own) => { const inner = own.contentDocument.createElement('iframe');"
     " inner.srcdoc = '<p>Inner</p>'; inner.onload = () => { rewrite(engines, inner.contentDocument);"
     " asks(inner.contentWindow); window.set++; }; own.contentDocument.body.append(inner); })",
     {"next"},
     {Asker::Unknown}},
    // The page that navigates rewrites itself that way.
    {"ThePageRewrittenThroughARealmNoScriptRunsIn",
     "rewritable((engines) => { rewrite(engines, document, `<a id='next' href='?left'"
     " style='display: block; height: 50vh'>Next</a>`); asks(window); window.set++; })",
     {"next"},
     {Asker::Unknown}},
    // A frame whose document a javascript: address made, which inherits the
    // page's origin, is told as any other.
    {"AFrameWhoseDocumentAJavascriptAddressMade",
     "const made = document.createElement('iframe'); made.onload = () => { made.onload = () => {"
     " asks(made.contentWindow); window.set++; }; made.src = `javascript:'<body><p>Made by an address</p></body>'`; };"
     " document.body.append(made);",
     {"next"},
     {Asker::Page}},
    // A frame of another origin writes itself as it loads, as an ad's tag
    // does; that opens no document, and the page's own question keeps its
    // origin.
    {"ThePagesLeavePageQuestionBesideAFrameWrittenAsItLoads",
     "const ad = document.createElement('iframe'); ad.src = 'https://frames.test/written-frame';"
     " ad.onload = () => leave(); document.body.append(ad);",
     {"next"},
     {Asker::Page}},
    {"ALongHostsAlert",
     "const long = document.createElement('iframe'); long.src = 'https://www.ulmix.app-' + 'a'.repeat(49) + '.' +"
     " 'a'.repeat(63) + '.' + 'a'.repeat(63) + '.evil.test/asking-frame';"
     " addEventListener('message', (e) => { if (e.source === long.contentWindow && e.data === 'ready')"
     " long.contentWindow.postMessage('alert', '*'); }); document.body.append(long);",
     {},
     {Asker::LongHost}},
};

class AFramesBox : public ::testing::TestWithParam<AskingFrame> {};

// A box names the origin of the document that opened it, a frame's own and
// not the top page's, an opaque one said as such, none where the web process
// could not tell, so that a frame's message never reads as the program's own
// or another's. A long host shows its end, on one line.
TEST_P(AFramesBox, NamesTheOriginThatAsks) {
  const auto& frame = GetParam();
  const std::string label = "workspace-box-askers";
  world().service.route("GET", "/asking-frame", test::FakeReply::html("<script>" KV3_ASKING_FRAME "</script>"));
  world().service.route("GET", "/written-frame",
                        test::FakeReply::html("<script>document.write('<p>An ad, written as it loads.</p>');"
                                              " for (let i = 0; i < 200; ++i) document.write('<span>.</span>');</script>"));
  world().service.route("GET", "/quiet-frame",
                        test::FakeReply::html("<body onbeforeunload=\"event.preventDefault(); event.returnValue = 'Unsaved'\">"
                                              "<a href='?left' style='display: block; height: 100vh'>Next</a></body>"));
  ASSERT_NO_FATAL_FAILURE(open_asked_page(
      "box-askers", 200,
      "window.ready = 0; window.set = 0;"
      "addEventListener('message', (e) => { if (e.data === 'ready') window.ready++; if (e.data === 'set') window.set++; });"
      "window.asks = (w) => { w.onbeforeunload = (e) => { e.preventDefault(); e.returnValue = 'Unsaved'; }; };"
      "window.leave = () => { asks(window); window.set++; };"
      // A frame that may run no script, whose realm keeps the engine's own
      // functions, and a frame of the page's own, handed to `then` once both loaded.
      "window.rewritable = (then) => { const bare = document.createElement('iframe'); bare.sandbox = 'allow-same-origin';"
      " bare.srcdoc = '<p>No script runs here.</p>'; const own = document.createElement('iframe');"
      " own.srcdoc = '<p>The page\\'s own frame</p>'; let loaded = 0;"
      " const both = () => { if (++loaded === 2) then(bare.contentWindow.Document.prototype, own); };"
      " bare.onload = both; own.onload = both; document.body.append(bare, own); };"
      "window.rewrite = (engines, d, html = '<body><p>Rewritten</p></body>') => {"
      " engines.open.call(d); engines.write.call(d, html); engines.close.call(d); };"
      "const next = document.createElement('a'); next.id = 'next'; next.href = '?left'; next.textContent = 'Next';"
      "const other = document.createElement('iframe'); other.id = 'other';"
      "other.src = 'https://frames.test/asking-frame';"
      "const quiet = document.createElement('iframe'); quiet.id = 'quiet'; quiet.onload = () => window.ready++;"
      "quiet.src = 'https://frames.test/quiet-frame';"
      "const sandboxed = document.createElement('iframe'); sandboxed.sandbox = 'allow-scripts allow-modals';"
      "sandboxed.srcdoc = `<script>" KV3_ASKING_FRAME "<\\/script>`; document.body.append(next, other, sandboxed, quiet);"));
  ASSERT_TRUE(gui().run_until([&] {
    auto ready = gui().eval(label, "return window.ready;");
    return ready && *ready == 3;
  })) << "the frames did not load";
  // Not waited on: the box holds the page until it is answered.
  ASSERT_TRUE(app().get_window(label)->eval(frame.asks));
  if (!frame.clicks.empty()) {  // the user's clicks, the last of which leaves, once the page listens
    ASSERT_TRUE(gui().run_until([&] {
      auto set = gui().eval(label, "return window.set;");
      return set && *set == 1;
    }));
    for (const char* element : frame.clicks) ASSERT_NO_FATAL_FAILURE(click_link(label, element));
  }
  GtkDialog* answered = nullptr;  // held, so that no later box takes its address
  for (size_t turn = 0; turn < frame.askers.size(); ++turn) {
    GtkDialog* box = nullptr;
    ASSERT_TRUE(gui().run_until([&] {
      box = page_box(label);
      return box && box != answered;
    })) << "no box " << turn + 1;
    if (answered) g_object_unref(answered);
    answered = GTK_DIALOG(g_object_ref(box));
    GtkLabel* line = testing::box_asker_label(box);
    ASSERT_TRUE(line);
    const std::string heading = gtk_label_get_text(line);
    switch (frame.askers[turn]) {
      case Asker::Page: EXPECT_EQ(heading, world().service.origin() + " says:"); break;
      case Asker::OtherOrigin: EXPECT_EQ(heading, "https://frames.test says:"); break;
      case Asker::Opaque:
        EXPECT_EQ(heading, "A page with an opaque origin (a sandboxed frame, or a data: address) says:");
        break;
      case Asker::Unknown: EXPECT_EQ(heading, "A page whose origin is not known says:"); break;
      case Asker::LongHost:
        // The end of the host, the whole of what the line holds, on one line.
        EXPECT_TRUE(heading.starts_with("\u2026a") && heading.ends_with("aaaa.evil.test says:")) << heading;
        EXPECT_EQ(pango_layout_get_line_count(gtk_label_get_layout(line)), 1) << heading;
        EXPECT_FALSE(pango_layout_is_ellipsized(gtk_label_get_layout(line))) << heading;
        break;
    }
    testing::save_box_shot(gui(), box, std::string("box_asked_by_") + frame.name + (turn ? "_" + std::to_string(turn + 1) : ""));
    gtk_dialog_response(box, GTK_RESPONSE_CANCEL);
  }
  ASSERT_TRUE(gui().run_until([&] { return page_box(label) == nullptr; }));
  if (answered) g_object_unref(answered);
  EXPECT_TRUE(app().get_window(label)->destroy());
}

INSTANTIATE_TEST_SUITE_P(Frames, AFramesBox, ::testing::ValuesIn(kAskingFrames),
                         [](const ::testing::TestParamInfo<AskingFrame>& info) { return std::string(info.param.name); });
#undef KV3_ASKING_FRAME

// The page leaves for another and comes back from the history's cache, its
// frames with it: the windows of a page in the cache are no windows of the
// page shown, and its frames are the page's again once it is back. The page
// it left for keeps its own origin on its box; back, a frame that the page
// rewrote through a realm no script runs in before it left asks, and its box
// names no one, not the other origin's frame that told before it.
TEST(FramesAcrossTheHistory, ABoxNamesTheOriginThatAsksOnEitherPage) {
  const std::string label = "workspace-box-history";
  world().service.route("GET", "/told-frame", test::FakeReply::html("<p>Another origin's frame</p>"));
  ASSERT_NO_FATAL_FAILURE(open_asked_page(
      "box-history", 200,
      "window.ready = false; window.shown = 0; addEventListener('pageshow', () => window.shown++);"
      "const next = document.createElement('a'); next.id = 'next'; next.textContent = 'Next';"
      "next.href = location.search ? '?again' : '?left'; next.style = 'display: block; height: 40vh';"
      "const other = document.createElement('iframe'); other.src = 'https://frames.test/told-frame';"
      "const bare = document.createElement('iframe'); bare.sandbox = 'allow-same-origin'; bare.srcdoc = '<p>bare</p>';"
      "const own = document.createElement('iframe'); own.srcdoc = '<p>own</p>'; let loaded = 0;"
      "const both = () => { if (++loaded < 2) return; if (!location.search) { const engines = bare.contentWindow.Document.prototype;"
      " const d = own.contentDocument; engines.open.call(d); engines.write.call(d, '<body><p>Rewritten</p></body>');"
      " engines.close.call(d); } window.ready = true; };"
      "bare.onload = both; own.onload = both; document.body.append(next, other, bare, own);"
      "window.asks = (w) => { w.onbeforeunload = (e) => { e.preventDefault(); e.returnValue = 'Unsaved'; }; };"));
  const auto ready_at = [&](const std::string& search) {
    return gui().run_until([&] {
      auto state = gui().eval(label, "return location.search + ' ' + window.ready;");
      return state && *state == search + " true";
    });
  };
  const auto box_heading = [&]() -> std::string {
    GtkDialog* box = nullptr;
    if (!gui().run_until([&] { return (box = page_box(label)) != nullptr; })) return "no box";
    const std::string heading = testing::box_asker_line(box);
    gtk_dialog_response(box, GTK_RESPONSE_CANCEL);
    return gui().run_until([&] { return page_box(label) == nullptr; }) ? heading : "the box stayed";
  };
  ASSERT_TRUE(ready_at(""));
  ASSERT_NO_FATAL_FAILURE(click_link(label, "next"));
  ASSERT_TRUE(ready_at("?left"));
  ASSERT_TRUE(gui().eval(label, "asks(window); return true;"));
  ASSERT_NO_FATAL_FAILURE(click_link(label, "next"));
  EXPECT_EQ(box_heading(), world().service.origin() + " says:");

  ASSERT_TRUE(gui().eval(label, "onbeforeunload = null; setTimeout(() => history.back()); return true;"));
  ASSERT_TRUE(ready_at(""));
  auto shown = gui().eval(label, "return window.shown;");
  ASSERT_TRUE(shown) << shown.error();
  ASSERT_EQ(*shown, 2) << "the page did not come back from the history's cache";
  ASSERT_TRUE(gui().eval(label, "asks(own.contentWindow); return true;"));
  ASSERT_NO_FATAL_FAILURE(click_link(label, "next"));
  EXPECT_EQ(box_heading(), "A page whose origin is not known says:");
  EXPECT_TRUE(app().get_window(label)->destroy());
}

class APageAskingItsUser : public ::testing::TestWithParam<Road> {
 protected:
  // Opens the page of `slug`, the only one asked, with `controls` hidden.
  void open(const std::string& slug, const std::string& script) {
    label_ = "workspace-" + slug;
    ASSERT_NO_FATAL_FAILURE(open_asked_page(slug, 200, script));
    ASSERT_TRUE(gui().hide("controls"));
    mark_ = gui().emitted_count();
    exits_ = dynamic_cast<host::gtk::GtkApp&>(app()).exits_asked();
  }
  bool gone() const {
    return GetParam().quits ? dynamic_cast<host::gtk::GtkApp&>(app()).exits_asked() > exits_
                            : !app().get_window(label_);
  }
  bool refused() const { return visible("controls") && close_blocked_since(mark_); }
  void TearDown() override {
    if (auto w = app().get_window(label_)) {
      EXPECT_TRUE(w->destroy());
    }
  }

  std::string label_;
  size_t mark_ = 0;
  int exits_ = 0;
};

// A listener that asks the user with prompt() keeps its say while the user
// takes ten seconds over the answer, typing in the window meanwhile: the
// program draws the prompt as its own box, which holds the question's clock.
// Enter gives the text, and the page keeps the window to save the draft so
// named.
TEST_P(APageAskingItsUser, KeepsItsSayThroughAPromptHeldOpenTenSeconds) {
  ASSERT_NO_FATAL_FAILURE(open("asks-name",
                               "addEventListener(q, (e) => { window.prepared.push(e.detail.id);"
                               " window.named = prompt('Name the unsaved draft', 'draft');"
                               " window.__ULMIX_ZADIDER__.replyToRestart(e.detail.id, window.named === null); });"));
  GetParam().act(label_);
  ASSERT_TRUE(gui().run_until([&] { return page_box(label_) != nullptr || gone(); }));
  ASSERT_FALSE(gone()) << "went before the page asked its user";
  // The user goes back to the window and types there meanwhile: the page,
  // which waits for its box, is given none of it to leave unanswered.
  ASSERT_NO_FATAL_FAILURE(bring_to_front(label_));
  test::type_chord({XK_x});
  auto held = real_time_passes(10s);
  ASSERT_TRUE(gui().run_until([&] { return *held || gone(); }));
  let_the_program_act();
  ASSERT_FALSE(gone()) << "the program took the page waiting for its user for a stuck page";
  EXPECT_FALSE(reported(mark_, label_, host::ProcessFailureKind::RenderProcessUnresponsive));
  ASSERT_NO_FATAL_FAILURE(keyboard_in_box(label_));
  test::type_chord({XK_Return});
  ASSERT_TRUE(gui().run_until([&] { return refused() || gone(); }));
  ASSERT_FALSE(gone()) << "the page's refusal was lost";
  auto named = gui().eval(label_, "return window.named;");
  ASSERT_TRUE(named) << named.error();
  EXPECT_EQ(*named, "draft");
}

// A listener that asks with confirm(), then works 2.5 s (saving) before it
// refuses, keeps its refusal: from the moment its box closed the page has the
// whole while again. The user answers a second after the box shows, so that
// the while left of the one counted from the question is shorter than the work.
TEST_P(APageAskingItsUser, KeepsARefusalGivenAfterAConfirmAndWork) {
  ASSERT_NO_FATAL_FAILURE(open("asks-save",
                               "addEventListener(q, (e) => { window.prepared.push(e.detail.id);"
                               " if (confirm('Save the draft first?')) {"
                               " const until = Date.now() + 2500; while (Date.now() < until) {} window.saved = true; }"
                               " window.__ULMIX_ZADIDER__.replyToRestart(e.detail.id, false); });"));
  GetParam().act(label_);
  ASSERT_TRUE(gui().run_until([&] { return page_box(label_) != nullptr || gone(); }));
  ASSERT_FALSE(gone()) << "went before the page asked its user";
  auto a_second = real_time_passes(1s);
  ASSERT_TRUE(gui().run_until([&] { return *a_second || gone(); }));
  ASSERT_FALSE(gone());
  ASSERT_TRUE(page_box(label_));
  gtk_dialog_response(page_box(label_), GTK_RESPONSE_OK);
  ASSERT_TRUE(gui().run_until([&] { return refused() || gone(); }));
  ASSERT_FALSE(gone()) << "the page's refusal after its work was lost";
  auto saved = gui().eval(label_, "return window.saved === true;");
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(*saved, true) << "the page did not save";
  EXPECT_FALSE(reported(mark_, label_, host::ProcessFailureKind::RenderProcessUnresponsive));
}

// Ctrl+Q typed in a page's alert box, and the window manager's close of its
// window, answer the boxes open at that moment as the user leaving, then ask
// the page as any page. A page that keeps opening alerts never gets to its
// listener (which would refuse): the boxes it opens meanwhile hold nothing,
// and the quit or close goes once the page counts as not answering, in the
// engine's time for input, the program's clock standing still. The box the
// user left behind is closed.
TEST_P(APageAskingItsUser, AnAlertLoopLetsTheQuitOrCloseGo) {
  ASSERT_NO_FATAL_FAILURE(
      open("alerts", "addEventListener(q, (e) => { window.prepared.push(e.detail.id);"
                     " window.__ULMIX_ZADIDER__.replyToRestart(e.detail.id, false); });" KV3_BOX_ON_A(
                         "{ for (let n = 1; ; ++n) alert('The draft is saved (' + n + ').'); }")));
  ASSERT_NO_FATAL_FAILURE(type_a_in_page(label_));
  ASSERT_NO_FATAL_FAILURE(keyboard_in_box(label_));
  auto left_behind_closed = std::make_shared<bool>(false);
  g_signal_connect_data(page_box(label_), "destroy", G_CALLBACK(+[](GtkWidget*, gpointer closed) {
                          **static_cast<std::shared_ptr<bool>*>(closed) = true;
                        }),
                        new std::shared_ptr<bool>(left_behind_closed),
                        +[](gpointer closed, GClosure*) { delete static_cast<std::shared_ptr<bool>*>(closed); },
                        GConnectFlags(0));
  if (GetParam().quits)
    test::type_chord({XK_Control_L, XK_q});
  else
    ASSERT_NO_FATAL_FAILURE(press_close_button(label_));
  ASSERT_TRUE(gui().run_until([&] { return gone(); })) << "the page's alerts held the quit or close";
  // The program's own while let it go, not the engine's much later word.
  EXPECT_FALSE(reported(mark_, label_, host::ProcessFailureKind::RenderProcessUnresponsive))
      << "the quit or close waited for the engine to report the page not answering";
  EXPECT_TRUE(*left_behind_closed);
  EXPECT_FALSE(close_blocked_since(mark_));
  if (!GetParam().quits) return;
  // The page is still looping: another alert of its stands in the place of the one closed.
  EXPECT_TRUE(gui().run_until([&] { return page_box(label_) != nullptr; }));
}

// A page's box goes, answered as cancelled, with its page: when its web
// process ends (the error page's Retry then takes the first click), and when
// the user reloads the page (F5 in its window).
enum class PageGoes { ItsWebProcessEnds, ItIsReloaded };
class APagesBoxGoes : public ::testing::TestWithParam<PageGoes> {};

TEST_P(APagesBoxGoes, WithItsPage) {
  const std::string slug = "box-goes", label = "workspace-box-goes", path = "/org/box-goes/kv-3";
  const std::string address = world().service.origin() + path;
  ASSERT_NO_FATAL_FAILURE(open_asked_page(slug, 200, KV3_BOX_ON_A("window.given = confirm('Keep the draft?')")));
  // Asked now: the page cannot tell it while it waits for its box.
  auto pid = gui().web_process(label);
  ASSERT_TRUE(pid) << pid.error();
  ProcessHandle process(*pid);
  ASSERT_NO_FATAL_FAILURE(type_a_in_page(label));
  ASSERT_TRUE(gui().run_until([&] { return page_box(label) != nullptr; })) << "the page shows no box";
  auto window = std::dynamic_pointer_cast<host::gtk::GtkWebWindow>(app().get_window(label));
  ASSERT_TRUE(window);
  const size_t loads = world().service.requests_to(path).size();
  auto loaded_again = [&] {
    return world().service.requests_to(path).size() == loads + 1 && gui().shows_loaded_page(label, address);
  };
  switch (GetParam()) {
    case PageGoes::ItsWebProcessEnds:
      ASSERT_TRUE(process.end());
      ASSERT_TRUE(gui().run_until([&] {
        auto page = gui().error_page(label, address);
        return page && (*page)[3] == "retry";
      }));
      EXPECT_TRUE(gui().run_until([&] { return page_box(label) == nullptr; })) << "the box outlived its page";
      ASSERT_NO_FATAL_FAILURE(click_link(label, "retry"));
      EXPECT_TRUE(gui().run_until(loaded_again)) << "Retry did not take the first click";
      break;
    case PageGoes::ItIsReloaded:
      ASSERT_NO_FATAL_FAILURE(bring_to_front(label));
      test::type_chord({XK_F5});
      EXPECT_TRUE(gui().run_until([&] { return page_box(label) == nullptr; })) << "the box outlived its page";
      EXPECT_TRUE(gui().run_until(loaded_again));
      break;
  }
  EXPECT_TRUE(gtk_widget_get_sensitive(GTK_WIDGET(window->view()))) << "the page takes no input";
  EXPECT_TRUE(window->destroy());
}

INSTANTIATE_TEST_SUITE_P(Happenings, APagesBoxGoes,
                         ::testing::Values(PageGoes::ItsWebProcessEnds, PageGoes::ItIsReloaded),
                         [](const ::testing::TestParamInfo<PageGoes>& info) {
                           return info.param == PageGoes::ItsWebProcessEnds ? "ItsWebProcessEnds" : "ItIsReloaded";
                         });

INSTANTIATE_TEST_SUITE_P(Roads, APageAskingItsUser, ::testing::ValuesIn(kRoads),
                         [](const ::testing::TestParamInfo<Road>& info) { return std::string(info.param.name); });
// A page's box whose text is huge, and what the user must see of it.
struct HugeBox {
  const char* name;
  const char* script;  // the page's own, which puts the box up on `a`
  std::initializer_list<int> buttons;
};
void PrintTo(const HugeBox& h, std::ostream* os) { *os << h.name; }

const HugeBox kHugeBoxes[] = {
    {"AnAlertOfTenThousandLines",
     KV3_BOX_ON_A("alert(Array.from({ length: 10000 }, (_, i) => 'line ' + (i + 1)).join('\\n'))"),
     {GTK_RESPONSE_OK}},
    {"AConfirmOfOneLineOfAMegabyte", KV3_BOX_ON_A("confirm('x'.repeat(1 << 20))"),
     {GTK_RESPONSE_OK, GTK_RESPONSE_CANCEL}},
};

// The labels inside `widget`, the widget itself included.
void labels_in(GtkWidget* widget, std::vector<GtkLabel*>& found) {
  if (GTK_IS_LABEL(widget)) found.push_back(GTK_LABEL(widget));
  if (!GTK_IS_CONTAINER(widget)) return;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  for (GList* c = children; c; c = c->next) labels_in(GTK_WIDGET(c->data), found);
  g_list_free(children);
}

// Where `widget` stands on the screen.
GdkRectangle on_screen_rect(GtkWidget* widget) {
  GtkWidget* top = gtk_widget_get_toplevel(widget);
  int x = 0, y = 0, origin_x = 0, origin_y = 0;
  gtk_widget_translate_coordinates(widget, top, 0, 0, &x, &y);
  gdk_window_get_origin(gtk_widget_get_window(top), &origin_x, &origin_y);
  return {origin_x + x, origin_y + y, gtk_widget_get_allocated_width(widget), gtk_widget_get_allocated_height(widget)};
}

bool inside(const GdkRectangle& r, const GdkRectangle& area) {
  return r.width > 0 && r.height > 0 && r.x >= area.x && r.y >= area.y && r.x + r.width <= area.x + area.width &&
         r.y + r.height <= area.y + area.height;
}

class AHugeBox : public ::testing::TestWithParam<HugeBox> {};

// The box stands inside its monitor's work area, frame and buttons, at a
// readable width, and the page's text is cut, with an ellipsis, to what a box
// shows: laid out whole it would hold the program's main thread for seconds
// and make GTK warn of a window taller than X allows.
TEST_P(AHugeBox, FitsTheWorkAreaWithItsButtonsAndItsTextCut) {
  const std::string label = "workspace-huge-box";
  ASSERT_NO_FATAL_FAILURE(open_asked_page("huge-box", 200, GetParam().script));
  test::GlibWarnings warnings;
  ASSERT_NO_FATAL_FAILURE(type_a_in_page(label));
  ASSERT_NO_FATAL_FAILURE(keyboard_in_box(label));
  // The main loop answers with the box up.
  let_the_program_act();
  GtkWidget* box = GTK_WIDGET(page_box(label));
  ASSERT_TRUE(box);
  GdkRectangle area{};
  gdk_monitor_get_workarea(gdk_display_get_monitor_at_window(gdk_display_get_default(), gtk_widget_get_window(box)),
                           &area);
  auto framed = [&] {
    GdkRectangle frame{};
    gdk_window_get_frame_extents(gtk_widget_get_window(box), &frame);
    return frame;
  };
  EXPECT_TRUE(gui().run_until([&] { return inside(framed(), area); }))
      << "the box stands at " << framed().x << "," << framed().y << " " << framed().width << "x" << framed().height
      << " on a work area of " << area.width << "x" << area.height;
  for (int response : GetParam().buttons) {
    GtkWidget* button = gtk_dialog_get_widget_for_response(GTK_DIALOG(box), response);
    ASSERT_TRUE(button) << response;
    EXPECT_TRUE(inside(on_screen_rect(button), area)) << "button " << response << " is off screen";
  }
  std::vector<GtkLabel*> labels;
  labels_in(box, labels);
  GtkLabel* text = nullptr;
  for (GtkLabel* l : labels)
    if (g_utf8_strlen(gtk_label_get_text(l), -1) > 100) text = l;
  ASSERT_TRUE(text) << "the box shows none of the page's text";
  const std::string shown = gtk_label_get_text(text);
  EXPECT_LE(g_utf8_strlen(shown.c_str(), -1), static_cast<glong>(host::kBoxTextCharacters + 1));
  EXPECT_TRUE(shown.ends_with("\u2026")) << "the cut is not said";
  EXPECT_GE(gtk_widget_get_allocated_width(GTK_WIDGET(text)), 250) << "the text is not readable at that width";
  for (const auto& message : warnings.logged()) EXPECT_EQ(message.find("32767"), std::string::npos) << message;
  testing::save_box_shot(gui(), GTK_DIALOG(box), std::string("box_huge_") + GetParam().name);
  gtk_dialog_response(GTK_DIALOG(box), GTK_RESPONSE_CANCEL);
  EXPECT_TRUE(app().get_window(label)->destroy());
}

INSTANTIATE_TEST_SUITE_P(Texts, AHugeBox, ::testing::ValuesIn(kHugeBoxes),
                         [](const ::testing::TestParamInfo<HugeBox>& info) { return std::string(info.param.name); });
#undef KV3_BOX_ON_A

// ---------------- when a page's web process ends ----------------

constexpr const char* kStopped = "This page stopped unexpectedly.";

// `controls`, the program's own page, comes back by itself when its web
// process ends, and the failure watcher records and reports each end as
// before. The third end in a row shows the error page instead, which F5
// tries again; once the window went a while without an end it comes back by
// itself again.
TEST(LifecycleGui, ControlsComesBackByItselfWhenItsWebProcessEndsButNotInALoop) {
  const std::string page = "kv3://localhost/index.html";
  ASSERT_TRUE(gui().wait_loaded("controls", page));
  auto& clock = *world().clock;
  clock.advance(host::kLongestSettle);  // ends in earlier tests are forgotten
  ASSERT_TRUE(gui().hide("controls"));
  const size_t mark = gui().emitted_count();
  const auto comes_back_after_end_by = [&](int signal) {
    ASSERT_TRUE(gui().eval("controls", "window.before = true; return true;"));
    ASSERT_TRUE(gui().end_web_process("controls", signal));
    ASSERT_TRUE(gui().run_until([&] {
      auto fresh = gui().eval("controls", "return window.before === undefined;");
      return fresh && *fresh == true && gui().shows_loaded_page("controls", page);
    }));
  };
  ASSERT_NO_FATAL_FAILURE(comes_back_after_end_by(SIGSEGV));
  EXPECT_TRUE(visible("controls")) << "shown by the failure watcher";
  ASSERT_NO_FATAL_FAILURE(comes_back_after_end_by(SIGKILL));
  const host::Json reported = {{"label", "controls"}, {"kind", 1}};
  EXPECT_EQ(gui().failures_reported_since(mark), std::vector<host::Json>(2, reported));
  EXPECT_TRUE(app().state<lib::HostState>().failed_labels.with(
      [](const auto& labels) { return labels.count("controls") == 1; }));

  ASSERT_TRUE(gui().end_web_process("controls", SIGSEGV));
  ASSERT_TRUE(gui().run_until([&] { return gui().error_page("controls", page).ok(); }));
  EXPECT_EQ(*gui().error_page("controls", page), (host::Json{kStopped, page, false, "retry"}));
  press_key("controls", GDK_KEY_F5, GdkModifierType(0));  // a window without reload keys of its own
  ASSERT_TRUE(gui().run_until([&] { return gui().shows_loaded_page("controls", page); }));

  clock.advance(host::kFirstSettle);
  ASSERT_NO_FATAL_FAILURE(comes_back_after_end_by(SIGKILL));
  EXPECT_EQ(gui().failures_reported_since(mark), std::vector<host::Json>(4, reported));
}

// How a workspace window's web process is ended, and how the user then asks
// for its page again.
struct WayBack {
  const char* name;
  int signal;
  std::function<void(const std::string& label)> try_again;
};
std::vector<WayBack> ways_back() {
  return {
      {"RetryClicked", SIGKILL, [](const std::string& label) { click_link(label, "retry"); }},
      {"Enter", SIGSEGV,
       [](const std::string& label) {
         bring_to_front(label);
         test::type_chord({XK_Return});
       }},
      {"F5", SIGKILL, [](const std::string& label) { press_key(label, GDK_KEY_F5, GdkModifierType(0)); }},
      {"CtrlR", SIGSEGV, [](const std::string& label) { press_key(label, GDK_KEY_r, GDK_CONTROL_MASK); }},
  };
}

// A workspace window whose web process ended shows the error page, saying
// so, with Retry focused; it never loads by itself, and Retry (clicked or by
// Enter), F5 and Ctrl+R each load the page it showed again. The end is
// reported to `controls`.
class AWorkspaceWhoseWebProcessEnded : public ::testing::TestWithParam<WayBack> {};

TEST_P(AWorkspaceWhoseWebProcessEnded, ComesBackByRetryAndItsKeysOnly) {
  const WayBack& way = GetParam();
  const std::string label = "workspace-qdr-corp";
  const std::string path = "/org/qdr-corp/kv-3";
  const std::string address = world().service.origin() + path;
  ASSERT_NO_FATAL_FAILURE(ensure_workspace("qdr-corp"));
  const size_t mark = gui().emitted_count();
  const size_t loads = world().service.requests_to(path).size();
  ASSERT_TRUE(gui().end_web_process(label, way.signal));
  ASSERT_TRUE(gui().run_until([&] { return gui().error_page(label, address).ok(); })) << what_shows(label, path);
  EXPECT_EQ(*gui().error_page(label, address), (host::Json{kStopped, address, false, "retry"}));
  EXPECT_EQ(world().service.requests_to(path).size(), loads) << "loaded again by itself";
  way.try_again(label);
  ASSERT_TRUE(gui().run_until([&] { return gui().shows_loaded_page(label, address); })) << what_shows(label, path);
  EXPECT_EQ(world().service.requests_to(path).size(), loads + 1);
  const host::Json reported = {{"label", label}, {"kind", 1}};
  EXPECT_EQ(gui().failures_reported_since(mark), std::vector<host::Json>{reported});
}

INSTANTIATE_TEST_SUITE_P(LifecycleGui, AWorkspaceWhoseWebProcessEnded, ::testing::ValuesIn(ways_back()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kv3
