// Global shortcuts: XGrabKey on the root window through a connection of our
// own, watched by the main loop. The CapsLock and NumLock variants are
// grabbed too, so the shortcut works whatever their state. A grab holds the
// key that types the shortcut's key in the layout in use, and moves when the
// layout changes (a new key map, another group in use).
#include "x11.hpp"  // first: see there
#include <glib-unix.h>

#include <cctype>
#include <cstring>
#include <utility>

#include "gtk_host.hpp"

namespace host::gtk {
namespace {

Display* dpy(void* d) { return static_cast<Display*>(d); }

const unsigned kIgnored[] = {0, LockMask, Mod2Mask, LockMask | Mod2Mask};

// Each modifier a shortcut may hold, as GTK's accelerators name it and as
// the X server's key state holds it (GTK names Super by a mask of its own).
struct ModifierMasks {
  ShortcutModifier modifier;
  unsigned accelerator;  // GdkModifierType
  unsigned x_state;
};
const ModifierMasks kModifierMasks[] = {
    {Shift, GDK_SHIFT_MASK, ShiftMask},
    {Control, GDK_CONTROL_MASK, ControlMask},
    {Alt, GDK_MOD1_MASK, Mod1Mask},
    {Super, GDK_SUPER_MASK, Mod4Mask},
};

// The masks in `column` of the rows whose modifier `modifiers` holds.
unsigned masks_of(uint32_t modifiers, unsigned ModifierMasks::*column) {
  unsigned m = 0;
  for (const auto& row : kModifierMasks)
    if (modifiers & row.modifier) m |= row.*column;
  return m;
}

unsigned x_mask(uint32_t modifiers) { return masks_of(modifiers, &ModifierMasks::x_state); }

int g_grab_error = 0;
int note_error(Display*, XErrorEvent* e) {
  g_grab_error = e->error_code;
  return 0;
}

void ungrab(Display* d, unsigned code, unsigned mask) {
  for (unsigned extra : kIgnored) XUngrabKey(d, code, mask | extra, DefaultRootWindow(d));
  XSync(d, False);
}

// Grabs `code` with `mask` under each ignored lock; false, holding none of
// them, when another client holds one.
bool grab(Display* d, unsigned code, unsigned mask) {
  XSync(d, False);
  g_grab_error = 0;
  auto previous = XSetErrorHandler(note_error);
  for (unsigned extra : kIgnored) XGrabKey(d, code, mask | extra, DefaultRootWindow(d), True, GrabModeAsync, GrabModeAsync);
  XSync(d, False);
  XSetErrorHandler(previous);
  if (!g_grab_error) return true;
  ungrab(d, code, mask);
  return false;
}

}  // namespace

GdkModifierType accelerator_modifiers(uint32_t modifiers) {
  return GdkModifierType(masks_of(modifiers, &ModifierMasks::accelerator));
}

// Key names as the accelerator parser writes them ("KeyM", "Digit1", "F9",
// "ArrowUp", ...); anything else is tried as an X keysym name.
unsigned long keysym_of(const std::string& key) {
  if (key.size() == 4 && key.starts_with("Key") && std::isalpha(static_cast<unsigned char>(key[3])))
    return XK_a + (std::tolower(static_cast<unsigned char>(key[3])) - 'a');
  if (key.size() == 6 && key.starts_with("Digit") && std::isdigit(static_cast<unsigned char>(key[5])))
    return XK_0 + (key[5] - '0');
  if (key.size() == 7 && key.starts_with("Numpad") && std::isdigit(static_cast<unsigned char>(key[6])))
    return XK_KP_0 + (key[6] - '0');
  static const std::pair<const char*, KeySym> names[] = {
      {"Space", XK_space},         {"Enter", XK_Return},         {"Escape", XK_Escape},
      {"Tab", XK_Tab},             {"Backspace", XK_BackSpace},  {"Delete", XK_Delete},
      {"Insert", XK_Insert},       {"Home", XK_Home},            {"End", XK_End},
      {"PageUp", XK_Page_Up},      {"PageDown", XK_Page_Down},   {"ArrowUp", XK_Up},
      {"ArrowDown", XK_Down},      {"ArrowLeft", XK_Left},       {"ArrowRight", XK_Right},
      {"Minus", XK_minus},         {"Equal", XK_equal},          {"BracketLeft", XK_bracketleft},
      {"BracketRight", XK_bracketright}, {"Backslash", XK_backslash}, {"Semicolon", XK_semicolon},
      {"Quote", XK_apostrophe},    {"Backquote", XK_grave},      {"Comma", XK_comma},
      {"Period", XK_period},       {"Slash", XK_slash},          {"NumpadAdd", XK_KP_Add},
      {"NumpadSubtract", XK_KP_Subtract}, {"NumpadMultiply", XK_KP_Multiply},
      {"NumpadDivide", XK_KP_Divide}, {"NumpadDecimal", XK_KP_Decimal}, {"NumpadEnter", XK_KP_Enter},
      {"Pause", XK_Pause},         {"ScrollLock", XK_Scroll_Lock}, {"PrintScreen", XK_Print},
  };
  for (const auto& [name, sym] : names)
    if (key == name) return sym;
  if (key.size() >= 2 && key[0] == 'F' && std::isdigit(static_cast<unsigned char>(key[1]))) {
    int n = std::atoi(key.c_str() + 1);
    if (n >= 1 && n <= 24) return XK_F1 + (n - 1);
  }
  return XStringToKeysym(key.c_str());
}

X11Shortcuts::~X11Shortcuts() {
  if (watch_) g_source_remove(watch_);
  if (display_) XCloseDisplay(dpy(display_));
}

Status X11Shortcuts::open_display() {
  if (display_) return {};
  Display* d = XOpenDisplay(nullptr);
  if (!d) return kv3::fail("global shortcuts need an X11 display");
  Bool supported = False;
  XkbSetDetectableAutoRepeat(d, True, &supported);
  display_ = d;
  layout_ = std::make_unique<kv3::platform::X11KeyLayout>(d);
  watch_ = g_unix_fd_add(ConnectionNumber(d), G_IO_IN, on_x_event, this);
  return {};
}

Status X11Shortcuts::set_handler(Handler handler) {
  return app_.call_on_main([&]() -> Status {
    if (auto s = open_display(); !s) return s;
    handler_ = std::move(handler);
    return {};
  });
}

unsigned X11Shortcuts::keycode_of(const Shortcut& shortcut) {
  const KeySym sym = keysym_of(shortcut.key);
  if (sym == NoSymbol) return 0;
  const auto codes = layout_->keycodes_typing(sym);
  return codes.empty() ? 0 : codes.front();
}

Status X11Shortcuts::register_shortcut(const Shortcut& shortcut) {
  return app_.call_on_main([&]() -> Status {
    if (auto s = open_display(); !s) return s;
    for (auto& g : grabs_)
      if (g.shortcut == shortcut) return kv3::fail("the shortcut is already registered");
    const unsigned code = keycode_of(shortcut);
    if (!code) return kv3::fail("unknown key " + shortcut.key);
    const unsigned mask = x_mask(shortcut.modifiers);
    if (!grab(dpy(display_), code, mask)) return kv3::fail("the shortcut is taken by another program");
    grabs_.push_back({shortcut, code, mask});
    return {};
  });
}

Status X11Shortcuts::unregister_shortcut(const Shortcut& shortcut) {
  return app_.call_on_main([&]() -> Status {
    for (auto it = grabs_.begin(); it != grabs_.end(); ++it) {
      if (!(it->shortcut == shortcut)) continue;
      if (it->keycode) ungrab(dpy(display_), it->keycode, it->mask);
      grabs_.erase(it);
      return {};
    }
    return kv3::fail("the shortcut was not registered");
  });
}

// The new key is grabbed before the old one is let go, so that another
// client that finds the old key free finds the new one taken. A new key
// another client holds leaves the shortcut to its user's key poll, as at a
// registration it is taken at.
void X11Shortcuts::follow_layout() {
  Display* d = dpy(display_);
  for (auto& g : grabs_) {
    const unsigned code = keycode_of(g.shortcut);
    if (code == g.keycode) continue;
    const unsigned old = std::exchange(g.keycode, code && grab(d, code, g.mask) ? code : 0);
    if (old) ungrab(d, old, g.mask);
  }
}

bool X11Shortcuts::is_registered(const Shortcut& shortcut) {
  return app_.call_on_main([&] {
    for (auto& g : grabs_)
      if (g.shortcut == shortcut) return true;
    return false;
  });
}

gboolean X11Shortcuts::on_x_event(gint, GIOCondition, gpointer p) {
  static_cast<X11Shortcuts*>(p)->dispatch_pending();
  return G_SOURCE_CONTINUE;
}

void X11Shortcuts::dispatch_pending() {
  // Moving the grabs reads the connection: what that queued is taken in too.
  while (dispatch_queued()) follow_layout();
}

bool X11Shortcuts::dispatch_queued() {
  Display* d = dpy(display_);
  bool layout_changed = false;
  while (XPending(d)) {
    XEvent e;
    XNextEvent(d, &e);
    if (layout_->follow(e)) layout_changed = true;
    if (e.type != KeyPress && e.type != KeyRelease) continue;
    const unsigned state = e.xkey.state & x_mask(~0u);  // only the modifiers a shortcut may hold
    const bool press = e.type == KeyPress;
    for (auto& g : grabs_) {
      // A release counts whatever modifiers are still held, and ends the
      // press of its own key, also when the grab has moved since.
      if (press ? (g.keycode != e.xkey.keycode || g.mask != state || g.down_keycode)
                : g.down_keycode != e.xkey.keycode)
        continue;
      g.down_keycode = press ? e.xkey.keycode : 0;
      Shortcut s = g.shortcut;
      if (auto handler = handler_) handler(s, press ? ShortcutState::Pressed : ShortcutState::Released);
      break;
    }
  }
  return layout_changed;
}

}  // namespace host::gtk
