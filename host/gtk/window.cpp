// One window with one web view: its creation, its operations and its events. Its
// page's calls are in page_calls.cpp, the questions put to its page and the
// page's message boxes in page_questions.cpp.
#include <chrono>
#include <cmath>
#include <string_view>

#include "gtk_host.hpp"
#include "navigation_gate.hpp"
#include "pointer_gate.hpp"
#include "web_view.hpp"
#include "x11_windows.hpp"

namespace host::gtk {
namespace {

Status window_closed() { return kv3::fail("the window is closed"); }

int scaled(double v, double scale) { return static_cast<int>(std::lround(v * scale)); }

// Whether WebKit composites the view's frames: acceleration is on and not
// turned off for the process by WEBKIT_DISABLE_COMPOSITING_MODE, which WebKit
// reads as set unless it is "0".
bool composited_drawing(bool hardware_acceleration) {
  const char* off = g_getenv("WEBKIT_DISABLE_COMPOSITING_MODE");
  return hardware_acceleration && !(off && std::string_view(off) != "0");
}

// How long a caller waits for the window manager's answer about the frame:
// it comes within a round trip unless the machine is very busy.
constexpr auto kFrameAnswerLimit = std::chrono::seconds(2);

using EventHook = std::function<void(const std::string&, const std::string&, const std::string&)>;
EventHook& event_hook() {
  static EventHook hook;
  return hook;
}

// The program's window other than `self` that has the keyboard, if any. A
// window being destroyed still counts as active while its "destroy" handlers
// run (one of them may show another window): it is never one, since
// presenting it would show it again while its children are freed.
GtkWindow* keyboard_window_other_than(GtkWindow* self) {
  GList* windows = gtk_window_list_toplevels();
  GtkWindow* found = nullptr;
  for (GList* w = windows; w && !found; w = w->next)
    if (GTK_WINDOW(w->data) != self && !gtk_widget_in_destruction(GTK_WIDGET(w->data)) &&
        gtk_window_is_active(GTK_WINDOW(w->data)))
      found = GTK_WINDOW(w->data);
  g_list_free(windows);
  return found;
}

}  // namespace

void set_event_hook(EventHook hook) { event_hook() = std::move(hook); }

// ---------------- GtkWebWindow ----------------

GtkWebWindow::GtkWebWindow(GtkApp& app, WindowSpec spec) : app_(app), spec_(std::move(spec)) {}

GtkWebWindow::~GtkWebWindow() {
  if (ucm_) g_object_unref(ucm_);
}

Status GtkWebWindow::on_main_status(std::function<void()> f) {
  return app_.call_on_main([&]() -> Status {
    if (!alive_) return window_closed();
    f();
    return {};
  });
}

template <class F>
auto GtkWebWindow::on_main(F&& f) -> Result<decltype(f())> {
  using T = decltype(f());
  return app_.call_on_main([&]() -> Result<T> {
    if (!alive_) return window_closed().failure();
    return f();
  });
}

Status GtkWebWindow::create(bool realize_now) {
  GtkWindow* owner = nullptr;
  if (!spec_.owner_label.empty()) {
    auto window = std::dynamic_pointer_cast<GtkWebWindow>(app_.get_window(spec_.owner_label));
    if (!window || !window->window()) return kv3::fail("the owner window is gone");
    owner = window->window();
  }
  auto found = app_.context_for(spec_.data_directory);
  if (!found) return found.failure();
  WebKitWebContext* context = *found;

  ucm_ = webkit_user_content_manager_new();
  add_top_frame_script(ucm_, page_listeners_script(), nullptr);
  g_signal_connect(ucm_, (std::string("script-message-received::") + kQuestionRunsHandler).c_str(),
                   G_CALLBACK(on_question_runs), this);
  webkit_user_content_manager_register_script_message_handler(ucm_, kQuestionRunsHandler);
  add_ipc_road(ucm_, G_CALLBACK(on_ipc), this);
  for (const auto& script : spec_.init_scripts) add_top_frame_script(ucm_, script.c_str(), nullptr);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_javascript(settings, TRUE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, FALSE);
  // With acceleration on, WebKit's own policy stands.
  if (!spec_.hardware_acceleration) {
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    webkit_settings_set_enable_webgl(settings, FALSE);
  }

  view_ = new_web_view("web-context", context, "user-content-manager", ucm_, "settings", settings);
  g_object_unref(settings);

  // Top-level navigations are decided through the navigation gate, which
  // tells them from a frame's; this window's own handler, asked first,
  // decides new windows and the error page's Close.
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  if (spec_.on_navigation)
    navigation_gate_attach(view_, spec_.on_navigation,
                           {.now = [&app = app_] { return app.clock()->now(); },
                            .kept_leaving = [window = weak_from_this()](const std::string& page) {
                              if (auto self = window.lock(); self && self->alive_) self->show_kept_leaving_page(page);
                            }});
  else
    navigation_gate_allow_all(view_);
  g_signal_connect(view_, "create", G_CALLBACK(on_create), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_terminated), this);
  g_signal_connect(view_, "notify::is-web-process-responsive", G_CALLBACK(on_responsive), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
  // While a top-level navigation is pending, the pointer gate keeps hover
  // moves and crossings from the view and tells it where the pointer went
  // when the navigation ends; drags, presses and releases pass.
  pointer_gate_attach(view_);
  if (composited_drawing(spec_.hardware_acceleration))
    g_signal_connect(view_, "draw", G_CALLBACK(on_view_draw), this);
  if (app_.builder().has(Facility::Dialogs))
    g_signal_connect(view_, "script-dialog", G_CALLBACK(on_script_dialog), this);

  window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(window_, spec_.title.c_str());
  gtk_window_set_resizable(window_, spec_.resizable);
  gtk_window_set_decorated(window_, spec_.decorations);
  gtk_window_set_keep_above(window_, spec_.always_on_top);
  gtk_window_set_skip_taskbar_hint(window_, spec_.skip_taskbar);
  gtk_window_set_skip_pager_hint(window_, spec_.skip_taskbar);
  gtk_window_set_focus_on_map(window_, spec_.focus);
  if (spec_.center) gtk_window_set_position(window_, GTK_WIN_POS_CENTER);
  if (spec_.position)
    gtk_window_move(window_, static_cast<int>(spec_.position->x), static_cast<int>(spec_.position->y));
  if (owner) gtk_window_set_transient_for(window_, owner);
  if (spec_.transparent) {
    GdkScreen* screen = gtk_widget_get_screen(GTK_WIDGET(window_));
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(GTK_WIDGET(window_), visual);
    gtk_widget_set_app_paintable(GTK_WIDGET(window_), TRUE);
  }
  if (GdkPixbuf* icon = icon_pixbuf(app_.config())) {
    gtk_window_set_icon(window_, icon);
    g_object_unref(icon);
  }

  box_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_container_add(GTK_CONTAINER(window_), box_);
  // The view sits in an overlay: the error page's "Trying again…" lies over it.
  GtkWidget* page = gtk_overlay_new();
  gtk_container_add(GTK_CONTAINER(page), GTK_WIDGET(view_));
  gtk_box_pack_end(GTK_BOX(box_), page, TRUE, TRUE, 0);
  gtk_widget_show(page);
  gtk_widget_show(box_);
  gtk_widget_show(GTK_WIDGET(view_));
  gtk_window_set_default_size(window_, static_cast<int>(spec_.inner_size.width),
                              static_cast<int>(spec_.inner_size.height));
  apply_size_hints();
  // The sizes asked are the page's: the window grows by its menu bar.
  if (GtkWidget* bar = app_.gtk_menus().build_bar(*this)) set_menu_bar(bar);

  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
  g_signal_connect(window_, "configure-event", G_CALLBACK(on_configure), this);
  g_signal_connect(window_, "focus-in-event", G_CALLBACK(on_focus_in), this);
  g_signal_connect(window_, "focus-out-event", G_CALLBACK(on_focus_out), this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(on_window_state), this);
  g_signal_connect(window_, "notify::scale-factor", G_CALLBACK(on_scale), this);
  // The window manager's answer about the frame comes as a property change.
  gtk_widget_add_events(GTK_WIDGET(window_), GDK_PROPERTY_CHANGE_MASK);
  g_signal_connect(window_, "property-notify-event", G_CALLBACK(on_property), this);
  watch_page_state();
  g_signal_connect(view_, "notify::uri", G_CALLBACK(on_uri), this);

  alive_ = true;
  if (spec_.fullscreen) gtk_window_fullscreen(window_);
  if (spec_.maximized) gtk_window_maximize(window_);
  g_signal_connect_after(window_, "realize", G_CALLBACK(on_realize), this);
  if (realize_now || spec_.visible) realize();
  g_signal_connect(gtk_widget_get_screen(GTK_WIDGET(window_)), "composited-changed",
                   G_CALLBACK(on_composited_changed), this);
  if (spec_.visible) gtk_widget_show(GTK_WIDGET(window_));
  webkit_web_view_load_uri(view_, spec_.url.c_str());
  return {};
}

void GtkWebWindow::realize() {
  if (alive_) gtk_widget_realize(GTK_WIDGET(window_));
}

// What the window's X window needs from its start, however it was made (here
// or by its first show).
void GtkWebWindow::on_realize(GtkWidget*, gpointer p) {
  auto* self = static_cast<GtkWebWindow*>(p);
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(self->window_));
  // The window functions the window manager offers (Motif hints): every one
  // but maximize, listed one by one (not as "all but", which some window
  // managers read as all). A window manager that maximizes it anyway is
  // undone in on_window_state.
  if (!self->spec_.maximizable)
    gdk_window_set_functions(
        gw, static_cast<GdkWMFunction>(GDK_FUNC_RESIZE | GDK_FUNC_MOVE | GDK_FUNC_MINIMIZE | GDK_FUNC_CLOSE));
  // Asked before mapping, so that a window placed as soon as it is built
  // counts its frame (page_insets waits for the answer off the main thread).
  self->frame_answer_due_ = request_frame(gw);
}

