#include "pointer_gate.hpp"

#include <utility>

namespace host::gtk {
namespace {

// Lives as the view's data, so it goes with the view.
struct PointerGate {
  WebKitWebView* view = nullptr;
  bool navigation_pending = false;
  GdkEvent* kept = nullptr;  // the last hover kept from the view, until something newer passes
  guint hand_over = 0;       // the source that hands the pointer's place over to the view

  ~PointerGate() {
    if (hand_over) g_source_remove(hand_over);
    if (kept) gdk_event_free(kept);
  }
};

constexpr const char* kGateKey = "kv3-pointer-gate";

// The buttons by which WebKit tells a drag from a hover.
constexpr unsigned kDragButtons = GDK_BUTTON1_MASK | GDK_BUTTON2_MASK | GDK_BUTTON3_MASK;

bool is_hover(const GdkEvent* event) {
  const GdkEventType type = gdk_event_get_event_type(event);
  if (type != GDK_MOTION_NOTIFY && type != GDK_ENTER_NOTIFY && type != GDK_LEAVE_NOTIFY) return false;
  GdkModifierType state{};
  gdk_event_get_state(event, &state);
  return !(state & kDragButtons);
}

void forget_kept(PointerGate& gate) {
  if (gate.kept) gdk_event_free(std::exchange(gate.kept, nullptr));
}

// A move to where the pointer is now (in the view's window, also when outside
// it), with the modifiers and buttons held now, on the device `kept` came from.
GdkEvent* move_to_pointer_now(GtkWidget* view, const GdkEvent* kept) {
  GdkWindow* window = gtk_widget_get_window(view);
  GdkDevice* device = gdk_event_get_device(kept);
  GdkEvent* move = gdk_event_new(GDK_MOTION_NOTIFY);
  move->motion.window = GDK_WINDOW(g_object_ref(window));
  move->motion.send_event = TRUE;
  move->motion.time = GDK_CURRENT_TIME;
  GdkModifierType state{};
  gdk_window_get_device_position_double(window, device, &move->motion.x, &move->motion.y, &state);
  move->motion.state = state;
  gdk_device_get_position_double(device, nullptr, &move->motion.x_root, &move->motion.y_root);
  gdk_event_set_device(move, device);
  gdk_event_set_source_device(move, gdk_event_get_source_device(kept));
  return move;
}

// Whether the X server has the pointer over the view's own window now, as it
// stacks the windows: not over a popup or another program's window lying
// over the view, nor with the view's window minimised or hidden.
bool pointer_over_view(GtkWidget* view, GdkDevice* device) {
  return gdk_device_get_window_at_position(device, nullptr, nullptr) == gtk_widget_get_window(view);
}

// A kept leave as the engine takes it for the pointer gone: one at a place
// inside the view (a window came over the pointer there, a grab began) it
// would take for a move to that place.
GdkEvent* leave_outside(GtkWidget* view, const GdkEvent* leave) {
  GdkEvent* out = gdk_event_copy(leave);
  GdkEventCrossing& crossing = out->crossing;
  if (crossing.x >= 0 && crossing.y >= 0 && crossing.x < gtk_widget_get_allocated_width(view) &&
      crossing.y < gtk_widget_get_allocated_height(view))
    crossing.x = crossing.y = -1;
  return out;
}

// What the view is handed for the hover kept: a leave stays a leave; after
// a move or an entry, a move to where the pointer is now, only while it is
// over the view (otherwise none: the leave that took it away is yet to come).
GdkEvent* handed_for(GtkWidget* view, const GdkEvent* kept) {
  if (gdk_event_get_event_type(kept) == GDK_LEAVE_NOTIFY) return leave_outside(view, kept);
  if (pointer_over_view(view, gdk_event_get_device(kept))) return move_to_pointer_now(view, kept);
  return nullptr;
}

// Hands the pointer's place over from the main loop, not from inside the
// engine's own signal, ahead of idle work.
void end_navigation(PointerGate& gate) {
  gate.navigation_pending = false;
  if (!gate.kept || gate.hand_over) return;
  gate.hand_over = g_idle_add_full(G_PRIORITY_DEFAULT, +[](gpointer p) -> gboolean {
    auto& gate = *static_cast<PointerGate*>(p);
    gate.hand_over = 0;
    // A navigation begun meanwhile keeps it for its own end; one that
    // passed meanwhile has told the page already.
    if (gate.navigation_pending || !gate.kept) return G_SOURCE_REMOVE;
    GdkEvent* kept = std::exchange(gate.kept, nullptr);
    GtkWidget* view = GTK_WIDGET(gate.view);
    if (gtk_widget_get_realized(view) && gdk_event_get_device(kept)) {
      if (GdkEvent* handed = handed_for(view, kept)) {
        gtk_widget_event(view, handed);
        gdk_event_free(handed);
      }
    }
    gdk_event_free(kept);
    return G_SOURCE_REMOVE;
  }, &gate, nullptr);
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer p) {
  auto& gate = *static_cast<PointerGate*>(p);
  if (event == WEBKIT_LOAD_STARTED)
    gate.navigation_pending = true;
  else if (event == WEBKIT_LOAD_COMMITTED || event == WEBKIT_LOAD_FINISHED)
    end_navigation(gate);
}

void on_process_gone(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer p) {
  end_navigation(*static_cast<PointerGate*>(p));
}

// On every pointer move, crossing, press and release that reaches the view.
gboolean gate_pointer_event(GtkWidget*, GdkEvent* event, gpointer p) {
  auto& gate = *static_cast<PointerGate*>(p);
  // A load the view no longer runs (one it dropped without a word) holds nothing.
  if (gate.navigation_pending && !webkit_web_view_is_loading(gate.view)) end_navigation(gate);
  if (gate.navigation_pending && is_hover(event)) {
    forget_kept(gate);
    gate.kept = gdk_event_copy(event);
    return TRUE;
  }
  // This one tells the page where the pointer is, later than the one kept.
  forget_kept(gate);
  return FALSE;
}

}  // namespace

void pointer_gate_attach(WebKitWebView* view) {
  auto* gate = new PointerGate{.view = view};
  g_object_set_data_full(G_OBJECT(view), kGateKey, gate, +[](gpointer p) { delete static_cast<PointerGate*>(p); });
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), gate);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_process_gone), gate);
  for (const char* pointer :
       {"motion-notify-event", "enter-notify-event", "leave-notify-event", "button-press-event", "button-release-event"})
    g_signal_connect(view, pointer, G_CALLBACK(gate_pointer_event), gate);
}

}  // namespace host::gtk
