/*
 * Builds a key press event by hand and passes it to GTK's own dispatch, so handlers run before the
 * call returns. The window must be realized, and no release follows.
 */
#pragma once
// A key pressed in a window, as the keyboard delivers it to GTK.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

namespace kv3::test {

inline void press_key(GtkWindow* window, guint keyval, GdkModifierType modifiers) {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  ASSERT_NE(gdk, nullptr);
  GdkDisplay* display = gdk_window_get_display(gdk);
  GdkKeymapKey* keys = nullptr;
  gint n = 0;
  ASSERT_TRUE(gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(display), keyval, &keys, &n));
  GdkEvent* event = gdk_event_new(GDK_KEY_PRESS);
  // gdk_event_free drops a reference to the window, so the event needs its own.
  event->key.window = GDK_WINDOW(g_object_ref(gdk));
  event->key.time = GDK_CURRENT_TIME;
  event->key.state = modifiers;
  event->key.keyval = keyval;
  // Takes the first key that yields keyval; modifiers are the caller's to supply.
  event->key.hardware_keycode = static_cast<guint16>(keys[0].keycode);
  g_free(keys);
  gdk_event_set_device(event, gdk_seat_get_keyboard(gdk_display_get_default_seat(display)));
  gtk_main_do_event(event);
  gdk_event_free(event);
}

}  // namespace kv3::test