void GtkWebWindow::set_menu_bar(GtkWidget* bar) {
  const int before = bar_height();
  if (menu_bar_) gtk_widget_destroy(menu_bar_);
  menu_bar_ = bar;
  if (bar) {
    style_menu_bar(bar);
    gtk_box_pack_start(GTK_BOX(box_), bar, FALSE, FALSE, 0);
    gtk_widget_show_all(bar);
  }
  // The page keeps its size: the window grows or shrinks by the bar.
  const int change = bar_height() - before;
  if (change == 0) return;
  apply_size_hints();
  if (fullscreen_ || gtk_window_is_maximized(window_)) return;
  int w = 0, h = 0;
  gtk_window_get_size(window_, &w, &h);
  gtk_window_resize(window_, w, std::max(1, h + change));
}

int GtkWebWindow::bar_height() const {
  if (!menu_bar_ || !gtk_widget_get_visible(menu_bar_)) return 0;
  int natural = 0;
  gtk_widget_get_preferred_height(menu_bar_, nullptr, &natural);
  return natural;
}

void GtkWebWindow::apply_size_hints() {
  GdkGeometry hints{};
  int mask = 0;
  if (spec_.min_inner_size) {
    hints.min_width = static_cast<int>(spec_.min_inner_size->width);
    hints.min_height = static_cast<int>(spec_.min_inner_size->height) + bar_height();
    mask |= GDK_HINT_MIN_SIZE;
  }
  if (spec_.max_inner_size) {
    hints.max_width = static_cast<int>(spec_.max_inner_size->width);
    hints.max_height = static_cast<int>(spec_.max_inner_size->height) + bar_height();
    mask |= GDK_HINT_MAX_SIZE;
  }
  gtk_window_set_geometry_hints(window_, nullptr, &hints, static_cast<GdkWindowHints>(mask));
}

