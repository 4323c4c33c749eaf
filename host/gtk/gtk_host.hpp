#pragma once
// Internal declarations of the GTK backend.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>

#include "host/call_gate.hpp"
#include "host/gtk.hpp"
#include "host/host_commands.hpp"
#include "host/page_questions.hpp"
#include "host/page_returns.hpp"
#include "host/single_instance.hpp"
#include "host/task_pool.hpp"
#include "platform/x11_key_layout.hpp"
#include "x11_windows.hpp"

namespace host::gtk {

class GtkApp;

// Every web context the program makes saves its downloads through this.
void handle_downloads(WebKitWebContext* context);

// Replies through a kept WebKit script-message reply, always on the main
// thread. A request nobody answered is rejected when the last holder lets go,
// so no page promise waits forever.
class ScriptResponder : public Responder {
 public:
  ScriptResponder(GtkApp& app, WebKitScriptMessageReply* reply, JSCContext* context, std::string command);
  ~ScriptResponder() override;

 protected:
  void send_value(const Json& value) override;
  void send_json_text(const std::string& text) override;  // keeps the members' order
  void send_error(const std::string& message) override;

 private:
  void answer(std::function<void(WebKitScriptMessageReply*, JSCContext*)> send);

  GtkApp& app_;
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
  std::string command_;
};

// A value as JSON text for a page; text that is not UTF-8 is replaced, not
// thrown on.
inline std::string page_json(const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); }

// How long the web process may take to run a question's evaluation before the
// page counts as not answering: the engine's own time for input. The page's
// message boxes hold it (AnswerClock).
inline constexpr std::chrono::milliseconds kAnswersWithin{3000};

class GtkWebWindow : public Window, public std::enable_shared_from_this<GtkWebWindow> {
 public:
  GtkWebWindow(GtkApp& app, WindowSpec spec);
  ~GtkWebWindow() override;
  // Main thread. A hidden window built with `realize_now` false gets its X
  // window at realize() or its first show, at the size it has by then.
  Status create(bool realize_now = true);
  void realize();  // its X window made, if it is not yet (main thread)

  const std::string& label() const override { return spec_.label; }
  Result<std::string> url() override;
  Result<bool> page_can_answer() override;
  Status ask_page(PageQuestion question) override;
  Status eval(const std::string& script) override;
  Status load_url(const std::string& url) override;
  Status emit(const std::string& event, const Json& payload) override;
  Status emit_json_text(const std::string& event, const std::string& payload_json) override;
  Status show() override;
  Status show_below(Window& other) override;
  Status raise() override;
  Status hide() override;
  Status set_focus() override;
  Status close() override;
  Status destroy() override;
  Status minimize() override;
  Status unminimize() override;
  Status maximize() override;
  Status unmaximize() override;
  Status set_fullscreen(bool on) override;
  Status set_always_on_top(bool on) override;
  Status set_ignore_cursor_events(bool on) override;
  Status set_focusable(bool on) override;
  Status set_skip_taskbar(bool skip) override;
  Status start_dragging() override;
  Status set_title(const std::string& title) override;
  Status set_position(PhysicalPosition p) override;
  Status set_size(PhysicalSize s) override;
  Status set_min_size(std::optional<LogicalSize> s) override;
  Status center() override;
  Status remove_menu() override;
  Result<bool> is_visible() override;
  Result<bool> is_minimized() override;
  Result<bool> is_maximized() override;
  Result<bool> is_fullscreen() override;
  Result<bool> is_always_on_top() override;
  Result<bool> is_focused() override;
  Result<PhysicalPosition> outer_position() override;
  Result<PhysicalPosition> inner_position() override;
  Result<PhysicalSize> inner_size() override;
  Result<PhysicalSize> outer_size() override;
  Result<Insets> page_insets() override;
  Result<double> scale_factor() override;
  Result<std::optional<Monitor>> current_monitor() override;
  uint64_t changes() const override { return changes_.load(); }
  void on_event(std::function<void(const WindowEvent&)> handler) override;
  Status on_process_failure(std::function<void(ProcessFailureKind)> handler) override;

