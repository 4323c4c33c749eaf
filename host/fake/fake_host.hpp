#pragma once
// In-memory host for tests: records windows, specs, evaluated scripts, emitted
// events and opened addresses; injects failures. Main-thread work runs on the
// thread that created the FakeApp (the test's), when the test pumps it.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <thread>

#include "host/app.hpp"
#include "host/page_questions.hpp"
#include "host/task_pool.hpp"

namespace host::fake {

struct Emitted {
  std::string label;
  std::string event;
  Json payload;
  std::string text;  // the payload's JSON text as sent
};

class FakeApp;

class FakeWindow : public Window, public std::enable_shared_from_this<FakeWindow> {
 public:
  FakeWindow(FakeApp& app, WindowSpec spec);
  const std::string& label() const override { return spec_.label; }
  const WindowSpec& spec() const { return spec_; }

  Result<std::string> url() override;
  // False once the web process exited, until the next page, and while it is
  // reported not answering.
  Result<bool> page_can_answer() override;
  // Records the question's script in `evaluated` when the page can answer and
  // listens; fails as "eval" does. The question follows the page as the real
  // host's does: `navigate` replaces the document and loads the new one at
  // once, `crash` ends or stops the page.
  Status ask_page(PageQuestion question) override;
  Status eval(const std::string& script) override;
  Status load_url(const std::string& url) override;  // as `navigate`, recorded as "load_url"
  Status emit(const std::string& event, const Json& payload) override;
  Status emit_json_text(const std::string& event, const std::string& payload_json) override;
  Status show() override;
  Status show_below(Window& other) override;  // recorded as "show_below:<other's label>"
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

  // --- test controls ---
  // The page moves to `url` (as if the user navigated; the navigation handler is asked first).
  bool navigate(const std::string& url);
  void set_url(std::optional<std::string> url);  // nullopt: address unreadable
  void fail_operation(const std::string& op, bool fail = true);  // "eval", "show", "emit", "close", ...
  void fire(const WindowEvent& event);           // delivers to handlers
  void crash(ProcessFailureKind kind);           // process-failure handlers
  void responds_again();                         // after crash(RenderProcessUnresponsive)
  // Whether the page listens for the questions `ask_page` puts to it.
  std::atomic<bool> page_listens{true};
  // Set: full screen is asked in vain, as without a window manager, until
  // `enter_fullscreen` carries it out as a late window manager would.
  std::atomic<bool> ignores_fullscreen{false};
  void enter_fullscreen(bool on);
  // The page's event listeners, as the host's own commands add and remove them.
  int add_listener(const std::string& event);
  void remove_listener(const std::string& event, int id);
  std::map<std::string, std::set<int>> listeners();
  bool prevented_last_close() const { return last_close_prevented_; }
  bool menu_removed() const { return menu_removed_; }
  bool destroyed() const { return destroyed_; }
  bool ignores_cursor() const { return ignore_cursor_; }
  bool always_on_top() const { return always_on_top_; }
  bool focusable() const { return focusable_; }
  bool skips_taskbar() const { return skip_taskbar_; }
  std::optional<Monitor> monitor;  // what current_monitor answers
  std::vector<std::string> evaluated;      // scripts, in order
  // Of each question put, whether it was put for the user's leaving, in order.
  std::vector<bool> asked_leaving;
  // A copy of `evaluated` taken under the window's lock (other threads may
  // be evaluating scripts meanwhile).
  std::vector<std::string> evaluated_scripts() {
    std::lock_guard lock(mutex_);
    return evaluated;
  }
  std::vector<Emitted> emitted;            // events emitted to this window
  std::vector<std::string> operations;     // "show", "hide", "set_focus", ... in order
  // The operations that begin with `prefix`, read under the window's lock.
  std::vector<std::string> operations_named(std::string_view prefix) {
    std::lock_guard lock(mutex_);
    std::vector<std::string> named;
    for (const auto& o : operations)
      if (o.starts_with(prefix)) named.push_back(o);
    return named;
  }
  PhysicalPosition position{100, 100};
  PhysicalSize size{800, 600};  // the page's
  Insets insets;                // what page_insets answers
  double scale = 1.0;

