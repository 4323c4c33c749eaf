// The menus of the menu bar, opened and closed as a user does (a click on the
// menu's title, then Escape), under a window manager with no compositing
// manager (KV3_NEEDS_WM) and with WebKit's compositing on, as users get it
// (KV3_DEFAULT_RENDERING). Nothing keeps the pixels a menu covered: the page
// must paint them again once the menu has gone.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstring>

#include <string>

#include "config/context.hpp"
#include "config/local_assets.hpp"
#include "fake_service.hpp"
#include "gtk_host.hpp"
#include "gtk_menu_items.hpp"
#include "gui_harness.hpp"
#include "lib/controls.hpp"
#include "screenshot.hpp"
#include "shell/menu.hpp"
#include "shell/startup.hpp"
#include "shell/window_builder.hpp"
#include "shell/workspaces.hpp"
#include "webkit_test_env.hpp"

#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include "typed_keys.hpp"
#include "x_desk.hpp"  // last: Xlib's macros

namespace kv3 {
namespace {

const std::string kWorkspace = "workspace-qdr-corp";
const std::string kWorkspacePath = "/org/qdr-corp/kv-3";
const std::string kControlsPage = "kv3://localhost/index.html";

// Colours and text from edge to edge, so that any part left unpainted shows.
const char* kWorkspacePage =
    "<!doctype html><html><head><meta charset=utf-8><style>"
    "html,body{margin:0;height:100%;overflow:hidden}"  // no scroll bar, which fades away on its own
    "body{padding:4px 8px;box-sizing:border-box;background:linear-gradient(90deg,#c0392b,#2980b9)}"
    "h1{margin:0;color:#fff;font:bold 28px sans-serif} p{margin:0;color:#ffeb3b;font:18px sans-serif}"
    "</style></head><body><h1>Public radio: channels and callers</h1>"
    "<p>Alpha, Bravo, Charlie, Delta, Echo, Foxtrot</p></body></html>";

struct World {
  test::FakeService service;
  testing::GuiHarness* gui = nullptr;
};

World& world() {
  static World* w = [] {
    auto* w = new World;
    w->service.route("GET", kWorkspacePath, test::FakeReply::html(kWorkspacePage));
    auto context = lib::on_config_thread([] { return config::generated_context(config::compiled_asset_table()); });
    host::Builder builder = lib::make_builder({.setup = [](host::App& app) { return lib::install_app_menu(app); }});
    builder.access_check(context.access);
    w->gui = &testing::GuiHarness::build(std::move(builder), config::host_config(context));
    return w;
  }();
  return *w;
}

host::App& app() { return world().gui->app(); }
testing::GuiHarness& gui() { return *world().gui; }

std::shared_ptr<host::gtk::GtkWebWindow> gtk_window(const std::string& label) {
  return std::dynamic_pointer_cast<host::gtk::GtkWebWindow>(app().get_window(label));
}

// The workspace window at its page, served by the stand-in service.
void open_workspace() {
  if (!app().get_window(kWorkspace)) {
    auto folder = lib::workspace_data_folder(app(), "qdr-corp");
    ASSERT_TRUE(folder);
    test::route_context_to(*dynamic_cast<host::gtk::GtkApp&>(app()).context_for(*folder), world().service);
    ASSERT_TRUE(lib::build_workspace_window(app(), "qdr-corp", kWorkspace, kWorkspacePath));
  }
  ASSERT_TRUE(gui().wait_loaded(kWorkspace, world().service.origin() + kWorkspacePath));
}

// The screen where the window's page is (the caller unrefs it).
GdkPixbuf* page_on_screen(host::Window& window) {
  auto at = window.inner_position();
  auto size = window.inner_size();
  if (!at || !size) return nullptr;
  return testing::screen_area({at->x, at->y, size->width, size->height});
}

// Whether every pixel of the shot is the same: the window's background
// before its page has been painted on screen.
bool one_colour(GdkPixbuf* shot) {
  const guint8* pixels = gdk_pixbuf_read_pixels(shot);
  const int channels = gdk_pixbuf_get_n_channels(shot);
  const int stride = gdk_pixbuf_get_rowstride(shot);
  for (int y = 0; y < gdk_pixbuf_get_height(shot); ++y)
    for (int x = 0; x < gdk_pixbuf_get_width(shot); ++x)
      if (std::memcmp(pixels + y * stride + x * channels, pixels, static_cast<size_t>(channels)) != 0) return false;
  return true;
}

// The page as it stands once painted: two shots in a row alike, after the
// page has drawn two frames, and showing the page's text, not only the
// window's background, which a loaded machine may show for a while (the
// caller unrefs it).
GdkPixbuf* settled_page(const std::string& label) {
  auto window = app().get_window(label);
  EXPECT_TRUE(gui().eval(label, "await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));"
                                " return true;"));
  GdkPixbuf* last = nullptr;
  EXPECT_TRUE(gui().run_until([&] {
    GdkPixbuf* now = page_on_screen(*window);
    const bool settled = now && last && !one_colour(now) && testing::same_pixels(now, last);
    if (last) g_object_unref(last);
    last = now;
    return settled;
  })) << label;
  return last;
}

// What a user does, through the X server as their pointer and keyboard would.
struct User : test::XDesk {
  void click(GtkWidget* widget) {
    GdkRectangle at{};
    if (GdkPixbuf* shot = testing::widget_on_screen(widget, &at)) g_object_unref(shot);
    XTestFakeMotionEvent(display(), -1, at.x + at.width / 2, at.y + at.height / 2, CurrentTime);
    XTestFakeButtonEvent(display(), 1, True, CurrentTime);
    XTestFakeButtonEvent(display(), 1, False, CurrentTime);
    XSync(display(), False);
  }
  void press(KeySym key) { test::type_chord({key}, display()); }
};

// Opens each menu of the window's bar and closes it with Escape; each time
// the page area then shows what it showed before the menu opened.
void each_closed_menu_leaves_the_page_whole(const std::string& label, const std::string& other) {
  // The window alone on screen, in front and focused.
  if (app().get_window(other)) {
    ASSERT_TRUE(gui().hide(other));
  }
  auto w = gtk_window(label);
  ASSERT_TRUE(w && w->show() && w->set_focus());
  ASSERT_TRUE(gui().run_until([&] { return *w->is_focused(); })) << label;
  GtkMenuItem* first = test::find_menu_item(GTK_WIDGET(w->window()), "KV-3");
  ASSERT_NE(first, nullptr) << label;
  GtkWidget* bar = gtk_widget_get_parent(GTK_WIDGET(first));
  User user;
  ASSERT_TRUE(user.ok());

  for (const char* title : {"KV-3", "Edit", "Window"}) {
    GtkMenuItem* item = test::find_menu_item(bar, title);
    ASSERT_NE(item, nullptr) << title;
    GtkWidget* menu = gtk_menu_item_get_submenu(item);
    GdkPixbuf* before = settled_page(label);
    ASSERT_NE(before, nullptr) << label << " " << title;

    user.click(GTK_WIDGET(item));
    // Open, and standing over the page on screen.
    ASSERT_TRUE(gui().run_until([&] {
      if (!gtk_widget_get_mapped(menu)) return false;
      GdkPixbuf* now = page_on_screen(*w);
      const bool covered = now && !testing::same_pixels(now, before);
      if (now) g_object_unref(now);
      return covered;
    })) << label << ": " << title << " never stood over the page";
    user.press(XK_Escape);
    ASSERT_TRUE(gui().run_until([&] { return !gtk_widget_get_mapped(menu); })) << label << ": " << title;

    GdkPixbuf* after = nullptr;
    const bool whole = gui().run_until([&] {
      if (after) g_object_unref(after);
      after = page_on_screen(*w);
      return after && testing::same_pixels(after, before);
    });
    testing::save_shot(after, "menu_closed_" + label + "_" + title);
    if (!whole) testing::save_shot(before, "menu_before_" + label + "_" + title);
    if (after) g_object_unref(after);
    g_object_unref(before);
    ASSERT_TRUE(whole) << label << ": the page is not whole after " << title << " closed";
  }
}

TEST(ClosedMenus, EachMenuOfControlsLeavesItsPageWhole) {
  ASSERT_TRUE(gui().wait_loaded("controls", kControlsPage));
  lib::reveal_controls(app());
  each_closed_menu_leaves_the_page_whole("controls", kWorkspace);
  ASSERT_TRUE(gui().hide("controls"));
}

TEST(ClosedMenus, EachMenuOfAWorkspaceWindowLeavesItsPageWhole) {
  open_workspace();
  each_closed_menu_leaves_the_page_whole(kWorkspace, "controls");
}

}  // namespace
}  // namespace kv3