  // --- backend internals (main thread) ---
  WebKitWebView* view() const { return view_; }
  GtkWindow* window() const { return window_; }
  const WindowSpec& spec() const { return spec_; }
  void set_menu_bar(GtkWidget* bar);  // replaces the current one; the page keeps its size
  bool menu_removed() const { return menu_removed_; }
  void fire(const WindowEvent& event);
  int add_listener(const std::string& event);
  void remove_listener(const std::string& event, int id);

 private:
  // Runs `f` on the main thread while the window lives; fails once it is gone.
  template <class F>
  auto on_main(F&& f) -> Result<decltype(f())>;
  Status on_main_status(std::function<void()> f);

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);
  static void on_realize(GtkWidget*, gpointer self);
  static gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer self);
  static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_window_state(GtkWidget*, GdkEventWindowState*, gpointer self);
  static void on_scale(GObject*, GParamSpec*, gpointer self);
  static void on_composited_changed(GdkScreen*, gpointer self);
  static gboolean on_property(GtkWidget*, GdkEventProperty*, gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType, gpointer self);
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer self);
  static void on_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer self);
  static void on_responsive(GObject*, GParamSpec*, gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent, gpointer self);
  static gboolean on_view_draw(GtkWidget*, cairo_t*, gpointer self);
  static void on_uri(GObject*, GParamSpec*, gpointer self);
  static gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog*, gpointer self);
  static gboolean on_ipc(WebKitUserContentManager*, JSCValue*, WebKitScriptMessageReply*, gpointer self);

  void handle_ipc(const std::string& text, WebKitScriptMessageReply* reply, JSCContext* context);
  void process_failed(ProcessFailureKind kind);
  void destroyed();
  // Sizes asked of a window are its page's; the menu bar comes on top of them.
  int bar_height() const;
  void apply_size_hints();
  void move_frame_to(int x, int y);
  // The window manager's frame as it announced it; 0 on each side when it has not.
  Insets frame_extents();
  // The page's insets as known now, whether the window manager's answer about
  // the frame is still due, and the count of changes they were read at.
  struct InsetsReading {
    Insets insets;
    bool answer_due = false;
    uint64_t changes = 0;
  };
  InsetsReading read_insets();
  void changed();  // counts a change and wakes the callers waiting for one

  // The page's state, its reload keys and the error page (page_state.cpp).
  void watch_page_state();
  void style_menu_bar(GtkWidget* bar);
  static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, char* uri, GError*, gpointer self);
  static gboolean on_reload_key(GtkWidget*, GdkEventKey*, gpointer self);
  void show_error_page(const std::string& address, const std::string& headline, const std::string& detail);
  gboolean decide_error_page_close(WebKitNavigationPolicyDecision* decision);
  void page_committed();
  void page_load_changed(WebKitLoadEvent event);
  void place_trying_line();
  static void on_trying_room_resized(GtkWidget*, GdkRectangle* area, gpointer self);
  bool page_answers() const;
  void deliver(const PageQuestions::Delivery& delivery);  // evaluates the question where it listens
  struct Asked;                                           // a delivery whose evaluation is out
  void watch_answer(std::shared_ptr<Asked> asked, std::chrono::milliseconds after);
  void tell(PageQuestions::Due due);                      // the call-backs due, each posted to the main thread
  // A message box of the page's opened (whether it holds the answer clock)
  // or closed; the view takes no input meanwhile.
  bool page_box_opened(GtkWidget* box);
  void page_box_closed(GtkWidget* box, bool held_clock);
  // Answers every open box of the page's as cancelled, which closes it.
  void close_page_boxes();
  // The page says a question's evaluation reached it (its token, see deliver).
  static void on_question_runs(WebKitUserContentManager*, WebKitJavascriptResult* token, gpointer self);
  void page_process_gone(WebKitWebProcessTerminationReason reason);
  std::string shown_address() const;
  void reload_page();
  void show_kept_leaving_page(const std::string& address);
  struct PageState {
    bool error_page_coming = false;  // the error page was asked for and has not replaced the page yet
    bool error_page = false;         // the shown page is the error page of `failed_address`
    bool committed = false;          // a document was committed in the view
    bool process_gone = false;       // the web process ended; the shown page cannot run scripts
    bool http_error = false;         // the shown document came with an HTTP error status
    bool stuck = false;              // a question's evaluation has not come back in kAnswersWithin
    bool trying = false;             // a new load runs from the error page, which says so
    std::pair<int, int> trying_view_size;  // the view's width and height when that load started
    // When the latest load from the error page started (program clock), until
    // a page replaces the error page.
    std::optional<std::chrono::steady_clock::time_point> tried_at;
    std::string failed_address;
    ReturnCount process_returns;  // the loads after an end of the web process (reload_when_process_ends)
  } page_;
  PageQuestions questions_;  // put to the page and not yet told
  AnswerClock answer_clock_{kAnswersWithin};  // held by the message boxes of the questions' listeners
  std::vector<std::shared_ptr<Asked>> asked_out_;  // deliveries whose evaluation is out
  std::vector<GtkWidget*> page_boxes_;             // the page's message boxes open now
  bool view_had_focus_ = false;                    // when the page's first open box came

  GtkApp& app_;
  WindowSpec spec_;
  GtkWindow* window_ = nullptr;
  GtkWidget* box_ = nullptr;
  GtkWidget* menu_bar_ = nullptr;
  GtkWidget* trying_line_ = nullptr;  // over the error page while a new load runs
  WebKitWebView* view_ = nullptr;
  WebKitUserContentManager* ucm_ = nullptr;
  std::atomic<bool> alive_{false};
  std::mutex address_mutex_;
  std::optional<std::string> address_;  // the view's address, kept by on_uri
  bool fullscreen_ = false, maximized_ = false, minimized_ = false;
  bool focused_ = false;  // the program was told the window has the focus
  bool menu_removed_ = false;
  // Who held the keyboard when this window last became focusable.
  KeyboardHolder keyboard_holder_;
  bool full_redraw_due_ = false;  // the view's next draw is the full one that follows a partial one
  // The window manager was asked for the frame before the window was mapped
  // and has neither answered nor been waited for in vain.
  bool frame_answer_due_ = false;
  // Counts the changes of the window's state, of its announced frame, and its
  // end, which wake the callers waiting for one.
  std::atomic<uint64_t> changes_{0};
  std::optional<Insets> normal_frame_;  // the last frame seen while neither full screen nor maximized
  PhysicalPosition last_position_{};
  PhysicalSize last_size_{};
  std::vector<std::function<void(const WindowEvent&)>> handlers_;
  std::vector<std::function<void(ProcessFailureKind)>> failure_handlers_;
  std::map<std::string, std::set<int>> listeners_;  // page listeners of host events, per page load
  int next_listener_ = 1;
};

