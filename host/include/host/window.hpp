#pragma once
#include <memory>
#include <string_view>

#include "host/types.hpp"

namespace host {

// What a page asks to do; the handler answers true to allow. Only top-level
// navigations reach it (frames are not the program's to decide).
using NavigationHandler = std::function<bool(const std::string& url)>;
// A page asked for a new window; none is ever created by the host.
using NewWindowHandler = std::function<void(const std::string& url)>;

// The address of the Close button on the host's error page of a window
// without a title bar; taken as the window's close from that page only.
inline constexpr std::string_view kErrorPageCloseAddress = "kv3-host:close";

struct WindowSpec {
  std::string label;
  std::string url;  // absolute page address
  std::string title;
  LogicalSize inner_size{800, 600};
  std::optional<LogicalSize> min_inner_size;
  std::optional<LogicalSize> max_inner_size;
  bool visible = true;
  bool center = false;
  std::optional<LogicalPosition> position;  // top-left of the window; none: the host's choice
  // The window belongs to this one (stays above it, no separate stacking);
  // the build fails when that window is gone. Empty: none.
  std::string owner_label;
  bool maximizable = true;  // false: the window manager offers no maximize
  bool resizable = true;
  bool decorations = true;
  bool transparent = false;
  bool always_on_top = false;
  bool shadow = true;
  bool skip_taskbar = false;
  bool focus = true;
  bool fullscreen = false;
  bool maximized = false;
  Rgba background{255, 255, 255, 255};
  // Web context: windows that give the same data folder share cookies and
  // storage; none means the host's default context (local pages).
  std::optional<std::filesystem::path> data_directory;
  bool hardware_acceleration = true;
  bool reload_keys = false;  // F5 and Ctrl+R reload the page (on the host's error page they always try again)
  // When the page's web process ends, the page loads itself again, unless it
  // ended a few times in a short while; otherwise the window shows the host's
  // error page, whose Retry loads it again.
  bool reload_when_process_ends = false;
  // Injected at document start, top frame only, page's main world, in order.
  std::vector<std::string> init_scripts;
  NavigationHandler on_navigation;  // unset: every navigation allowed
  NewWindowHandler on_new_window;   // unset: new windows silently refused
  // What the host's error page says above its buttons, asked (on the main
  // thread) each time that page is shown; unset or empty: nothing.
  std::function<std::string()> error_page_note;
};

// A question put to a window's page: `script` (main world) dispatches
// `event` on the page's top window, and is evaluated only when the page can
// answer and listens there for `event`. The window keeps the question until
// it tells what became of it, once, on the main thread, or until a new
// question of the same event takes its place (told nothing):
// - `unheard`: the page cannot hear it (it cannot answer or does not listen),
//   or heard it and then could no longer answer (its web process ended, or
//   it stopped answering, as page_can_answer says);
// - `replaced`: the document asked was replaced before that (a reload, a
//   navigation, a link) and the one that replaced it has loaded; the asker
//   may ask that one. Unset: nothing is told.
// The window does not know when the page has answered: an asker that has
// its answer ignores what it is told later.
struct PageQuestion {
  std::string event;
  std::string script;
  std::function<void()> unheard;
  std::function<void()> replaced;
  // Put for the user's own leaving (a quit, a window's close): the page's
  // message boxes open at that moment are first answered as the user leaving
  // (Cancel, Stay on Page, an alert closed), so that a box the user left
  // behind never holds the question.
  bool user_leaving = false;
};

// A window with one web view. Every method may be called from any thread; the
// host runs it on the main thread. After the window is gone they fail.
class Window {
 public:
  virtual ~Window() = default;
  virtual const std::string& label() const = 0;

  virtual Result<std::string> url() = 0;  // current top-level page address
  // Whether the page can still answer a script: not when the window shows the
  // host's error page (of a failed load, an ended web process, a page that
  // kept leaving) or a document that came with an HTTP error status, nor when
  // its web process is gone or not answering: while the engine reports it so,
  // and from the moment a question's evaluation has been out for the engine's
  // time for input (3 s) until one comes back. A message box the page shows
  // (alert, confirm, prompt, leave-page) holds that time while it is open: the
  // page waits for its user, as the question does, and has the whole 3 s
  // again from the moment its last box closed.
  virtual Result<bool> page_can_answer() { return true; }
  // Puts a question to the page (see PageQuestion). Nothing waits for the
  // page. Fails when the window is gone; no call-back of the question runs
  // for a window gone by then.
  virtual Status ask_page(PageQuestion question) = 0;
  virtual Status eval(const std::string& script) = 0;            // main world, fire and forget
  // Loads `url` in the top frame; the navigation handler decides as for any navigation.
  virtual Status load_url(const std::string& /*url*/) { return kv3::fail("loading an address is not supported"); }
  virtual Status emit(const std::string& event, const Json& payload) = 0;  // host event to this page
  // The same with the payload given as JSON text, passed on as written (so an
  // object keeps its members in the order given).
  virtual Status emit_json_text(const std::string& event, const std::string& payload_json) = 0;

