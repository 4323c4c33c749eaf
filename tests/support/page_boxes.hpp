#pragma once
// The message boxes (alert, confirm, prompt, leave-page) the program shows
// for a window's page: which one is open, the line that heads it, and a
// picture of it as the user sees it.
#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "gtk_host.hpp"
#include "gui_harness.hpp"
#include "screenshot.hpp"

namespace kv3::testing {

// The box the page of `label` shows now, or null.
inline GtkDialog* page_box(host::App& app, const std::string& label) {
  auto w = std::dynamic_pointer_cast<host::gtk::GtkWebWindow>(app.get_window(label));
  if (!w) return nullptr;
  GList* windows = gtk_window_list_toplevels();
  GtkDialog* found = nullptr;
  for (GList* t = windows; t && !found; t = t->next)
    if (GTK_IS_MESSAGE_DIALOG(t->data) && gtk_widget_get_visible(GTK_WIDGET(t->data)) &&
        gtk_window_get_transient_for(GTK_WINDOW(t->data)) == w->window())
      found = GTK_DIALOG(t->data);
  g_list_free(windows);
  return found;
}

// The label that heads a box: who asks; null when it has none.
inline GtkLabel* box_asker_label(GtkDialog* box) {
  std::function<GtkLabel*(GtkWidget*)> find = [&](GtkWidget* widget) -> GtkLabel* {
    if (GTK_IS_LABEL(widget) && g_strcmp0(gtk_widget_get_name(widget), "kv3-box-asker") == 0) return GTK_LABEL(widget);
    GtkLabel* found = nullptr;
    if (GTK_IS_CONTAINER(widget)) {
      GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
      for (GList* c = children; c && !found; c = c->next) found = find(GTK_WIDGET(c->data));
      g_list_free(children);
    }
    return found;
  };
  return find(GTK_WIDGET(box));
}

// The line that heads a box, empty when it has none.
inline std::string box_asker_line(GtkDialog* box) {
  GtkLabel* label = box_asker_label(box);
  return label ? gtk_label_get_text(label) : "";
}

// Keeps the box as the user sees it, frame included, once it has drawn
// itself and its text shows, as <name>.png; fails the test otherwise.
inline void save_box_shot(GuiHarness& gui, GtkDialog* box, const std::string& name) {
  // The window manager's frame has text of its own before the box is drawn.
  bool drawn = false;
  const gulong watch = g_signal_connect_after(
      box, "draw", G_CALLBACK(+[](GtkWidget*, cairo_t*, gpointer drawn) -> gboolean {
        *static_cast<bool*>(drawn) = true;
        return FALSE;
      }),
      &drawn);
  gtk_widget_queue_draw(GTK_WIDGET(box));
  EXPECT_TRUE(gui.run_until([&] { return drawn; })) << name << ": the box was not drawn";
  g_signal_handler_disconnect(box, watch);
  GdkPixbuf* shot = nullptr;
  EXPECT_TRUE(gui.run_until([&] {
    if (shot) g_object_unref(shot);
    GdkRectangle frame{};
    gdk_window_get_frame_extents(gtk_widget_get_window(GTK_WIDGET(box)), &frame);
    shot = screen_area(frame);
    return shot && contrast(most_contrasting(shot, commonest_colour(shot)), commonest_colour(shot)) > 3;
  })) << name << ": the box shows no text";
  if (shot) {
    save_shot(shot, name);
    g_object_unref(shot);
  }
}

}  // namespace kv3::testing