class GtkOpener : public Opener {
 public:
  Status open_url(const std::string& url) override;
};

class GtkDialogs : public Dialogs {
 public:
  explicit GtkDialogs(GtkApp& app) : app_(app) {}
  void save_file(const SaveDialogOptions& options, PathCallback done) override;
  void open_file(const OpenDialogOptions& options, PathCallback done) override;
  void message(const std::string& title, const std::string& text) override;
  void confirm(const ConfirmDialogOptions& options, ConfirmCallback done) override;

 private:
  GtkApp& app_;
};

class GtkMenus : public Menus {
 public:
  explicit GtkMenus(GtkApp& app) : app_(app) {}
  Status set_app_menu(const std::vector<MenuItem>& menu, std::function<void(const std::string& id)> on_event) override;
  // Builds the menu bar for one window (none when no menu is set).
  GtkWidget* build_bar(GtkWebWindow& window);

 private:
  GtkApp& app_;
  std::vector<MenuItem> menu_;
  std::shared_ptr<std::function<void(const std::string&)>> handler_;
  bool set_ = false;
};

// The X keysym (also GDK's keyval) of a key named as a Shortcut names it.
unsigned long keysym_of(const std::string& key);
// A Shortcut's modifiers as GTK's accelerators take them.
GdkModifierType accelerator_modifiers(uint32_t modifiers);

