// What a window shows around and instead of its page: the window's own colour
// before the page paints, a readable error page of our own when a top-level
// load fails or the page's web process ends, F5 and Ctrl+R, and whether the
// shown page can answer a script. The questions put to the page are asked
// elsewhere; what its loads and the end of its process mean for them is told
// to them here.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <optional>

#include "gtk_host.hpp"
#include "navigation_gate.hpp"

namespace host::gtk {
namespace {

std::string escape_html(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string css_colour(const Rgba& c) {
  char text[8];
  std::snprintf(text, sizeof text, "#%02x%02x%02x", c.r, c.g, c.b);
  return text;
}

constexpr const char* kErrorPageWorld = "kv3-error-page";
constexpr const char* kTryingAgain = "Trying again\u2026";
// How long "Trying again…" stays up at least, counted from the new load's
// start: a load that fails at once would show it for a blink.
constexpr std::chrono::milliseconds kTryingShownAtLeast{1000};
constexpr const char* kTryingLineCss =
    "label { color: #f1f5fa; opacity: 0.8; font-family: sans-serif; font-size: 15px; background: none; }";

// WCAG relative luminance of an sRGB colour.
double luminance(const Rgba& c) {
  auto linear = [](uint8_t v) {
    const double s = v / 255.0;
    return s <= 0.04045 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
  };
  return 0.2126 * linear(c.r) + 0.7152 * linear(c.g) + 0.0722 * linear(c.b);
}

double contrast(const Rgba& a, const Rgba& b) {
  const double la = luminance(a), lb = luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

constexpr Rgba kLightText{0xf1, 0xf5, 0xfa, 255};
constexpr Rgba kDarkText{0x0a, 0x10, 0x19, 255};

// The menu bar stands on the window's colour, with labels in whichever of a
// light and a dark text colour reads better on it; the hovered or opened item
// swaps the two. The theme's own colours assume its light window colour.
std::string menu_bar_css(const Rgba& window) {
  const Rgba opaque{window.r, window.g, window.b, 255};
  const std::string back = css_colour(opaque);
  const std::string text = css_colour(contrast(opaque, kLightText) >= contrast(opaque, kDarkText) ? kLightText
                                                                                                    : kDarkText);
  return "menubar { background-color: " + back + "; }"
         "menubar > menuitem { color: " + text + "; }"
         "menubar > menuitem:hover { background-color: " + text + "; color: " + back + "; box-shadow: none; }";
}

// A provider added to a widget styles that widget alone: the bar's is added
// to each widget in the bar (its submenus are windows of their own and keep
// the theme).
void add_provider_in_tree(GtkWidget* widget, GtkStyleProvider* provider) {
  gtk_style_context_add_provider(gtk_widget_get_style_context(widget), provider,
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  if (GTK_IS_CONTAINER(widget))
    gtk_container_forall(GTK_CONTAINER(widget), +[](GtkWidget* child, gpointer p) {
      add_provider_in_tree(child, static_cast<GtkStyleProvider*>(p));
    }, provider);
}

// The host of an address, or the address itself when it has none.
std::string place_of(const std::string& address) {
  std::string place = address;
  if (GUri* uri = g_uri_parse(address.c_str(), G_URI_FLAGS_NONE, nullptr)) {
    if (const char* host = g_uri_get_host(uri); host && *host) place = host;
    g_uri_unref(uri);
  }
  return place;
}

// No script: Retry is a link, so the navigation policy decides it as any
// other, and so is Close, offered where the window has no title bar, whose
// address the window takes as its close. The text stands in a panel of the
// window's colour; a transparent window draws the panel alone, so what lies
// below stays in sight around it. With `trying_left` the page says "Trying
// again…" itself for that long, on its own clock, then hides the line.
std::string error_page_html(const WindowSpec& spec, const std::string& address, const std::string& headline_text,
                            const std::string& detail, const std::string& note,
                            std::optional<std::chrono::milliseconds> trying_left) {
  const std::string headline = escape_html(headline_text);
  const std::string panel = css_colour(spec.background);
  const std::string close =
      spec.decorations ? "" : " <a id=\"close\" href=\"" + std::string(kErrorPageCloseAddress) + "\">Close</a>";
  return "<!DOCTYPE html><html><head><meta charset=\"utf-8\">"
         "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; style-src 'unsafe-inline'\">"
         "<title>" + headline + "</title><style>"
         "html,body{margin:0;height:100%;background:" + (spec.transparent ? "transparent" : panel) + ";"
         "color:#f1f5fa;font:15px/1.5 sans-serif}"
         "body{display:grid;place-items:center}"
         "main{max-width:32em;padding:24px;text-align:center;border-radius:12px;background:" + panel + "}"
         "h1{font-size:20px;font-weight:600;margin:0 0 8px}"
         "p{margin:0 0 20px;color:#f1f5fa;opacity:.8;overflow-wrap:anywhere}"
         "p#note{opacity:1}"
         "a{display:inline-block;padding:8px 22px;margin:0 6px;border-radius:6px;background:#f1f5fa;color:#0a1019;"
         "text-decoration:none;font-weight:600}"
         "a:focus{outline:2px solid #7fb2ff;outline-offset:2px}"
         "#trying{height:22px;margin:-12px 0 12px;line-height:22px;opacity:.8}"
         "@keyframes kv3-trying-gone{to{visibility:hidden}}"
         "</style></head><body><main><h1>" + headline + "</h1><p>" + escape_html(detail) + "</p>" +
         (note.empty() ? "" : "<p id=\"note\">" + escape_html(note) + "</p>") +
         (trying_left ? "<div id=\"trying\" style=\"animation:kv3-trying-gone 0s " +
                            std::to_string(trying_left->count()) + "ms forwards\">" + kTryingAgain + "</div>"
                      : std::string("<div id=\"trying\"></div>")) +
         "<a id=\"retry\" href=\"" + escape_html(address) + "\">Retry</a>" + close +
         "</main></body></html>";
}

// A page whose web process ended comes back by itself twice while the window
// remembers its returns (page_returns.hpp); the third end in that while shows
// the error page, which waits for Retry. One end is a fluke, a second may be
// the system short of memory; a third is the page ending its process itself.
constexpr ReturnCaps kProcessEndReturns{.page = 2, .window = 2};

constexpr const char* kProcessEndedHeadline = "This page stopped unexpectedly.";
constexpr const char* kUnaskedDetail = "The program could not check this address before loading it.";

// What the error page says of an ended web process, by WebKit's reason.
struct ProcessEnd {
  WebKitWebProcessTerminationReason reason;
  const char* detail;
};
constexpr ProcessEnd kProcessEnds[] = {
    {WEBKIT_WEB_PROCESS_CRASHED, "The process that showed it ended."},
    {WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT, "It used more memory than it is allowed."},
    {WEBKIT_WEB_PROCESS_TERMINATED_BY_API, "The program ended the process that showed it."},
};

std::string process_end_detail(WebKitWebProcessTerminationReason reason) {
  for (const auto& end : kProcessEnds)
    if (end.reason == reason) return end.detail;
  return kProcessEnds[0].detail;
}

// What leaves the loaded page in place: a load cancelled (by a newer load, or
// cut short by a download) and a load the engine hands elsewhere.
bool leaves_page_in_place(const GError& error) {
  return g_error_matches(&error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
         g_error_matches(&error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE) ||
         g_error_matches(&error, WEBKIT_PLUGIN_ERROR, WEBKIT_PLUGIN_ERROR_WILL_HANDLE_LOAD);
}

}  // namespace

void GtkWebWindow::watch_page_state() {
  GdkRGBA colour{spec_.background.r / 255.0, spec_.background.g / 255.0, spec_.background.b / 255.0,
                 spec_.transparent ? 0.0 : spec_.background.a / 255.0};
  webkit_web_view_set_background_color(view_, &colour);
  // The window paints the same colour until the view has drawn its page.
  if (!spec_.transparent) {
    GtkCssProvider* css = gtk_css_provider_new();
    const std::string rule = "* { background-color: " + css_colour(spec_.background) + "; }";
    gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(window_)), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);
  }
  g_signal_connect(view_, "load-failed", G_CALLBACK(on_load_failed), this);
  // The error page runs no script and its old document stops painting while
  // a new load runs: the line that says so is the window's own, laid over the
  // room the page keeps for it under its detail.
  trying_line_ = gtk_label_new(kTryingAgain);
  gtk_widget_set_no_show_all(trying_line_, TRUE);
  gtk_widget_set_valign(trying_line_, GTK_ALIGN_START);
  gtk_widget_set_halign(trying_line_, GTK_ALIGN_CENTER);
  GtkCssProvider* line_css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(line_css, kTryingLineCss, -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(trying_line_), GTK_STYLE_PROVIDER(line_css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(line_css);
  GtkOverlay* overlay = GTK_OVERLAY(gtk_widget_get_parent(GTK_WIDGET(view_)));
  gtk_overlay_add_overlay(overlay, trying_line_);
  gtk_overlay_set_overlay_pass_through(overlay, trying_line_, TRUE);
  g_signal_connect(view_, "size-allocate", G_CALLBACK(on_trying_room_resized), this);
  g_signal_connect(window_, "key-press-event", G_CALLBACK(on_reload_key), this);
}

void GtkWebWindow::style_menu_bar(GtkWidget* bar) {
  GtkCssProvider* css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css, menu_bar_css(spec_.background).c_str(), -1, nullptr);
  add_provider_in_tree(bar, GTK_STYLE_PROVIDER(css));
  g_object_unref(css);
}

// Only loads that fail before their page replaced the shown one get the error
// page; the navigation gate has already kept the page of a refused address.
// A load its web process could not ask the gate about gets the error page of
// the address it was for, whose Retry asks again.
gboolean GtkWebWindow::on_load_failed(WebKitWebView*, WebKitLoadEvent event, char* uri, GError* error, gpointer p) {
  auto* self = static_cast<GtkWebWindow*>(p);
  self->page_.error_page_coming = false;
  if (event == WEBKIT_LOAD_COMMITTED || !error || leaves_page_in_place(*error)) return FALSE;
  const std::string failed = uri ? uri : "";
  if (auto unasked = navigation_gate_unasked(failed)) {
    self->show_error_page(*unasked, "Can't open " + place_of(*unasked) + ".", kUnaskedDetail);
    return TRUE;
  }
  self->show_error_page(failed, "Can't reach " + place_of(failed) + ".", error->message ? error->message : "");
  return TRUE;
}

// A load from the error page that failed sooner than the line's time brings
// the error page back still saying "Trying again…" for the rest of it.
void GtkWebWindow::show_error_page(const std::string& address, const std::string& headline,
                                   const std::string& detail) {
  std::optional<std::chrono::milliseconds> trying_left;
  if (page_.tried_at) {
    const auto left = kTryingShownAtLeast - std::chrono::duration_cast<std::chrono::milliseconds>(
                                                app_.clock()->now() - *page_.tried_at);
    if (left.count() > 0) trying_left = left;
  }
  page_.failed_address = address;
  page_.error_page_coming = true;
  const std::string note = spec_.error_page_note ? spec_.error_page_note() : "";
  const std::string html = error_page_html(spec_, address, headline, detail, note, trying_left);
  webkit_web_view_load_alternate_html(view_, html.c_str(), address.c_str(), nullptr);
}

// Only the user's click on the error page's own Close closes the window, and
// only where the page offers it (a window without a title bar). WebKit tells
// a click by its type and gesture; a redirect after a click (Retry) keeps
// both and says it is a redirect; a load the program or a key starts and a
// dropped address are of another type. The address is never loaded, in any
// case of its letters.
gboolean GtkWebWindow::decide_error_page_close(WebKitNavigationPolicyDecision* decision) {
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(decision);
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (!uri || g_ascii_strcasecmp(uri, std::string(kErrorPageCloseAddress).c_str()) != 0) return FALSE;
  webkit_policy_decision_ignore(WEBKIT_POLICY_DECISION(decision));
  const bool users_click =
      webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED &&
      webkit_navigation_action_is_user_gesture(action) && !webkit_navigation_action_is_redirect(action);
  // Closed after the decision: the view is not destroyed inside its own signal.
  if (page_.error_page && !spec_.decorations && users_click)
    app_.post_to_main([window = weak_from_this()] {
      if (auto self = window.lock()) (void)self->close();
    });
  return TRUE;
}

void GtkWebWindow::page_committed() {
  page_.committed = true;
  questions_.replaced();
  page_.error_page = page_.error_page_coming;
  page_.error_page_coming = false;
  page_.process_gone = false;
  WebKitWebResource* document = webkit_web_view_get_main_resource(view_);
  WebKitURIResponse* response = document ? webkit_web_resource_get_response(document) : nullptr;
  page_.http_error = response && webkit_uri_response_get_status_code(response) >= 400;
}

// A new load from the error page (Retry, F5, Ctrl+R) shows "Trying again…"
// under the detail until a page replaces the error page (the load's own, or
// the error page of its failure, which may go on saying it); a load that ends
// leaving the error page (refused, cancelled) takes the line away.
void GtkWebWindow::page_load_changed(WebKitLoadEvent event) {
  if (event == WEBKIT_LOAD_STARTED && page_.error_page && !page_.error_page_coming) {
    page_.trying = true;
    page_.tried_at = app_.clock()->now();
    page_.trying_view_size = {gtk_widget_get_allocated_width(GTK_WIDGET(view_)),
                              gtk_widget_get_allocated_height(GTK_WIDGET(view_))};
    place_trying_line();
  } else if (event == WEBKIT_LOAD_COMMITTED || (event == WEBKIT_LOAD_FINISHED && !page_.error_page_coming)) {
    page_.trying = false;
    page_.tried_at.reset();
    gtk_widget_hide(trying_line_);
  }
  // A question asked of a document replaced since goes back to its asker
  // once the new one has loaded (its scripts have run, its listeners are
  // there).
  if (event == WEBKIT_LOAD_FINISHED) tell(questions_.loaded());
  // Retry holds the focus, so that Enter tries again, also after a try by
  // keyboard. The window gives it: the page's own autofocus did not always take.
  if (event == WEBKIT_LOAD_FINISHED && page_.error_page && !page_.error_page_coming)
    webkit_web_view_evaluate_javascript(view_, "document.getElementById('retry')?.focus();", -1, kErrorPageWorld,
                                        nullptr, nullptr, nullptr, nullptr);
}

// Asks the page where its room for the line is, then shows the line there.
void GtkWebWindow::place_trying_line() {
  const char* where = "(() => { const r = document.getElementById('trying')?.getBoundingClientRect();"
                      " return r ? [r.top, r.height] : null; })()";
  auto* window = new std::weak_ptr<GtkWebWindow>(weak_from_this());
  webkit_web_view_evaluate_javascript(
      view_, where, -1, kErrorPageWorld, nullptr, nullptr,
      +[](GObject* view, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::weak_ptr<GtkWebWindow>> weak(static_cast<std::weak_ptr<GtkWebWindow>*>(data));
        JSCValue* room = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
        auto self = weak->lock();
        if (room && self && self->alive_ && self->page_.trying && jsc_value_is_array(room)) {
          JSCValue* top = jsc_value_object_get_property_at_index(room, 0);
          JSCValue* height = jsc_value_object_get_property_at_index(room, 1);
          gtk_widget_set_margin_top(self->trying_line_, static_cast<int>(std::lround(jsc_value_to_double(top))));
          gtk_widget_set_size_request(self->trying_line_, -1,
                                      static_cast<int>(std::lround(jsc_value_to_double(height))));
          gtk_widget_show(self->trying_line_);
          g_object_unref(top);
          g_object_unref(height);
        }
        if (room) g_object_unref(room);
      },
      window);
}

// The line stands where the page was laid out at the view's size when the
// load started. While the load is pending, WebKit may neither lay the page
// out nor paint it anew at another size (it keeps the old frame where it
// was), so where the page's text stands after a resize is not known: the
// line goes for the rest of the load.
void GtkWebWindow::on_trying_room_resized(GtkWidget*, GdkRectangle* area, gpointer p) {
  auto* self = static_cast<GtkWebWindow*>(p);
  if (!self->page_.trying || self->page_.trying_view_size == std::pair(area->width, area->height)) return;
  self->page_.trying = false;
  gtk_widget_hide(self->trying_line_);
}

// The page is gone and its window shows nothing until something loads: the
// page itself where the window brings it back, else the error page, which
// stands for the address the window showed.
void GtkWebWindow::page_process_gone(WebKitWebProcessTerminationReason reason) {
  page_.process_gone = true;
  page_.stuck = false;  // its evaluations are gone with it
  close_page_boxes();   // nobody waits for their answers
  tell(questions_.cannot_answer());
  const std::string address = shown_address();
  if (spec_.reload_when_process_ends &&
      count_return(page_.process_returns, address, app_.clock()->now(), kProcessEndReturns)) {
    webkit_web_view_load_uri(view_, address.c_str());
    return;
  }
  show_error_page(address, kProcessEndedHeadline, process_end_detail(reason));
}

// What page_can_answer says. The host's error page runs no script of the
// page's; a maintenance or error document of the site is no page that
// answers the program, whatever its scripts do; a page whose web process is
// gone, or not answering (stuck in a script, stopped) while the engine
// reports it so or since a question's evaluation stayed out past its
// AnswerClock's due time, would never answer.
bool GtkWebWindow::page_answers() const {
  return !page_.error_page && !page_.process_gone && !page_.http_error && !page_.stuck &&
         webkit_web_view_get_is_web_process_responsive(view_);
}

// The address the window shows: the one its error page stands for, else the view's.
std::string GtkWebWindow::shown_address() const {
  if (page_.error_page || page_.error_page_coming) return page_.failed_address;
  const char* uri = webkit_web_view_get_uri(view_);
  return uri && *uri ? uri : spec_.url;
}

// On the error page the keys try again in every window (it may be all the
// window shows); elsewhere they reload only where the window has them.
gboolean GtkWebWindow::on_reload_key(GtkWidget*, GdkEventKey* event, gpointer p) {
  auto* self = static_cast<GtkWebWindow*>(p);
  const guint modifiers = event->state & gtk_accelerator_get_default_mod_mask();
  const guint key = gdk_keyval_to_lower(event->keyval);
  const bool reload = (key == GDK_KEY_F5 && modifiers == 0) || (key == GDK_KEY_r && modifiers == GDK_CONTROL_MASK);
  const bool error_page = self->page_.error_page || self->page_.error_page_coming;
  if (!reload || !(self->spec_.reload_keys || error_page)) return FALSE;
  self->reload_page();
  return TRUE;
}

// The error page stands for the address that failed: reloading it tries that
// address again. A view whose web process has committed no document yet (its
// first load, or the one after the process ended, still waits for an answer)
// has nothing the engine would reload: its pending load starts again.
// A box of the page's would hold the page, and the reload with it, until the
// user answered a page on its way out.
void GtkWebWindow::reload_page() {
  close_page_boxes();
  if (page_.error_page || page_.error_page_coming)
    webkit_web_view_load_uri(view_, page_.failed_address.c_str());
  else if (!page_.committed || page_.process_gone)
    webkit_web_view_load_uri(view_, shown_address().c_str());
  else
    webkit_web_view_reload(view_);
}

// A page that kept leaving itself for a document the window may not show: the
// error page stands for it, and reloading tries it again.
void GtkWebWindow::show_kept_leaving_page(const std::string& address) {
  show_error_page(address, "This page kept leaving itself. Choose Retry to load it again.", "");
}

}  // namespace host::gtk
