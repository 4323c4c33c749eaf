#include "pointer_gate.hpp"

#include <utility>

namespace host::gtk {
namespace {

// Lives as the view's data, so it goes with the view.
struct PointerGate {
  WebKitWebView* view = nullptr;
  bool navigation_pending = false;
  GdkEvent* kept = nullptr;  // the last move or crossing kept from the view
  guint hand_over = 0;       // the idle that hands `kept` to the view

  ~PointerGate() {
    if (hand_over) g_source_remove(hand_over);
    if (kept) gdk_event_free(kept);
  }
};

constexpr const char* kGateKey = "kv3-pointer-gate";

// Handed over from the main loop, not from inside the engine's own signal.
void hand_over_kept_event(PointerGate& gate) {
  gate.navigation_pending = false;
  if (!gate.kept || gate.hand_over) return;
  gate.hand_over = g_idle_add(+[](gpointer p) -> gboolean {
    auto& gate = *static_cast<PointerGate*>(p);
    gate.hand_over = 0;
    // A navigation begun meanwhile keeps it for its own end.
    if (gate.navigation_pending) return G_SOURCE_REMOVE;
    GdkEvent* event = std::exchange(gate.kept, nullptr);
    if (gtk_widget_get_realized(GTK_WIDGET(gate.view))) gtk_widget_event(GTK_WIDGET(gate.view), event);
    gdk_event_free(event);
    return G_SOURCE_REMOVE;
  }, &gate);
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer p) {
  auto& gate = *static_cast<PointerGate*>(p);
  if (event == WEBKIT_LOAD_STARTED)
    gate.navigation_pending = true;
  else if (event == WEBKIT_LOAD_COMMITTED || event == WEBKIT_LOAD_FINISHED)
    hand_over_kept_event(gate);
}

void on_process_gone(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer p) {
  hand_over_kept_event(*static_cast<PointerGate*>(p));
}

gboolean keep_while_pending(GtkWidget*, GdkEvent* event, gpointer p) {
  auto& gate = *static_cast<PointerGate*>(p);
  // A load the view no longer runs (one it dropped without a word) holds nothing.
  if (gate.navigation_pending && !webkit_web_view_is_loading(gate.view)) hand_over_kept_event(gate);
  if (!gate.navigation_pending) return FALSE;
  if (gate.kept) gdk_event_free(gate.kept);
  gate.kept = gdk_event_copy(event);
  return TRUE;
}

}  // namespace

void pointer_gate_attach(WebKitWebView* view) {
  auto* gate = new PointerGate{.view = view};
  g_object_set_data_full(G_OBJECT(view), kGateKey, gate, +[](gpointer p) { delete static_cast<PointerGate*>(p); });
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), gate);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_process_gone), gate);
  for (const char* pointer : {"motion-notify-event", "enter-notify-event", "leave-notify-event"})
    g_signal_connect(view, pointer, G_CALLBACK(keep_while_pending), gate);
}

}  // namespace host::gtk