class X11Shortcuts : public GlobalShortcuts {
 public:
  explicit X11Shortcuts(GtkApp& app) : app_(app) {}
  ~X11Shortcuts() override;
  Status set_handler(Handler handler) override;
  Status register_shortcut(const Shortcut& shortcut) override;
  Status unregister_shortcut(const Shortcut& shortcut) override;
  bool is_registered(const Shortcut& shortcut) override;

 private:
  Status open_display();
  static gboolean on_x_event(gint fd, GIOCondition, gpointer self);
  void dispatch_pending();
  // Hands the queued key events to the handler: whether an event changed the layout.
  bool dispatch_queued();
  // The key that types the shortcut's key in the layout in use (0: none).
  unsigned keycode_of(const Shortcut& shortcut);
  // Moves each grab to the key that types its key now.
  void follow_layout();
  GtkApp& app_;
  void* display_ = nullptr;  // Display*
  std::unique_ptr<kv3::platform::X11KeyLayout> layout_;  // of display_
  guint watch_ = 0;
  Handler handler_;
  struct Grab {
    Shortcut shortcut;
    unsigned keycode;  // grabbed now; 0 when no key types it or another client holds it
    unsigned mask;
    unsigned down_keycode = 0;  // of the press under way, whose release ends it
  };
  std::vector<Grab> grabs_;
  std::mutex mutex_;
};

class GtkDeepLinks : public DeepLinks {
 public:
  GtkDeepLinks(std::vector<std::string> schemes, const std::vector<std::string>& args);
  Result<std::vector<std::string>> current() override;
  void on_open_url(std::function<void(const std::vector<std::string>&)> handler) override;
  // A second start's arguments (program path first).
  void handle_second_start(const std::vector<std::string>& args);
  // The one link of `args` when there is exactly one argument after the
  // program path and it is a URL of a configured scheme.
  std::optional<std::string> link_of(const std::vector<std::string>& args) const;

 private:
  std::vector<std::string> schemes_;
  std::mutex mutex_;
  std::vector<std::string> current_;
  std::vector<std::function<void(const std::vector<std::string>&)>> handlers_;
};

class GtkApp : public App {
 public:
  GtkApp(std::vector<std::string> args, Builder builder, HostConfig config);
  ~GtkApp() override;
  Status init();  // facilities in registration order; may exit(0) on a hand-over

  WindowPtr get_window(const std::string& label) override;
  std::vector<WindowPtr> windows() override;
  Result<WindowPtr> build_window(const WindowSpec& spec) override;
  Status emit_to(const std::string& label, const std::string& event, const Json& payload) override;
  Status emit_json_text_to(const std::string& label, const std::string& event,
                           const std::string& payload_json) override;
  std::vector<Monitor> monitors() override;
  std::optional<Monitor> primary_monitor() override;
  bool screen_composited() override;
  bool on_main_thread() const override { return std::this_thread::get_id() == main_thread_; }
  void post_to_main(std::function<void()> work) override;
  // Runs `work` at once on the main thread, else in one pass of its loop.
  void run_on_main(std::function<void()> work);
  Tasks& tasks() override { return tasks_; }
  void exit(int code) override;
  void restart() override;
  void hold_hand_overs(std::function<void()> on_held) override;
  void let_hand_overs_go() override;
  void serve_single_instance();  // hand-overs from later starts, on the main thread
  const Paths& paths() const override { return paths_; }
  const std::string& version() const override { return config_.version; }
  Opener& opener() override { return opener_; }
  Dialogs& dialogs() override { return dialogs_; }
  GlobalShortcuts& shortcuts() override { return shortcuts_; }
  Menus& menus() override { return menus_; }
  DeepLinks& deep_links() override { return deep_links_; }