  // Into view without taking the keyboard: mapped if hidden, restored if
  // minimised; a window on screen stays where it stands in the stacking order.
  virtual Status show() = 0;
  // Into view as show() does, then stacked below `other` (a window manager
  // that stacks no window by another, as openbox, lowers it beneath all), so
  // that it covers nothing of `other`. A minimised window is mapped anew
  // rather than restored, which a window manager would take for a wish to
  // give it the keyboard.
  virtual Status show_below(Window& /*other*/) { return kv3::fail("stacking is not supported"); }
  // Stacked above the other windows of its layer, the program's own among
  // them, without taking the keyboard.
  virtual Status raise() { return kv3::fail("stacking is not supported"); }
  virtual Status hide() = 0;
  virtual Status set_focus() = 0;
  virtual Status close() = 0;    // asks; handlers may prevent
  virtual Status destroy() = 0;  // no close request
  virtual Status minimize() = 0;
  virtual Status unminimize() = 0;
  virtual Status maximize() = 0;
  virtual Status unmaximize() = 0;
  virtual Status set_fullscreen(bool on) = 0;
  virtual Status set_always_on_top(bool on) = 0;
  virtual Status set_ignore_cursor_events(bool on) = 0;
  // Whether the window may take the keyboard focus. Made unfocusable while it
  // holds the focus, it gives the focus back to the window that held it when
  // it was made focusable, if that one is still shown, else to the window
  // under the pointer.
  virtual Status set_focusable(bool /*on*/) { return kv3::fail("focusability is not supported"); }
  // Whether the window has a taskbar (and pager) entry.
  virtual Status set_skip_taskbar(bool /*skip*/) { return kv3::fail("taskbar entries are not supported"); }
  // Starts moving the window with the mouse (as a press on its title bar).
  virtual Status start_dragging() { return kv3::fail("dragging is not supported"); }
  virtual Status set_title(const std::string& title) = 0;
  virtual Status set_position(PhysicalPosition p) = 0;
  virtual Status set_size(PhysicalSize s) = 0;
  virtual Status set_min_size(std::optional<LogicalSize> s) = 0;
  virtual Status center() = 0;
  virtual Status remove_menu() = 0;

  virtual Result<bool> is_visible() = 0;
  virtual Result<bool> is_minimized() = 0;
  virtual Result<bool> is_maximized() = 0;
  virtual Result<bool> is_fullscreen() = 0;
  virtual Result<bool> is_always_on_top() = 0;
  virtual Result<bool> is_focused() = 0;
  virtual Result<PhysicalPosition> outer_position() = 0;
  virtual Result<PhysicalPosition> inner_position() = 0;
  virtual Result<PhysicalSize> inner_size() = 0;
  virtual Result<PhysicalSize> outer_size() = 0;
  // The window manager's frame (asked of it before the window is mapped, where
  // it answers such a request) and the menu bar; 0 where unknown. A caller off
  // the main thread waits a while for an answer still due; on the main thread
  // nothing waits.
  virtual Result<Insets> page_insets() { return Insets{}; }
  virtual Result<double> scale_factor() = 0;
  virtual Result<std::optional<Monitor>> current_monitor() = 0;
  // How many changes the host has seen of the window's state (full screen,
  // maximized, minimized), of its frame, and its end. Read on any thread
  // without the main thread; each change also notifies the app's clock, so a
  // thread waits for the next one with the clock's `wait_until`.
  virtual uint64_t changes() const = 0;

  // Handlers live as long as the window; several may be added.
  virtual void on_event(std::function<void(const WindowEvent&)> handler) = 0;
  virtual Status on_process_failure(std::function<void(ProcessFailureKind)> handler) = 0;
};

using WindowPtr = std::shared_ptr<Window>;

}  // namespace host