// ---------------- page ----------------

// Read from any thread without a trip to the main loop: commands ask it of
// every window they look at.
Result<std::string> GtkWebWindow::url() {
  std::lock_guard lock(address_mutex_);
  if (!alive_) return window_closed().failure();
  if (!address_) return kv3::fail("the page address is not known");
  return *address_;
}

// A load its web process could not ask the gate about names the address it
// was for (navigation_gate_unasked), as the error page that follows does.
void GtkWebWindow::on_uri(GObject*, GParamSpec*, gpointer p) {
  auto* self = static_cast<GtkWebWindow*>(p);
  const char* uri = webkit_web_view_get_uri(self->view_);
  std::optional<std::string> address;
  if (uri) address = navigation_gate_unasked(uri).value_or(uri);
  std::lock_guard lock(self->address_mutex_);
  self->address_ = std::move(address);
}

Result<bool> GtkWebWindow::page_can_answer() {
  return on_main([&] { return page_answers(); });
}

Status GtkWebWindow::eval(const std::string& script) {
  return on_main_status([&] {
    webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  });
}

Status GtkWebWindow::load_url(const std::string& url) {
  return on_main_status([&] {
    close_page_boxes();  // as for a reload (reload_page)
    webkit_web_view_load_uri(view_, url.c_str());
  });
}

Status GtkWebWindow::emit(const std::string& event, const Json& payload) {
  return emit_json_text(event, page_json(payload));
}

Status GtkWebWindow::emit_json_text(const std::string& event, const std::string& payload_json) {
  if (!Json::accept(payload_json)) return kv3::fail("the event payload is not JSON");
  return on_main_status([&] {
    if (const auto& hook = event_hook()) hook(label(), event, payload_json);
    auto it = listeners_.find(event);
    if (it == listeners_.end() || it->second.empty()) return;
    // The payload's text goes in as written: the page parses it in order.
    const std::string detail = page_json(Json("{\"event\":" + page_json(Json(event)) + ",\"payload\":" + payload_json + "}"));
    const std::string script = host_event_script(detail);
    webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), kIpcWorld, nullptr,
                                        nullptr, nullptr, nullptr);
  });
}

