#pragma once
// Finds a menu item by its label in a window's widget tree (submenus included).
#include <gtk/gtk.h>

#include <string>

namespace kv3::test {

inline GtkMenuItem* find_menu_item(GtkWidget* widget, const std::string& label) {
  if (GTK_IS_MENU_ITEM(widget)) {
    const char* text = gtk_menu_item_get_label(GTK_MENU_ITEM(widget));
    if (text && label == text) return GTK_MENU_ITEM(widget);
    if (GtkWidget* sub = gtk_menu_item_get_submenu(GTK_MENU_ITEM(widget)))
      if (auto* found = find_menu_item(sub, label)) return found;
  }
  if (GTK_IS_CONTAINER(widget)) {
    GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
    GtkMenuItem* found = nullptr;
    for (GList* c = children; c && !found; c = c->next) found = find_menu_item(GTK_WIDGET(c->data), label);
    g_list_free(children);
    return found;
  }
  return nullptr;
}

}  // namespace kv3::test