 private:
  Status op(const std::string& name);
  FakeApp& app_;
  WindowSpec spec_;
  std::optional<std::string> url_;
  bool page_gone_ = false;
  bool unresponsive_ = false;
  PageQuestions questions_;
  void deliver(const PageQuestions::Delivery& delivery);  // under mutex_
  void tell(PageQuestions::Due due);                      // posted to the main thread
  std::set<std::string> failing_;
  std::vector<std::function<void(const WindowEvent&)>> handlers_;
  std::vector<std::function<void(ProcessFailureKind)>> failure_handlers_;
  void state_changed();  // counts a change and wakes the app's clock
  bool visible_, minimized_ = false, maximized_ = false, focused_ = false;
  std::atomic<bool> fullscreen_;
  std::atomic<uint64_t> changes_{0};
  bool always_on_top_, ignore_cursor_ = false, menu_removed_ = false, destroyed_ = false;
  bool last_close_prevented_ = false;
  bool focusable_ = true, skip_taskbar_ = false;
  std::map<std::string, std::set<int>> listeners_;
  int next_listener_ = 1;
  std::mutex mutex_;
};

class FakeTasks : public Tasks {
 public:
  ~FakeTasks() override;
  void spawn(std::function<void()> work) override;
  void spawn_blocking(std::function<void()> work) override;
  int running() const;
  bool idle() const { return running() == 0; }

 private:
  void start(std::function<void()> work);
  mutable std::mutex mutex_;
  std::condition_variable done_;
  std::vector<std::thread> threads_;
  int running_ = 0;
};

// The real pools, with a count of the tasks not yet ended, so that settle()
// and the app's end wait for them too: a pool thread is detached, and one
// still at work when the test's app goes would use it after it is gone.
class CountedPoolTasks : public Tasks {
 public:
  explicit CountedPoolTasks(int running) : pool_(running) {}
  void spawn(std::function<void()> work) override { pool_.spawn(counted(std::move(work))); }
  void spawn_blocking(std::function<void()> work) override { pool_.spawn_blocking(counted(std::move(work))); }
  bool idle() const { return unended_->load() == 0; }

 private:
  std::function<void()> counted(std::function<void()> work) {
    unended_->fetch_add(1);
    return [unended = unended_, work = std::move(work)] {
      struct Ended {
        std::atomic<int>& count;
        ~Ended() { count.fetch_sub(1); }
      } ended{*unended};
      work();
    };
  }
  std::shared_ptr<std::atomic<int>> unended_ = std::make_shared<std::atomic<int>>(0);
  PoolTasks pool_;
};

class FakeOpener : public Opener {
 public:
  Status open_url(const std::string& url) override;
  std::vector<std::string> opened;
  bool fail = false;
  std::mutex mutex;
};

class FakeDialogs : public Dialogs {
 public:
  void save_file(const SaveDialogOptions& options, PathCallback done) override;
  void open_file(const OpenDialogOptions& options, PathCallback done) override;
  void message(const std::string& title, const std::string& text) override;
  // Confirmations: answered from `confirm_answers` in order (Cancel when none
  // is left), or kept in `held_confirms` while `hold_confirms` is set, for the
  // test to answer with `answer_confirm`.
  void confirm(const ConfirmDialogOptions& options, ConfirmCallback done) override;
  void answer_confirm(bool ok);
  size_t held_confirm_count();
  std::deque<bool> confirm_answers;
  bool hold_confirms = false;
  std::vector<ConfirmDialogOptions> confirms_shown;
  std::deque<ConfirmCallback> held_confirms;
  // Scripted answers, taken in order; when none is left the dialog is cancelled,
  // or, with `hold` set, stays open until the test answers it from `held`.
  std::deque<std::optional<std::filesystem::path>> answers;
  bool hold = false;
  std::vector<PathCallback> held;
  std::vector<SaveDialogOptions> saves_shown;
  std::vector<OpenDialogOptions> opens_shown;
  std::vector<std::pair<std::string, std::string>> messages;
  std::mutex mutex;

 private:
  // Both file dialogs: notes the dialog shown (under the lock), then answers
  // with the next scripted path, or holds the answer.
  void answer_path(const std::function<void()>& record_shown, PathCallback done);
};

class FakeShortcuts : public GlobalShortcuts {
 public:
  Status set_handler(Handler handler) override;
  Status register_shortcut(const Shortcut& s) override;
  Status unregister_shortcut(const Shortcut& s) override;
  bool is_registered(const Shortcut& s) override;
  void press(const Shortcut& s, ShortcutState state = ShortcutState::Pressed);
  Handler handler;
  std::vector<Shortcut> registered;
  bool fail_register = false, fail_unregister = false, fail_set_handler = false;
  int attempts = 0;  // calls of register_shortcut, refused ones included
};

class FakeMenus : public Menus {
 public:
  Status set_app_menu(const std::vector<MenuItem>& menu, std::function<void(const std::string&)> on_event) override;
  std::vector<MenuItem> menu;
  std::function<void(const std::string&)> handler;
  bool fail = false;
};

class FakeDeepLinks : public DeepLinks {
 public:
  Result<std::vector<std::string>> current() override;
  void on_open_url(std::function<void(const std::vector<std::string>&)> handler) override;
  void open(const std::vector<std::string>& urls);  // as the facility's event
  std::vector<std::string> start_links;
  bool fail_current = false;
  std::vector<std::function<void(const std::vector<std::string>&)>> handlers;
};

class FakeApp : public App {
 public:
  explicit FakeApp(Paths paths = {}, std::string version = "1.0.0-preview.22");
  ~FakeApp() override;