int GtkWebWindow::add_listener(const std::string& event) {
  int id = next_listener_++;
  listeners_[event].insert(id);
  return id;
}

void GtkWebWindow::remove_listener(const std::string& event, int id) {
  auto it = listeners_.find(event);
  if (it != listeners_.end()) it->second.erase(id);
}

// ---------------- window operations ----------------

// Into view without the focus, which set_focus gives: a hidden window is
// mapped with the hint that it takes no focus, a minimised one is restored,
// and one on screen is left where it stands. A window manager may still put
// the window over the others, or give a restored one the keyboard: the
// program's window that had the keyboard is brought back in front with it.
Status GtkWebWindow::show() {
  return on_main_status([&] {
    if (gtk_widget_get_visible(GTK_WIDGET(window_)) && !minimized_) return;
    GtkWindow* had_keyboard = keyboard_window_other_than(window_);
    gtk_window_set_focus_on_map(window_, FALSE);
    gtk_widget_show(GTK_WIDGET(window_));
    gtk_window_set_focus_on_map(window_, spec_.focus);
    if (minimized_) gtk_window_deiconify(window_);
    if (had_keyboard) gtk_window_present(had_keyboard);
  });
}
// A minimised window is withdrawn and mapped anew without the focus: a
// window manager restoring it would give it the keyboard (openbox does), and
// the window that had it may be another program's.
Status GtkWebWindow::show_below(Window& other) {
  auto* below = dynamic_cast<GtkWebWindow*>(&other);
  if (!below) return kv3::fail("the window is not this host's");
  return on_main_status([&] {
    if (minimized_) {
      gtk_widget_hide(GTK_WIDGET(window_));
      gtk_window_deiconify(window_);
    }
    if (!gtk_widget_get_visible(GTK_WIDGET(window_))) {
      gtk_window_set_focus_on_map(window_, FALSE);
      gtk_widget_show(GTK_WIDGET(window_));
      gtk_window_set_focus_on_map(window_, spec_.focus);
    }
    GdkWindow* self = gtk_widget_get_window(GTK_WIDGET(window_));
    GdkWindow* sibling = below != this && below->alive_ && gtk_widget_get_visible(GTK_WIDGET(below->window_))
                             ? gtk_widget_get_window(GTK_WIDGET(below->window_))
                             : nullptr;
    if (self && sibling) gdk_window_restack(self, sibling, FALSE);
  });
}
Status GtkWebWindow::raise() {
  return on_main_status([&] {
    if (GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(window_))) gdk_window_raise(gw);
  });
}
Status GtkWebWindow::hide() { return on_main_status([&] { gtk_widget_hide(GTK_WIDGET(window_)); }); }
Status GtkWebWindow::set_focus() {
  return on_main_status([&] {
    gtk_window_present_with_time(window_, GDK_CURRENT_TIME);
    gtk_widget_grab_focus(GTK_WIDGET(view_));
  });
}
Status GtkWebWindow::close() {
  // The same road as the title bar's close button: handlers may keep the window.
  return on_main_status([&] {
    GdkEvent* ev = gdk_event_new(GDK_DELETE);
    ev->any.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(GTK_WIDGET(window_))));
    ev->any.send_event = TRUE;
    auto self = shared_from_this();
    gboolean kept = FALSE;
    g_signal_emit_by_name(window_, "delete-event", ev, &kept);
    gdk_event_free(ev);
    if (!kept && alive_) gtk_widget_destroy(GTK_WIDGET(window_));
  });
}
Status GtkWebWindow::destroy() {
  return on_main_status([&] {
    auto self = shared_from_this();
    gtk_widget_destroy(GTK_WIDGET(window_));
  });
}
Status GtkWebWindow::minimize() { return on_main_status([&] { gtk_window_iconify(window_); }); }
Status GtkWebWindow::unminimize() { return on_main_status([&] { gtk_window_deiconify(window_); }); }
Status GtkWebWindow::maximize() { return on_main_status([&] { gtk_window_maximize(window_); }); }
Status GtkWebWindow::unmaximize() { return on_main_status([&] { gtk_window_unmaximize(window_); }); }
Status GtkWebWindow::set_fullscreen(bool on) {
  return on_main_status([&] { on ? gtk_window_fullscreen(window_) : gtk_window_unfullscreen(window_); });
}
Status GtkWebWindow::set_always_on_top(bool on) { return on_main_status([&] { gtk_window_set_keep_above(window_, on); }); }
Status GtkWebWindow::set_ignore_cursor_events(bool on) {
  return on_main_status([&] {
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(window_));
    if (!gw) return;
    if (on) {
      cairo_region_t* empty = cairo_region_create();
      gdk_window_input_shape_combine_region(gw, empty, 0, 0);
      cairo_region_destroy(empty);
    } else {
      gdk_window_input_shape_combine_region(gw, nullptr, 0, 0);
    }
  });
}
// Made focusable, the window notes who holds the keyboard then; made
// unfocusable while it holds the keyboard, it gives it back to them.
Status GtkWebWindow::set_focusable(bool on) {
  return on_main_status([&] {
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(window_));
    if (on && gw) keyboard_holder_.note(gw);
    gtk_window_set_accept_focus(window_, on);
    if (!on && gw) keyboard_holder_.give_back(gw);
  });
}
Status GtkWebWindow::set_skip_taskbar(bool skip) {
  return on_main_status([&] {
    gtk_window_set_skip_taskbar_hint(window_, skip);
    gtk_window_set_skip_pager_hint(window_, skip);
  });
}
Status GtkWebWindow::start_dragging() {
  return app_.call_on_main([&]() -> Status {
    if (!alive_) return window_closed();
    GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(GTK_WIDGET(window_)));
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return kv3::fail("no pointer to drag with");
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(window_, 1, x, y, GDK_CURRENT_TIME);
    return {};
  });
}
Status GtkWebWindow::set_title(const std::string& title) {
  return on_main_status([&] { gtk_window_set_title(window_, title.c_str()); });
}
// Puts the frame's top-left at x, y (GTK's units). A window manager may take
// a move to where the window itself, inside its frame, already stands for a
// stray request in the window's own coordinates and leave the window where
// it is (openbox does, measured): such a move goes a pixel aside first, from
// where the move to x, y is one the window manager carries out.
void GtkWebWindow::move_frame_to(int x, int y) {
  GdkWindow* gw = gtk_widget_get_mapped(GTK_WIDGET(window_)) ? gtk_widget_get_window(GTK_WIDGET(window_)) : nullptr;
  if (gw) {
    int inside_x = 0, inside_y = 0;
    gdk_window_get_origin(gw, &inside_x, &inside_y);
    GdkRectangle frame{};
    gdk_window_get_frame_extents(gw, &frame);
    const bool framed = frame.x != inside_x || frame.y != inside_y;
    if (framed && inside_x == x && inside_y == y) gtk_window_move(window_, x, y + 1);
  }
  gtk_window_move(window_, x, y);
}
Status GtkWebWindow::set_position(PhysicalPosition p) {
  return on_main_status([&] {
    double s = gtk_widget_get_scale_factor(GTK_WIDGET(window_));
    move_frame_to(static_cast<int>(p.x / s), static_cast<int>(p.y / s));
  });
}
Status GtkWebWindow::set_size(PhysicalSize sz) {
  return on_main_status([&] {
    double s = gtk_widget_get_scale_factor(GTK_WIDGET(window_));
    gtk_window_resize(window_, std::max(1, static_cast<int>(sz.width / s)),
                      std::max(1, static_cast<int>(sz.height / s)) + bar_height());
  });
}
Status GtkWebWindow::set_min_size(std::optional<LogicalSize> sz) {
  return on_main_status([&] {
    spec_.min_inner_size = sz;
    apply_size_hints();
  });
}
Status GtkWebWindow::center() {
  return on_main_status([&] {
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_));
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(window_));
    GdkMonitor* m = gw ? gdk_display_get_monitor_at_window(display, gw) : gdk_display_get_primary_monitor(display);
    if (!m) m = gdk_display_get_monitor(display, 0);
    if (!m) return;
    GdkRectangle area;
    gdk_monitor_get_workarea(m, &area);
    int w = 0, h = 0;
    gtk_window_get_size(window_, &w, &h);
    move_frame_to(area.x + (area.width - w) / 2, area.y + (area.height - h) / 2);
  });
}
Status GtkWebWindow::remove_menu() {
  return on_main_status([&] {
    set_menu_bar(nullptr);
    menu_removed_ = true;
  });
}

