#include "x11.hpp"  // first: see there
#include <X11/Xatom.h>

#include "x11_windows.hpp"

#include <algorithm>

namespace host::gtk {
namespace {

// Drops the X errors of the requests made while it lives: the windows asked
// about belong to other clients and may go at any moment.
class ErrorTrap {
 public:
  explicit ErrorTrap(GdkDisplay* display) : display_(display) { gdk_x11_display_error_trap_push(display_); }
  ~ErrorTrap() { gdk_x11_display_error_trap_pop_ignored(display_); }
  ErrorTrap(const ErrorTrap&) = delete;
  ErrorTrap& operator=(const ErrorTrap&) = delete;

 private:
  GdkDisplay* display_;
};

// A property of `w` of 32-bit items (of any type for AnyPropertyType) as
// the X server keeps it; empty when unset. Runs inside its caller's ErrorTrap.
std::vector<unsigned long> x_property(Display* x, ::Window w, const char* name, Atom type, long items) {
  Atom actual = None;
  int format = 0;
  unsigned long count = 0, rest = 0;
  unsigned char* data = nullptr;
  std::vector<unsigned long> out;
  const int read = XGetWindowProperty(x, w, XInternAtom(x, name, False), 0, items, False, type, &actual, &format,
                                      &count, &rest, &data);
  if (read == Success && data && format == 32) {
    const auto* values = reinterpret_cast<const unsigned long*>(data);
    out.assign(values, values + count);
  }
  if (data) XFree(data);
  return out;
}

}  // namespace

std::vector<unsigned long> window_property(GdkWindow* gw, const char* name, unsigned long type, long items) {
  GdkDisplay* display = gdk_window_get_display(gw);
  if (!GDK_IS_X11_DISPLAY(display)) return {};
  ErrorTrap trap(display);
  return x_property(gdk_x11_display_get_xdisplay(display), GDK_WINDOW_XID(gw), name, type, items);
}

// GDK 3 tells keep-above only before the window is mapped; after that only
// the window manager's _NET_WM_STATE knows (none without a window manager).
bool kept_above(GdkWindow* gw) {
  if (!gdk_window_is_visible(gw)) return gdk_window_get_state(gw) & GDK_WINDOW_STATE_ABOVE;
  if (!GDK_IS_X11_DISPLAY(gdk_window_get_display(gw))) return false;
  const Atom above = gdk_x11_get_xatom_by_name_for_display(gdk_window_get_display(gw), "_NET_WM_STATE_ABOVE");
  for (unsigned long atom : window_property(gw, "_NET_WM_STATE", XA_ATOM, 64))
    if (atom == above) return true;
  return false;
}

std::optional<Insets> announced_frame(GdkWindow* gw) {
  const auto extents = window_property(gw, "_NET_FRAME_EXTENTS", XA_CARDINAL, 4);
  if (extents.size() != 4) return std::nullopt;
  auto side = [](unsigned long v) { return static_cast<int>(std::min<unsigned long>(v, 1u << 16)); };
  return Insets{side(extents[0]), side(extents[1]), side(extents[2]), side(extents[3])};
}

bool request_frame(GdkWindow* gw) {
  GdkDisplay* display = gdk_window_get_display(gw);
  if (!GDK_IS_X11_DISPLAY(display) ||
      !gdk_x11_screen_supports_net_wm_hint(gdk_window_get_screen(gw),
                                           gdk_atom_intern_static_string("_NET_REQUEST_FRAME_EXTENTS")))
    return false;
  Display* x = gdk_x11_display_get_xdisplay(display);
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = GDK_WINDOW_XID(gw);
  ev.xclient.message_type = gdk_x11_get_xatom_by_name_for_display(display, "_NET_REQUEST_FRAME_EXTENTS");
  ev.xclient.format = 32;
  XSendEvent(x, DefaultRootWindow(x), False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
  XFlush(x);
  return true;
}

// Every function in this namespace runs inside an ErrorTrap its caller holds.
namespace {

// How deep below a top-level window (a window manager's frame) its
// application window may sit when followed along the pointer: reparenting
// window managers put it one or two levels down.
constexpr int kClientDepth = 3;
// How many direct children of a frame are looked at for its application
// window when the pointer path names none below the frame (the pointer is
// over the title bar, or over the overlay's frame above it).
constexpr unsigned kMostFrameChildren = 64;

// The X window that holds the keyboard focus: a window, None, or PointerRoot
// (the keys go to the window under the pointer).
::Window x_focus(Display* x) {
  ::Window focus = None;
  int revert = 0;
  XGetInputFocus(x, &focus, &revert);
  return focus;
}

// `w`'s children, bottom to top in stacking order, and (when `parent` is
// given) the window that holds `w`; none and None when `w` is gone.
std::vector<::Window> children_of(Display* x, ::Window w, ::Window* parent = nullptr) {
  ::Window root = None, up = None, *children = nullptr;
  unsigned count = 0;
  std::vector<::Window> out;
  if (XQueryTree(x, w, &root, &up, &children, &count) && children) out.assign(children, children + count);
  if (children) XFree(children);
  if (parent) *parent = up;
  return out;
}

// The window that holds `w`; None when `w` is gone (or is the root).
::Window parent_of(Display* x, ::Window w) {
  ::Window parent = None;
  (void)children_of(x, w, &parent);
  return parent;
}

// Whether `w` is `top` or lies inside it.
bool lies_within(Display* x, ::Window w, ::Window top) {
  for (; w != None && w != PointerRoot; w = parent_of(x, w))
    if (w == top) return true;
  return false;
}

// The child of the root that holds `w`: its window manager's frame, or itself.
::Window top_level_of(Display* x, ::Window w) {
  for (::Window parent; (parent = parent_of(x, w)) != None; w = parent)
    if (parent == DefaultRootWindow(x)) return w;
  return None;  // gone
}

bool viewable(Display* x, ::Window w) {
  XWindowAttributes a{};
  return w != None && w != PointerRoot && XGetWindowAttributes(x, w, &a) && a.map_state == IsViewable;
}

// Whether the window manager manages `w` as an application window.
bool has_wm_state(Display* x, ::Window w) { return !x_property(x, w, "WM_STATE", AnyPropertyType, 1).empty(); }

// Whether `w` may be given the keyboard: it is no dock (a panel), and its
// WM_HINTS do not say it takes no input.
bool takes_keys(Display* x, ::Window w) {
  if (XWMHints* hints = XGetWMHints(x, w)) {
    const bool refuses = (hints->flags & InputHint) && !hints->input;
    XFree(hints);
    if (refuses) return false;
  }
  const auto types = x_property(x, w, "_NET_WM_WINDOW_TYPE", XA_ATOM, 16);
  return std::find(types.begin(), types.end(), XInternAtom(x, "_NET_WM_WINDOW_TYPE_DOCK", False)) == types.end();
}

// The child of `w` under the pointer (None when the pointer is over `w`
// itself or elsewhere), as X sees input there.
::Window child_under_pointer(Display* x, ::Window w, int* root_x = nullptr, int* root_y = nullptr) {
  ::Window root = None, child = None;
  int rx = 0, ry = 0, wx = 0, wy = 0;
  unsigned buttons = 0;
  if (!XQueryPointer(x, w, &root, &child, &rx, &ry, &wx, &wy, &buttons)) return None;
  if (root_x) *root_x = rx;
  if (root_y) *root_y = ry;
  return child;
}

// Whether the point (in the root's coordinates) lies in `w`'s rectangle,
// border included, and in its input shape: a window whose input shape is
// empty (a click-through window) holds no point.
bool holds_point(Display* x, ::Window w, const XWindowAttributes& a, int at_x, int at_y) {
  const int edge = a.border_width * 2;
  if (at_x < a.x || at_y < a.y || at_x >= a.x + a.width + edge || at_y >= a.y + a.height + edge) return false;
  int event_base = 0, error_base = 0;
  if (!XShapeQueryExtension(x, &event_base, &error_base)) return true;
  // The shape's rectangles are relative to the window's inside corner.
  const int px = at_x - a.x - a.border_width, py = at_y - a.y - a.border_width;
  int count = 0, ordering = 0;
  XRectangle* rectangles = XShapeGetRectangles(x, w, ShapeInput, &count, &ordering);
  bool inside = false;
  for (int i = 0; i < count && !inside; ++i) {
    const XRectangle& r = rectangles[i];
    inside = px >= r.x && py >= r.y && px < r.x + r.width && py < r.y + r.height;
  }
  if (rectangles) XFree(rectangles);
  return inside;
}

// The topmost viewable InputOutput window below `top` in the root's stacking
// order whose rectangle and input shape hold the point. X's own answer names
// `top` while it still takes input there (a frame keeps its input shape for
// a moment after its window lost its own).
::Window shown_below(Display* x, ::Window top, int at_x, int at_y) {
  const auto children = children_of(x, DefaultRootWindow(x));
  auto w = std::find(children.rbegin(), children.rend(), top);
  for (w = w == children.rend() ? w : std::next(w); w != children.rend(); ++w) {
    XWindowAttributes a{};
    if (XGetWindowAttributes(x, *w, &a) && a.map_state == IsViewable && a.c_class == InputOutput &&
        holds_point(x, *w, a, at_x, at_y))
      return *w;
  }
  return None;
}

// The application window in the top-level window `top`: the first with
// WM_STATE along the pointer's path up to kClientDepth levels down, else
// among the frame's first kMostFrameChildren direct children; None without
// one. When the pointer path stops at `top` (it lies under the overlay's
// frame), only those direct children are searched.
::Window client_in(Display* x, ::Window top) {
  ::Window w = top;
  for (int level = 0; level <= kClientDepth && w != None; ++level, w = child_under_pointer(x, w))
    if (has_wm_state(x, w)) return w;
  const auto children = children_of(x, top);
  const auto end = children.begin() + std::min<size_t>(children.size(), kMostFrameChildren);
  const auto found = std::find_if(children.begin(), end, [&](::Window child) { return has_wm_state(x, child); });
  return found == end ? None : *found;
}

// Whether the rectangle `a` covers a whole monitor that holds the point (in
// the root's coordinates), as a game made full-screen without a window
// manager does; the screen counts as the one monitor when RandR lists none.
bool covers_monitor(Display* x, const XWindowAttributes& a, int at_x, int at_y) {
  std::vector<GdkRectangle> monitors;
  int count = 0;
  if (XRRMonitorInfo* infos = XRRGetMonitors(x, DefaultRootWindow(x), True, &count)) {
    for (int i = 0; i < count; ++i) monitors.push_back({infos[i].x, infos[i].y, infos[i].width, infos[i].height});
    XRRFreeMonitors(infos);
  }
  if (monitors.empty()) monitors.push_back({0, 0, DisplayWidth(x, DefaultScreen(x)), DisplayHeight(x, DefaultScreen(x))});
  return std::any_of(monitors.begin(), monitors.end(), [&](const GdkRectangle& m) {
    const bool holds = at_x >= m.x && at_y >= m.y && at_x < m.x + m.width && at_y < m.y + m.height;
    return holds && a.x <= m.x && a.y <= m.y && a.x + a.width >= m.x + m.width && a.y + a.height >= m.y + m.height;
  });
}

// The window under the pointer that should take the keys, looking through
// `own` and its frame and through other programs' tooltips and menus (the
// keys go to the window they float over): the application window in the
// top-level window there, else that top-level window itself when it is a
// viewable InputOutput window that no window manager manages, either as no
// window manager runs or as a game made full-screen without one
// (override-redirect, over its whole monitor); None when there is none or it
// takes no keys.
::Window client_under_pointer(Display* x, ::Window own) {
  int at_x = 0, at_y = 0;
  const ::Window own_top = top_level_of(x, own);
  for (::Window top = child_under_pointer(x, DefaultRootWindow(x), &at_x, &at_y); top != None;
       top = shown_below(x, top, at_x, at_y)) {
    if (top == own_top) continue;
    ::Window client = client_in(x, top);
    if (client == None) {
      XWindowAttributes a{};
      if (!XGetWindowAttributes(x, top, &a) || a.map_state != IsViewable || a.c_class != InputOutput) return None;
      if (a.override_redirect && !covers_monitor(x, a, at_x, at_y)) continue;  // a tooltip or a menu
      client = top;
    }
    return takes_keys(x, client) ? client : None;
  }
  return None;
}

}  // namespace

KeyboardHolder::~KeyboardHolder() { stop(); }

void KeyboardHolder::note(GdkWindow* own) {
  GdkDisplay* display = gdk_window_get_display(own);
  if (!GDK_IS_X11_DISPLAY(display)) return;
  Display* x = gdk_x11_display_get_xdisplay(display);
  ErrorTrap trap(display);
  // A focus already inside `own` keeps the holder noted when it came there.
  if (const ::Window focus = x_focus(x); !lies_within(x, focus, GDK_WINDOW_XID(own)))
    watch(display, focus == PointerRoot ? None : focus);
}

void KeyboardHolder::give_back(GdkWindow* own) {
  GdkDisplay* display = gdk_window_get_display(own);
  if (!GDK_IS_X11_DISPLAY(display)) return;
  Display* x = gdk_x11_display_get_xdisplay(display);
  const ::Window own_x = GDK_WINDOW_XID(own);
  ErrorTrap trap(display);
  if (!lies_within(x, x_focus(x), own_x)) return;
  forget_if_destroyed(display);
  ::Window to = viewable(x, window_) ? window_ : client_under_pointer(x, own_x);
  if (to == None) to = PointerRoot;
  XSetInputFocus(x, to, RevertToPointerRoot, CurrentTime);
}

void KeyboardHolder::stop() {
  unwatch();
  if (filtering_) gdk_window_remove_filter(nullptr, &KeyboardHolder::on_x_event, this);
  filtering_ = false;
}

// The holder's DestroyNotify comes through the program's own connection
// once it selects StructureNotify on the holder.
void KeyboardHolder::watch(GdkDisplay* display, unsigned long window) {
  unwatch();
  if (window == None) return;
  Display* x = gdk_x11_display_get_xdisplay(display);
  XWindowAttributes a{};
  if (!XGetWindowAttributes(x, window, &a)) return;  // gone already
  // GDK selects StructureNotify on the program's own windows only, not on a
  // foreign one it has met: that one is watched here like any other.
  GdkWindow* known = gdk_x11_window_lookup_for_display(display, window);
  own_mask_ = known && gdk_window_get_window_type(known) != GDK_WINDOW_FOREIGN;
  mask_before_ = a.your_event_mask;
  if (!own_mask_) XSelectInput(x, window, mask_before_ | StructureNotifyMask);
  // Destroyed between the two requests: it is not noted.
  if (!XGetWindowAttributes(x, window, &a)) return;
  if (!filtering_) gdk_window_add_filter(nullptr, &KeyboardHolder::on_x_event, this);
  filtering_ = true;
  display_ = display;
  window_ = window;
}

void KeyboardHolder::unwatch() {
  if (display_ && window_ != None && !own_mask_) {
    ErrorTrap trap(display_);
    XSelectInput(gdk_x11_display_get_xdisplay(display_), window_, mask_before_);
  }
  display_ = nullptr;
  window_ = None;
}

// The holder's end may wait in the connection's queue, not yet seen by the
// filter, while a new window already has its id: the queue is looked through
// (nothing taken from it).
void KeyboardHolder::forget_if_destroyed(GdkDisplay* display) {
  if (window_ == None) return;
  Display* x = gdk_x11_display_get_xdisplay(display);
  XSync(x, False);
  XEvent unused;
  XCheckIfEvent(
      x, &unused,
      [](Display*, XEvent* e, XPointer self) -> int {
        on_x_event(e, nullptr, self);
        return False;
      },
      reinterpret_cast<XPointer>(this));
}

GdkFilterReturn KeyboardHolder::on_x_event(GdkXEvent* event, GdkEvent*, gpointer self) {
  auto* holder = static_cast<KeyboardHolder*>(self);
  const auto* e = static_cast<XEvent*>(event);
  if (e->type == DestroyNotify && holder->window_ != None && e->xdestroywindow.window == holder->window_) {
    holder->display_ = nullptr;  // nothing to restore on a window that is gone
    holder->window_ = None;
  }
  return GDK_FILTER_CONTINUE;
}

}  // namespace host::gtk