  // --- backend internals (main thread) ---
  Result<int> run_loop();
  bool ensure_ready();  // the configured windows and setup, once
  bool pump_until(const std::function<bool()>& pred, std::chrono::milliseconds limit);
  // How often an exit (or a restart's) was asked, on the main thread; a test
  // process goes on after it.
  int exits_asked() const { return exits_asked_; }
  // Tests only: how many hand-overs later starts made, each try counted
  // (main thread).
  int hand_overs_received() const { return hand_overs_received_; }
  // The web context of a data folder (none: the program's own pages), made on
  // first use; fails naming the folder when it cannot be written.
  Result<WebKitWebContext*> context_for(const std::optional<std::filesystem::path>& data_directory);
  std::filesystem::path web_cache_folder(const std::filesystem::path& data_directory) const;
  // Tests only: the proxy and trusted certificate of contexts made later.
  const HostConfig& config() const { return config_; }
  const Builder& builder() const { return builder_; }
  GtkMenus& gtk_menus() { return menus_; }
  void window_gone(const std::string& label);
  void window_event(const WindowEvent& event);  // the app-wide hook
  // The road of every page call.
  const CallGate& gate() const { return gate_; }
  static Monitor to_monitor(GdkMonitor* m);

 private:
  static void serve_local(WebKitURISchemeRequest* request, gpointer self);
  void receive_hand_over(HandOver hand);
  void take_hand_over(const HandOver& hand);
  void turn_away_held_hand_overs();

  std::vector<std::string> args_;
  Builder builder_;
  HostConfig config_;
  Paths paths_;
  std::filesystem::path web_cache_root_;  // the user's cache folder + the identifier
  std::thread::id main_thread_;
  GMainLoop* loop_ = nullptr;
  std::optional<Failure> ready_failure_;
  int exit_code_ = 0;
  int exits_asked_ = 0;
  bool ready_done_ = false;
  bool realize_later_ = false;  // the configured windows are being built: realized after setup
  PoolTasks tasks_;
  GtkOpener opener_;
  GtkDialogs dialogs_;
  GtkMenus menus_;
  X11Shortcuts shortcuts_;
  GtkDeepLinks deep_links_;
  std::unique_ptr<SingleInstance> single_instance_;
  std::recursive_mutex windows_mutex_;
  std::vector<std::shared_ptr<GtkWebWindow>> windows_;
  std::map<std::string, WebKitWebContext*> contexts_;
  bool restarting_ = false;
  std::atomic<bool> ending_{false};  // an exit was asked: hand-overs are turned away
  // Hand-overs waiting while a hold is on (hold_hand_overs); main thread.
  int hand_over_holds_ = 0;
  std::function<void()> on_hand_over_held_;
  std::vector<HandOver> held_hand_overs_;  // by when their starts came
  guint keep_waiting_timer_ = 0;  // tells those waiting again and again
  // When the start of the newest link opened came (main thread).
  std::optional<std::chrono::steady_clock::time_point> newest_link_;
  int hand_overs_received_ = 0;
  CallGate gate_{*this, builder_, config_};
};

// Answers a request of the local-page scheme with `asset` (no-store, its
// policy header on HTML), or as not found when there is none.
void finish_local_request(WebKitURISchemeRequest* request, const std::optional<LocalAsset>& asset);

// Page scripts the host injects (top frame, document start).
extern const char* const kIpcWorld;      // the isolated world of the IPC plumbing
extern const char* const kIpcHandler;    // the script message handler's name
const char* ipc_world_script();          // isolated world
const char* page_api_script();           // main world: window.__KV3_HOST__
// A script for the isolated world that hands the page a host event, its
// detail the JSON text `detail_json` written as a JS string literal.
std::string host_event_script(const std::string& detail_json);
// Adds `source` to the top frame at document start, in `world` (null: the main world).
void add_top_frame_script(WebKitUserContentManager* ucm, const char* source, const char* world);
// The IPC road of a view: both scripts above and the script message handler
// with reply, whose messages go to `on_message(ucm, JSCValue*, reply, data)`.
void add_ipc_road(WebKitUserContentManager* ucm, GCallback on_message, gpointer data);
// Main world, before any script of the page: keeps which events the top
// window has listeners for, which `when_listening` asks.
const char* page_listeners_script();
// A script (main world) that runs `script` and gives true when the top window
// listens for `event`; else it runs nothing and gives false. Before `script`
// it posts `token` to the main world's handler kQuestionRunsHandler.
std::string when_listening(const std::string& event, const std::string& script, const std::string& token);
extern const char* const kQuestionRunsHandler;

// The program's icon as a GdkPixbuf (null when none is configured).
GdkPixbuf* icon_pixbuf(const HostConfig& config);

}  // namespace host::gtk