Result<bool> GtkWebWindow::is_visible() { return on_main([&] { return bool(gtk_widget_get_visible(GTK_WIDGET(window_))); }); }
Result<bool> GtkWebWindow::is_minimized() { return on_main([&] { return minimized_; }); }
Result<bool> GtkWebWindow::is_maximized() { return on_main([&] { return bool(gtk_window_is_maximized(window_)); }); }
Result<bool> GtkWebWindow::is_fullscreen() { return on_main([&] { return fullscreen_; }); }
Result<bool> GtkWebWindow::is_always_on_top() {
  return on_main([&] {
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(window_));
    return gw ? kept_above(gw) : spec_.always_on_top;
  });
}
Result<bool> GtkWebWindow::is_focused() { return on_main([&] { return bool(gtk_window_is_active(window_)); }); }

Result<PhysicalPosition> GtkWebWindow::outer_position() {
  return on_main([&] {
    double s = gtk_widget_get_scale_factor(GTK_WIDGET(window_));
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(window_));
    GdkRectangle r{};
    if (gw) gdk_window_get_frame_extents(gw, &r);
    return PhysicalPosition{scaled(r.x, s), scaled(r.y, s)};
  });
}
Result<PhysicalPosition> GtkWebWindow::inner_position() {
  return on_main([&] {
    double s = gtk_widget_get_scale_factor(GTK_WIDGET(window_));
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(window_));
    int x = 0, y = 0;
    if (gw) gdk_window_get_origin(gw, &x, &y);
    return PhysicalPosition{scaled(x, s), scaled(y + bar_height(), s)};
  });
}
Result<PhysicalSize> GtkWebWindow::inner_size() {
  return on_main([&] {
    double s = gtk_widget_get_scale_factor(GTK_WIDGET(window_));
    int w = 0, h = 0;
    gtk_window_get_size(window_, &w, &h);
    return PhysicalSize{scaled(w, s), scaled(std::max(0, h - bar_height()), s)};
  });
}
Result<PhysicalSize> GtkWebWindow::outer_size() {
  return on_main([&] {
    double s = gtk_widget_get_scale_factor(GTK_WIDGET(window_));
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(window_));
    GdkRectangle r{};
    if (gw) gdk_window_get_frame_extents(gw, &r);
    if (r.width == 0) gtk_window_get_size(window_, &r.width, &r.height);
    return PhysicalSize{scaled(r.width, s), scaled(r.height, s)};
  });
}
Insets GtkWebWindow::frame_extents() {
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(window_));
  if (!gw) return {};
  auto frame = announced_frame(gw);
  if (frame) frame_answer_due_ = false;
  // Full screen or maximized, the frame is not the one the window gets back
  // when it leaves that state, which is what placing it needs.
  const bool normal = !fullscreen_ && !maximized_;
  if (frame && normal) normal_frame_ = frame;
  if (!normal && normal_frame_) return *normal_frame_;
  return frame.value_or(Insets{});
}

