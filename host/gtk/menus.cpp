// The application menu as a menu bar in every window that keeps it. The
// predefined items act on the window whose bar they sit in and its web view.
#include "gtk_host.hpp"

namespace host::gtk {
namespace {

// One row per predefined action. A key of 0 means the item shows no shortcut, and the label serves
// only when the menu item brings no text of its own.
struct Predefined {
  const char* action;
  const char* label;  // with GTK's mnemonic marker
  guint key;
  GdkModifierType mods;
  bool bound = false;  // the window answers the key itself, ahead of the page
};

// Only close_window is bound, so Ctrl+W fires through the window's accelerator group, while Ctrl+C
// beside "_Copy" is just drawn and the key press still goes to the web view.
const Predefined kPredefined[] = {
    {"undo", "_Undo", GDK_KEY_z, GDK_CONTROL_MASK},
    {"redo", "_Redo", GDK_KEY_z, GdkModifierType(GDK_CONTROL_MASK | GDK_SHIFT_MASK)},
    {"cut", "Cu_t", GDK_KEY_x, GDK_CONTROL_MASK},
    {"copy", "_Copy", GDK_KEY_c, GDK_CONTROL_MASK},
    {"paste", "_Paste", GDK_KEY_v, GDK_CONTROL_MASK},
    {"select_all", "Select _All", GDK_KEY_a, GDK_CONTROL_MASK},
    {"minimize", "_Minimize", 0, GdkModifierType(0)},
    {"maximize", "Ma_ximize", 0, GdkModifierType(0)},
    {"close_window", "_Close", GDK_KEY_w, GDK_CONTROL_MASK, true},
};

// Matches the whole name, case included. The pointer leads into the static table, so it stays
// valid; null means unknown, which validate turns into an error.
const Predefined* find_predefined(const std::string& action) {
  for (const auto& p : kPredefined)
    if (action == p.action) return &p;
  return nullptr;
}

// Descends into submenus and stops at the first unknown predefined id. Without this check such an
// item would reach build_items with no table row and become a plain label that does nothing when
// activated.
Status validate(const std::vector<MenuItem>& items) {
  for (const auto& item : items) {
    if (item.kind == MenuItem::Kind::Predefined && !find_predefined(item.id))
      return kv3::fail("unknown predefined menu item " + item.id);
    if (item.kind == MenuItem::Kind::Submenu)
      if (auto s = validate(item.items); !s) return s;
  }
  return {};
}

// One accelerator group per window, made with its first bound item.
GtkAccelGroup* accel_group(GtkWindow* window) {
  auto* group = static_cast<GtkAccelGroup*>(g_object_get_data(G_OBJECT(window), "kv3-menu-accels"));
  if (!group) {
    group = gtk_accel_group_new();
    gtk_window_add_accel_group(window, group);
    // The window's data takes over the reference from gtk_accel_group_new and drops it when the
    // window goes, so a rebuilt bar finds the same group again.
    g_object_set_data_full(G_OBJECT(window), "kv3-menu-accels", group, g_object_unref);
  }
  return group;
}

void run_predefined(const std::string& action, GtkWebWindow& w) {
  WebKitWebView* view = w.view();
  GtkWindow* window = w.window();
  if (!window) return;
  if (action == "undo") webkit_web_view_execute_editing_command(view, WEBKIT_EDITING_COMMAND_UNDO);
  else if (action == "redo") webkit_web_view_execute_editing_command(view, WEBKIT_EDITING_COMMAND_REDO);
  else if (action == "cut") webkit_web_view_execute_editing_command(view, WEBKIT_EDITING_COMMAND_CUT);
  else if (action == "copy") webkit_web_view_execute_editing_command(view, WEBKIT_EDITING_COMMAND_COPY);
  else if (action == "paste") webkit_web_view_execute_editing_command(view, WEBKIT_EDITING_COMMAND_PASTE);
  else if (action == "select_all") webkit_web_view_execute_editing_command(view, WEBKIT_EDITING_COMMAND_SELECT_ALL);
  else if (action == "minimize") gtk_window_iconify(window);
  else if (action == "maximize") gtk_window_is_maximized(window) ? gtk_window_unmaximize(window) : gtk_window_maximize(window);
  else if (action == "close_window") (void)w.close();
}

// What one item needs when activated, owned by its signal connection. The weak window pointer
// keeps a menu from holding its own window alive; the shared handler stays valid for items of an
// older bar after a new menu is set.
struct ItemData {
  std::string id;
  bool predefined;
  std::weak_ptr<GtkWebWindow> window;
  std::shared_ptr<std::function<void(const std::string&)>> handler;
};

// Fills the given shell, a menu bar or a submenu's menu, in list order and returns it. Each
// submenu is filled by a nested call with the same window and handler.
GtkWidget* build_items(const std::vector<MenuItem>& items, GtkWidget* shell, GtkWebWindow& window,
                       const std::shared_ptr<std::function<void(const std::string&)>>& handler) {
  for (const auto& item : items) {
    GtkWidget* w = nullptr;
    switch (item.kind) {
      case MenuItem::Kind::Separator:
        w = gtk_separator_menu_item_new();
        break;
      case MenuItem::Kind::Submenu: {
        w = gtk_menu_item_new_with_label(item.text.c_str());
        GtkWidget* sub = gtk_menu_new();
        build_items(item.items, sub, window, handler);
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(w), sub);
        break;
      }
      case MenuItem::Kind::Normal:
      case MenuItem::Kind::Predefined: {
        const bool predefined = item.kind == MenuItem::Kind::Predefined;
        const Predefined* p = predefined ? find_predefined(item.id) : nullptr;
        if (p) {
          // An underscore in the item's own text marks a mnemonic here, whereas normal items and
          // submenus show it as written.
          w = gtk_menu_item_new_with_mnemonic(item.text.empty() ? p->label : item.text.c_str());
          if (p->bound)
            gtk_widget_add_accelerator(w, "activate", accel_group(window.window()), p->key, p->mods, GTK_ACCEL_VISIBLE);
          else if (p->key)  // shown only: the web view handles its own editing keys
            gtk_accel_label_set_accel(GTK_ACCEL_LABEL(gtk_bin_get_child(GTK_BIN(w))), p->key, p->mods);
        } else {
          w = gtk_menu_item_new_with_label(item.text.c_str());
          if (item.shortcut)
            gtk_widget_add_accelerator(w, "activate", accel_group(window.window()),
                                       static_cast<guint>(keysym_of(item.shortcut->key)),
                                       accelerator_modifiers(item.shortcut->modifiers), GTK_ACCEL_VISIBLE);
        }
        auto* data = new ItemData{item.id, predefined, window.weak_from_this(), handler};
        g_signal_connect_data(
            w, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer d) {
              auto* data = static_cast<ItemData*>(d);
              if (data->predefined) {
                // The lock keeps the window object alive until the action returns, which matters
                // for close_window; if the window is already gone, nothing happens.
                if (auto win = data->window.lock()) run_predefined(data->id, *win);
              } else if (data->handler && *data->handler) {
                (*data->handler)(data->id);
              }
            }),
            data, [](gpointer d, GClosure*) { delete static_cast<ItemData*>(d); }, GConnectFlags(0));
        break;
      }
    }
    gtk_widget_set_sensitive(w, item.enabled);
    gtk_menu_shell_append(GTK_MENU_SHELL(shell), w);
  }
  return shell;
}

}  // namespace

// Validation comes first, so a refused menu leaves the previous one and its bars in place. The
// rest runs through call_on_main because it touches widgets, and its status is the result.
Status GtkMenus::set_app_menu(const std::vector<MenuItem>& menu, std::function<void(const std::string&)> on_event) {
  if (auto s = validate(menu); !s) return s;
  return app_.call_on_main([&]() -> Status {
    menu_ = menu;
    handler_ = std::make_shared<std::function<void(const std::string&)>>(std::move(on_event));
    // Set even for an empty list, so build_bar then gives an empty bar rather than null.
    set_ = true;
    for (auto& w : app_.windows()) {
      auto gw = std::dynamic_pointer_cast<GtkWebWindow>(w);
      if (!gw || gw->menu_removed() || !gw->window()) continue;
      gw->set_menu_bar(build_bar(*gw));
    }
    return {};
  });
}

// Null means the window gets no bar: no menu was set yet, or this window had its menu removed.
// Otherwise each call builds new widgets, since a GTK widget can sit in one parent only.
GtkWidget* GtkMenus::build_bar(GtkWebWindow& window) {
  if (!set_ || window.menu_removed()) return nullptr;
  return build_items(menu_, gtk_menu_bar_new(), window, handler_);
}

}  // namespace host::gtk