  WindowPtr get_window(const std::string& label) override;
  std::vector<WindowPtr> windows() override;
  Result<WindowPtr> build_window(const WindowSpec& spec) override;
  Status emit_to(const std::string& label, const std::string& event, const Json& payload) override;
  Status emit_json_text_to(const std::string& label, const std::string& event,
                           const std::string& payload_json) override;
  std::vector<Monitor> monitors() override;
  std::optional<Monitor> primary_monitor() override;
  bool screen_composited() override;
  bool on_main_thread() const override;
  void post_to_main(std::function<void()> work) override;
  Tasks& tasks() override { return pool_ ? static_cast<Tasks&>(*pool_) : tasks_; }
  void exit(int code) override;
  void restart() override;
  void hold_hand_overs(std::function<void()> on_held) override;
  void let_hand_overs_go() override;
  const Paths& paths() const override { return paths_; }
  const std::string& version() const override { return version_; }
  Opener& opener() override { return opener_; }
  Dialogs& dialogs() override { return dialogs_; }
  GlobalShortcuts& shortcuts() override { return shortcuts_; }
  Menus& menus() override { return menus_; }
  DeepLinks& deep_links() override { return deep_links_; }

  // --- test controls ---
  // From now on, tasks run on the real pools with `running` command threads.
  void use_task_pool(int running) { pool_ = std::make_unique<CountedPoolTasks>(running); }
  int tasks_running() const { return tasks_.running(); }  // of the fake tasks
  std::shared_ptr<FakeWindow> window(const std::string& label);  // typed lookup
  void remove_window(const std::string& label);                   // after destroy
  // While held, a window's build waits on its caller's thread until the
  // builds are let go: a test acts while a build is under way.
  void hold_builds();
  void let_builds_go();
  // A compositing manager starts or stops: every window hears it.
  void set_composited(bool composited);
  // Runs queued main-thread work; returns how many items ran.
  int pump();
  // Pumps until pred() holds or `limit` passes (real time). Returns pred().
  bool run_until(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Pumps until no task runs and the main queue is empty.
  bool settle(std::chrono::milliseconds limit = std::chrono::seconds(10));

  std::vector<WindowSpec> built_specs;  // every successful build, in order
  std::vector<Emitted> host_events;     // every emit_to, in order
  std::vector<int> exits;               // exit codes asked for
  int restarts = 0;
  // Holds of later starts' hand-overs now on, what the last asked to run as
  // one begins to wait, and what a test runs as the last hold is let go.
  std::atomic<int> hand_over_holds{0};
  std::function<void()> on_hand_over_held;
  std::function<void()> on_hand_overs_let_go;
  bool refuse_builds = false;
  // Operations that fail on every window built from now on ("on_process_failure", ...).
  std::set<std::string> fail_on_new_windows;
  std::vector<Monitor> monitor_list;
  std::atomic<bool> composited{true};
  Paths paths_;
  FakeOpener opener_;
  FakeDialogs dialogs_;
  FakeShortcuts shortcuts_;
  FakeMenus menus_;
  FakeDeepLinks deep_links_;

 private:
  friend class FakeWindow;
  std::string version_;
  std::thread::id main_thread_;
  std::recursive_mutex windows_mutex_;
  std::mutex builds_mutex_;
  std::condition_variable builds_let_go_;
  bool builds_held_ = false;
  std::vector<std::shared_ptr<FakeWindow>> windows_;
  std::mutex queue_mutex_;
  std::condition_variable queue_changed_;
  std::deque<std::function<void()>> queue_;
  FakeTasks tasks_;
  std::unique_ptr<CountedPoolTasks> pool_;
};

// A responder that records the reply.
class RecordingResponder : public Responder {
 public:
  std::optional<Json> value;
  std::optional<std::string> text;  // the JSON text of an ordered reply
  std::optional<std::string> error;
  int sends = 0;

 protected:
  void send_value(const Json& v) override { value = v; ++sends; }
  void send_json_text(const std::string& t) override {
    text = t;
    value = Json::parse(t);
    ++sends;
  }
  void send_error(const std::string& m) override { error = m; ++sends; }
};

}  // namespace host::fake