GtkWebWindow::InsetsReading GtkWebWindow::read_insets() {
  // Counted before the property is read: a change after it wakes the waiter.
  InsetsReading reading{.changes = changes_.load()};
  reading.insets = frame_extents();
  reading.insets.top += scaled(bar_height(), gtk_widget_get_scale_factor(GTK_WIDGET(window_)));
  reading.answer_due = frame_answer_due_;
  return reading;
}

// While the window manager's answer about the frame is due, a caller off the
// main thread waits for it on its own thread, up to the limit; on the main
// thread nothing waits (painting, every window and every page's answer run
// there), and an unknown frame counts as none.
Result<Insets> GtkWebWindow::page_insets() {
  auto insets_of = [](const Result<InsetsReading>& r) -> Result<Insets> {
    if (!r) return r.failure();
    return r->insets;
  };
  auto reading = on_main([&] { return read_insets(); });
  if (!reading || !reading->answer_due || app_.on_main_thread()) return insets_of(reading);
  // The deadline is set before the wait shows: a clock moved on by someone
  // who saw the wait begin then always counts against it.
  auto clock = app_.clock();
  const auto deadline = clock->now() + kFrameAnswerLimit;
  TaskWait waiting;
  for (;;) {
    const uint64_t seen = reading->changes;
    const bool changed = clock->wait_until(deadline, [&] { return changes_.load() != seen; });
    reading = on_main([&] {
      if (!changed) frame_answer_due_ = false;  // not answered in time: it is not waited for again
      return read_insets();
    });
    if (!reading || !reading->answer_due) return insets_of(reading);
  }
}

Result<double> GtkWebWindow::scale_factor() {
  return on_main([&] { return static_cast<double>(gtk_widget_get_scale_factor(GTK_WIDGET(window_))); });
}
Result<std::optional<Monitor>> GtkWebWindow::current_monitor() {
  return on_main([&]() -> std::optional<Monitor> {
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_));
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(window_));
    GdkMonitor* m = gw ? gdk_display_get_monitor_at_window(display, gw) : nullptr;
    if (!m) return std::nullopt;
    return GtkApp::to_monitor(m);
  });
}

void GtkWebWindow::on_event(std::function<void(const WindowEvent&)> handler) {
  app_.call_on_main([&] { handlers_.push_back(std::move(handler)); });
}

Status GtkWebWindow::on_process_failure(std::function<void(ProcessFailureKind)> handler) {
  return on_main_status([&] { failure_handlers_.push_back(std::move(handler)); });
}

// ---------------- events ----------------

void GtkWebWindow::fire(const WindowEvent& event) {
  auto self = shared_from_this();
  auto handlers = handlers_;  // a handler may add another
  for (auto& h : handlers) h(event);
  app_.window_event(event);
}

gboolean GtkWebWindow::on_delete(GtkWidget*, GdkEvent*, gpointer p) {
  auto* self = static_cast<GtkWebWindow*>(p);
  WindowEvent ev{WindowEvent::Kind::CloseRequested, self->spec_.label};
  self->fire(ev);
  return *ev.prevent_close ? TRUE : FALSE;
}

void GtkWebWindow::on_destroy(GtkWidget*, gpointer p) { static_cast<GtkWebWindow*>(p)->destroyed(); }

void GtkWebWindow::destroyed() {
  if (!alive_) return;
  auto self = shared_from_this();
  alive_ = false;
  questions_.clear();
  keyboard_holder_.stop();
  changed();  // a caller waiting for a change learns the window is gone
  if (view_) {
    g_signal_handlers_disconnect_by_data(view_, this);
    if (ucm_) g_signal_handlers_disconnect_by_data(ucm_, this);
  }
  g_signal_handlers_disconnect_by_data(gtk_widget_get_screen(GTK_WIDGET(window_)), this);
  app_.window_gone(spec_.label);
  fire(WindowEvent{WindowEvent::Kind::Destroyed, spec_.label});
  window_ = nullptr;
  view_ = nullptr;
  menu_bar_ = nullptr;
  box_ = nullptr;
}

gboolean GtkWebWindow::on_configure(GtkWidget*, GdkEventConfigure* e, gpointer p) {
  auto* self = static_cast<GtkWebWindow*>(p);
  double s = gtk_widget_get_scale_factor(GTK_WIDGET(self->window_));
  PhysicalPosition pos{scaled(e->x, s), scaled(e->y, s)};
  PhysicalSize size{scaled(e->width, s), scaled(std::max(0, e->height - self->bar_height()), s)};
  if (pos != self->last_position_) {
    self->last_position_ = pos;
    WindowEvent ev{WindowEvent::Kind::Moved, self->spec_.label};
    ev.position = pos;
    self->fire(ev);
  }
  if (size != self->last_size_) {
    self->last_size_ = size;
    WindowEvent ev{WindowEvent::Kind::Resized, self->spec_.label};
    ev.size = size;
    self->fire(ev);
  }
  return FALSE;
}

// An unfocusable window never keeps the keyboard: a focus that reaches it
// anyway (the window manager granting a request made while it was still
// focusable) is given back as making it unfocusable does, and counts as no
// focus: GTK's own handler, which would make the window active and its view
// focused, does not run, and the program hears nothing of it.
gboolean GtkWebWindow::on_focus_in(GtkWidget*, GdkEvent*, gpointer p) {
  auto* self = static_cast<GtkWebWindow*>(p);
  if (!gtk_window_get_accept_focus(self->window_)) {
    if (GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(self->window_))) self->keyboard_holder_.give_back(gw);
    return TRUE;
  }
  self->focused_ = true;
  WindowEvent ev{WindowEvent::Kind::Focused, self->spec_.label};
  ev.focused = true;
  self->fire(ev);
  return FALSE;
}

// Only a focus the program heard of is told to have gone.
gboolean GtkWebWindow::on_focus_out(GtkWidget*, GdkEvent*, gpointer p) {
  auto* self = static_cast<GtkWebWindow*>(p);
  if (!self->focused_) return FALSE;
  self->focused_ = false;
  WindowEvent ev{WindowEvent::Kind::Focused, self->spec_.label};
  ev.focused = false;
  self->fire(ev);
  return FALSE;
}

gboolean GtkWebWindow::on_property(GtkWidget*, GdkEventProperty* e, gpointer p) {
  if (e->atom == gdk_atom_intern_static_string("_NET_FRAME_EXTENTS")) static_cast<GtkWebWindow*>(p)->changed();
  return FALSE;
}

void GtkWebWindow::changed() {
  ++changes_;
  app_.clock()->notify();
}

gboolean GtkWebWindow::on_window_state(GtkWidget*, GdkEventWindowState* e, gpointer p) {
  auto* self = static_cast<GtkWebWindow*>(p);
  self->fullscreen_ = e->new_window_state & GDK_WINDOW_STATE_FULLSCREEN;
  self->maximized_ = e->new_window_state & GDK_WINDOW_STATE_MAXIMIZED;
  self->minimized_ = e->new_window_state & GDK_WINDOW_STATE_ICONIFIED;
  // Openbox offers maximize to every resizable window, whatever the hints say.
  if (self->maximized_ && !self->spec_.maximizable) gtk_window_unmaximize(self->window_);
  self->changed();
  return FALSE;
}

void GtkWebWindow::on_composited_changed(GdkScreen* screen, gpointer p) {
  auto* self = static_cast<GtkWebWindow*>(p);
  WindowEvent ev{WindowEvent::Kind::CompositingChanged, self->spec_.label};
  ev.composited = gdk_screen_is_composited(screen);
  self->fire(ev);
}

void GtkWebWindow::on_scale(GObject*, GParamSpec*, gpointer p) {
  auto* self = static_cast<GtkWebWindow*>(p);
  WindowEvent ev{WindowEvent::Kind::ScaleFactorChanged, self->spec_.label};
  ev.scale = gtk_widget_get_scale_factor(GTK_WIDGET(self->window_));
  self->fire(ev);
}

// New-window requests are always decided here (an undecided one would be
// allowed), and so is the error page's Close; other navigations and responses
// are the gate's (or WebKit's defaults).
gboolean GtkWebWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                        WebKitPolicyDecisionType type, gpointer p) {
  auto* self = static_cast<GtkWebWindow*>(p);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION)
    return self->decide_error_page_close(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  if (type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) return FALSE;
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  auto keep = self->shared_from_this();
  if (self->spec_.on_new_window) self->spec_.on_new_window(uri ? uri : "");
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// window.open(): never a new view.
GtkWidget* GtkWebWindow::on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer p) {
  auto* self = static_cast<GtkWebWindow*>(p);
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  auto keep = self->shared_from_this();
  if (self->spec_.on_new_window) self->spec_.on_new_window(uri ? uri : "");
  return nullptr;
}

// WebKitGTK's termination reasons, in the kinds pages know:
//   CRASHED, EXCEEDED_MEMORY_LIMIT, TERMINATED_BY_API -> RenderProcessExited
//   the web process stops answering                   -> RenderProcessUnresponsive
// (WebKitGTK reports neither the network process nor a browser-process exit.)
// The page is gone: the window puts its own page in its place first.
void GtkWebWindow::on_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer p) {
  auto* self = static_cast<GtkWebWindow*>(p);
  self->page_process_gone(reason);
  self->process_failed(ProcessFailureKind::RenderProcessExited);
}

void GtkWebWindow::on_responsive(GObject*, GParamSpec*, gpointer p) {
  auto* self = static_cast<GtkWebWindow*>(p);
  if (webkit_web_view_get_is_web_process_responsive(self->view_)) return;
  self->tell(self->questions_.cannot_answer());
  self->process_failed(ProcessFailureKind::RenderProcessUnresponsive);
}

void GtkWebWindow::process_failed(ProcessFailureKind kind) {
  auto keep = shared_from_this();
  auto handlers = failure_handlers_;
  for (auto& h : handlers) h(kind);
}

// WebKit's accelerated drawing, when its frames come through shared memory
// (no GPU, as under Xvfb), paints a redraw of part of the view at the wrong
// place and leaves that part bare. Such a redraw comes where something that
// covered the view has gone (a menu, another program's window) and no
// compositing manager kept the pixels under it. A full redraw paints right,
// so one follows each partial redraw. Drawing without compositing paints
// partial redraws right, and asks for many.
gboolean GtkWebWindow::on_view_draw(GtkWidget* view, cairo_t* cr, gpointer p) {
  auto* self = static_cast<GtkWebWindow*>(p);
  if (std::exchange(self->full_redraw_due_, false)) return FALSE;
  GdkRectangle clip{};
  const bool partial = gdk_cairo_get_clip_rectangle(cr, &clip) &&
                       (clip.x > 0 || clip.y > 0 || clip.x + clip.width < gtk_widget_get_allocated_width(view) ||
                        clip.y + clip.height < gtk_widget_get_allocated_height(view));
  if (partial) {
    self->full_redraw_due_ = true;
    gtk_widget_queue_draw(view);
  }
  return FALSE;
}

void GtkWebWindow::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer p) {
  auto* self = static_cast<GtkWebWindow*>(p);
  // The page is being replaced: no box of its may stand over the next one.
  if (event == WEBKIT_LOAD_STARTED || event == WEBKIT_LOAD_COMMITTED) self->close_page_boxes();
  self->page_load_changed(event);
  if (event != WEBKIT_LOAD_COMMITTED) return;
  self->listeners_.clear();
  self->page_committed();
}

}  // namespace host::gtk
