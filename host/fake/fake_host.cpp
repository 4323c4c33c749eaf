/*
 * Keeps a desktop host in memory for tests: windows, dialogs, shortcuts, menus and links record
 * what was asked of them and can be told to fail. For window operations op is the gate, refusing a
 * closed window or a name set to fail before any state changes. Work for the main thread waits in
 * FakeApp's queue until pump, run_until or settle runs it on the calling thread, while FakeTasks
 * uses real threads. Window and dialog callbacks are called after the fake's own locks are
 * released, so they may call back into it.
 */
#include "fake_host.hpp"

#include <algorithm>

namespace host::fake {

// ---------------- FakeWindow ----------------

FakeWindow::FakeWindow(FakeApp& app, WindowSpec spec)
    : app_(app),
      spec_(std::move(spec)),
      url_(spec_.url),
      visible_(spec_.visible),
      focused_(spec_.focus && spec_.visible),
      fullscreen_(spec_.fullscreen),
      always_on_top_(spec_.always_on_top) {
  // Logical units are taken as pixels and any fraction is cut off: 740 by 590 stays 740 by 590
  // whatever the scale. A window that starts hidden also starts without focus, even if its spec
  // asks for it.
  size = {static_cast<int>(spec_.inner_size.width), static_cast<int>(spec_.inner_size.height)};
}

// Callers take mutex_ themselves only after this has returned. A refused call is not added to
// operations. The name is matched as a whole, argument included: failing "set_fullscreen(true)"
// leaves "set_fullscreen(false)" working.
Status FakeWindow::op(const std::string& name) {
  std::lock_guard lock(mutex_);
  if (destroyed_) return kv3::fail("window closed");
  if (failing_.count(name)) return kv3::fail(name + " failed");
  operations.push_back(name);
  return {};
}

Result<std::string> FakeWindow::url() {
  if (auto s = op("url"); !s) return s.failure();
  std::lock_guard lock(mutex_);
  if (!url_) return kv3::fail("page address unavailable");
  return *url_;
}

Status FakeWindow::eval(const std::string& script) {
  if (auto s = op("eval"); !s) return s;
  std::lock_guard lock(mutex_);
  evaluated.push_back(script);
  return {};
}

Status FakeWindow::ask_page(PageQuestion question) {
  // Questions share the name "eval" with scripts, so making eval fail makes questions fail too.
  if (auto s = op("eval"); !s) return s;
  std::lock_guard lock(mutex_);
  asked_leaving.push_back(question.user_leaving);
  // A page that cannot answer is not asked: the question's unheard callback is queued and the call
  // still succeeds.
  if (page_gone_ || unresponsive_) {
    tell({std::move(question.unheard)});
    return {};
  }
  deliver(questions_.ask(std::move(question)));
  return {};
}

// The page's word comes at once: the page hears the question where it listens.
void FakeWindow::deliver(const PageQuestions::Delivery& delivery) {
  // The script is recorded only where the page listens, but questions_ learns the outcome either
  // way.
  if (page_listens) evaluated.push_back(delivery.script);
  tell(questions_.delivered(delivery, page_listens));
}

void FakeWindow::tell(PageQuestions::Due due) {
  // Callbacks are queued rather than run here, because the callers hold mutex_ and a callback may
  // use this window again. Empty ones are skipped.
  for (auto& call : due)
    if (call) app_.post_to_main(std::move(call));
}

Status FakeWindow::emit(const std::string& event, const Json& payload) {
  return emit_json_text(event, payload.dump());
}

Status FakeWindow::emit_json_text(const std::string& event, const std::string& payload_json) {
  if (auto s = op("emit"); !s) return s;
  // Parsing without exceptions turns bad text into a failure. Since op ran first, "emit" stands in
  // operations even when the payload is refused.
  auto payload = Json::parse(payload_json, nullptr, false);
  if (payload.is_discarded()) return kv3::fail("the event payload is not JSON");
  std::lock_guard lock(mutex_);
  emitted.push_back({spec_.label, event, std::move(payload), payload_json});
  return {};
}

Status FakeWindow::show() {
  if (auto s = op("show"); !s) return s;
  visible_ = true;
  minimized_ = false;
  return {};
}
Status FakeWindow::show_below(Window& other) {
  // The other window's label is part of the name, so showing below "controls" is recorded, and can
  // be failed, as "show_below:controls".
  if (auto s = op("show_below:" + other.label()); !s) return s;
  visible_ = true;
  minimized_ = false;
  return {};
}
Status FakeWindow::raise() { return op("raise"); }
Status FakeWindow::hide() {
  if (auto s = op("hide"); !s) return s;
  visible_ = false;
  return {};
}
Status FakeWindow::set_focus() {
  if (auto s = op("set_focus"); !s) return s;
  focused_ = true;
  return {};
}

Status FakeWindow::close() {
  if (auto s = op("close"); !s) return s;
  WindowEvent ev{WindowEvent::Kind::CloseRequested, spec_.label};
  fire(ev);
  last_close_prevented_ = *ev.prevent_close;
  // An unprevented close adds "close" and then "destroy" to operations. A prevented one still
  // returns success and leaves the window open.
  if (!last_close_prevented_) return destroy();
  return {};
}

Status FakeWindow::destroy() {
  if (auto s = op("destroy"); !s) return s;
  {
    std::lock_guard lock(mutex_);
    // From here on op fails with "window closed", so a second destroy stops at its first line and
    // Destroyed is not sent again.
    destroyed_ = true;
  }
  state_changed();  // a thread waiting for a change learns the window is gone
  // remove_window drops the app's reference, so this one keeps the window alive while its handlers
  // run.
  auto self = shared_from_this();
  // The window leaves the list before the event goes out, so a handler that looks up the label no
  // longer finds it and can build a new window under it.
  app_.remove_window(spec_.label);
  WindowEvent ev{WindowEvent::Kind::Destroyed, spec_.label};
  for (auto& h : handlers_) h(ev);
  return {};
}

Status FakeWindow::minimize() {
  if (auto s = op("minimize"); !s) return s;
  minimized_ = true;
  state_changed();
  return {};
}
Status FakeWindow::unminimize() {
  if (auto s = op("unminimize"); !s) return s;
  minimized_ = false;
  state_changed();
  return {};
}
Status FakeWindow::maximize() {
  if (auto s = op("maximize"); !s) return s;
  maximized_ = true;
  state_changed();
  return {};
}
Status FakeWindow::unmaximize() {
  if (auto s = op("unmaximize"); !s) return s;
  maximized_ = false;
  state_changed();
  return {};
}
Status FakeWindow::set_fullscreen(bool on) {
  if (auto s = op(on ? "set_fullscreen(true)" : "set_fullscreen(false)"); !s) return s;
  // With ignores_fullscreen set, the request is recorded and succeeds but the state stays as it
  // was.
  if (!ignores_fullscreen) enter_fullscreen(on);
  return {};
}
void FakeWindow::enter_fullscreen(bool on) {
  fullscreen_ = on;
  state_changed();
}
void FakeWindow::state_changed() {
  // The count goes up before the clock wakes its waiters, so a woken thread finds the new count.
  ++changes_;
  app_.clock()->notify();
}
Status FakeWindow::set_always_on_top(bool on) {
  if (auto s = op(on ? "set_always_on_top(true)" : "set_always_on_top(false)"); !s) return s;
  always_on_top_ = on;
  return {};
}
Status FakeWindow::set_ignore_cursor_events(bool on) {
  if (auto s = op("set_ignore_cursor_events"); !s) return s;
  ignore_cursor_ = on;
  return {};
}
Status FakeWindow::set_focusable(bool on) {
  if (auto s = op(on ? "set_focusable(true)" : "set_focusable(false)"); !s) return s;
  focusable_ = on;
  if (!on) focused_ = false;  // it gives the keyboard back
  return {};
}
Status FakeWindow::set_skip_taskbar(bool skip) {
  if (auto s = op("set_skip_taskbar"); !s) return s;
  skip_taskbar_ = skip;
  return {};
}
Status FakeWindow::start_dragging() { return op("start_dragging"); }
Status FakeWindow::set_title(const std::string& title) {
  if (auto s = op("set_title"); !s) return s;
  spec_.title = title;
  return {};
}
Status FakeWindow::set_position(PhysicalPosition p) {
  if (auto s = op("set_position"); !s) return s;
  position = p;
  return {};
}
Status FakeWindow::set_size(PhysicalSize sz) {
  if (auto s = op("set_size"); !s) return s;
  size = sz;
  return {};
}
Status FakeWindow::set_min_size(std::optional<LogicalSize> sz) {
  if (auto s = op("set_min_size"); !s) return s;
  spec_.min_inner_size = sz;
  return {};
}
Status FakeWindow::center() { return op("center"); }
Status FakeWindow::remove_menu() {
  if (auto s = op("remove_menu"); !s) return s;
  menu_removed_ = true;
  return {};
}

// Queries pass through op like the changes do: each is recorded under its name, can be made to
// fail, and is refused once the window is destroyed.
#define KV3_FAKE_QUERY(name, expr)         \
  if (auto s = op(name); !s) return s.failure(); \
  return expr;

Result<bool> FakeWindow::is_visible() { KV3_FAKE_QUERY("is_visible", visible_) }
Result<bool> FakeWindow::is_minimized() { KV3_FAKE_QUERY("is_minimized", minimized_) }
Result<bool> FakeWindow::is_maximized() { KV3_FAKE_QUERY("is_maximized", maximized_) }
Result<bool> FakeWindow::is_fullscreen() { KV3_FAKE_QUERY("is_fullscreen", fullscreen_) }
Result<bool> FakeWindow::is_always_on_top() { KV3_FAKE_QUERY("is_always_on_top", always_on_top_) }
Result<bool> FakeWindow::is_focused() { KV3_FAKE_QUERY("is_focused", focused_) }
Result<PhysicalPosition> FakeWindow::outer_position() { KV3_FAKE_QUERY("outer_position", position) }
// No window frame is modelled: the outer and inner queries return the same position, and likewise
// the same size.
Result<PhysicalPosition> FakeWindow::inner_position() { KV3_FAKE_QUERY("inner_position", position) }
Result<PhysicalSize> FakeWindow::inner_size() { KV3_FAKE_QUERY("inner_size", size) }
Result<PhysicalSize> FakeWindow::outer_size() { KV3_FAKE_QUERY("outer_size", size) }
Result<Insets> FakeWindow::page_insets() { KV3_FAKE_QUERY("page_insets", insets) }
Result<double> FakeWindow::scale_factor() { KV3_FAKE_QUERY("scale_factor", scale) }
Result<std::optional<Monitor>> FakeWindow::current_monitor() { KV3_FAKE_QUERY("current_monitor", monitor) }
#undef KV3_FAKE_QUERY

void FakeWindow::on_event(std::function<void(const WindowEvent&)> handler) { handlers_.push_back(std::move(handler)); }

Status FakeWindow::on_process_failure(std::function<void(ProcessFailureKind)> handler) {
  // When this operation is set to fail, the handler is not kept and later crashes do not reach it.
  if (auto s = op("on_process_failure"); !s) return s;
  failure_handlers_.push_back(std::move(handler));
  return {};
}

Status FakeWindow::load_url(const std::string& target) {
  if (auto s = op("load_url"); !s) return s;
  navigate(target);
  return {};
}

bool FakeWindow::navigate(const std::string& target) {
  // Runs before mutex_ is taken, so the hook may query this window. A refusal leaves the address
  // and page state untouched; load_url reports success either way.
  if (spec_.on_navigation && !spec_.on_navigation(target)) return false;
  std::lock_guard lock(mutex_);
  url_ = target;
  // A new document replaces a page lost to a crash, but an unresponsive window stays so until
  // responds_again.
  page_gone_ = false;
  // The new document commits and loads at once.
  questions_.replaced();
  tell(questions_.loaded());
  return true;
}

// Sets the address directly, without asking on_navigation or telling questions_. With nullopt,
// url() fails as unavailable.
void FakeWindow::set_url(std::optional<std::string> u) {
  std::lock_guard lock(mutex_);
  url_ = std::move(u);
  page_gone_ = false;
}

Result<bool> FakeWindow::page_can_answer() {
  // This does not pass through op, so it is not recorded and also answers for a closed window.
  std::lock_guard lock(mutex_);
  return !page_gone_ && !unresponsive_;
}

void FakeWindow::responds_again() {
  std::lock_guard lock(mutex_);
  unresponsive_ = false;
}

void FakeWindow::fail_operation(const std::string& name, bool fail) {
  std::lock_guard lock(mutex_);
  if (fail) failing_.insert(name);
  else failing_.erase(name);
}

int FakeWindow::add_listener(const std::string& event) {
  std::lock_guard lock(mutex_);
  // One counter serves all events, so an id is unique within the window, not just within its
  // event.
  int id = next_listener_++;
  listeners_[event].insert(id);
  return id;
}

void FakeWindow::remove_listener(const std::string& event, int id) {
  std::lock_guard lock(mutex_);
  auto it = listeners_.find(event);
  // An unknown event or id is ignored. An event that loses its last listener stays in the map with
  // an empty set.
  if (it != listeners_.end()) it->second.erase(id);
}

std::map<std::string, std::set<int>> FakeWindow::listeners() {
  std::lock_guard lock(mutex_);
  return listeners_;
}

void FakeWindow::fire(const WindowEvent& event) {
  WindowEvent ev = event;
  // The window puts its own label on the event, whatever the caller filled in.
  ev.label = spec_.label;
  for (auto& h : handlers_) h(ev);
  // Handlers saw the copy. If its close flag is a separate object, the value is written back so
  // that close() reads what they decided.
  if (ev.prevent_close != event.prevent_close) *event.prevent_close = *ev.prevent_close;
}

void FakeWindow::crash(ProcessFailureKind kind) {
  {
    std::lock_guard lock(mutex_);
    if (kind == ProcessFailureKind::RenderProcessExited) page_gone_ = true;
    if (kind == ProcessFailureKind::RenderProcessUnresponsive) unresponsive_ = true;
    // Both states block answers, so questions still waiting are settled as unanswerable; other
    // failure kinds leave them alone unless the page was already in one of these states.
    if (page_gone_ || unresponsive_) tell(questions_.cannot_answer());
  }
  // The lock is released by now, so a handler may load a new page or query the window.
  for (auto& h : failure_handlers_) h(kind);
}

// ---------------- FakeTasks ----------------

FakeTasks::~FakeTasks() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    // Each thread takes mutex_ when its work ends, so joining under the lock would deadlock. The
    // threads are moved out first and joined after it is released.
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
}

void FakeTasks::start(std::function<void()> work) {
  std::lock_guard lock(mutex_);
  // Counted before the thread exists, so a task that has not begun yet already shows as running.
  ++running_;
  threads_.emplace_back([this, work = std::move(work)] {
    work();
    std::lock_guard l(mutex_);
    --running_;
    done_.notify_all();
  });
}

// Both kinds get a thread of their own, so a blocking task does not hold up the others.
void FakeTasks::spawn(std::function<void()> work) { start(std::move(work)); }
void FakeTasks::spawn_blocking(std::function<void()> work) { start(std::move(work)); }

int FakeTasks::running() const {
  std::lock_guard lock(mutex_);
  return running_;
}

// ---------------- facilities ----------------

Status FakeOpener::open_url(const std::string& url) {
  std::lock_guard lock(mutex);
  if (fail) return kv3::fail("no handler for " + url);
  opened.push_back(url);
  return {};
}

void FakeDialogs::save_file(const SaveDialogOptions& options, PathCallback done) {
  answer_path([&] { saves_shown.push_back(options); }, std::move(done));
}

void FakeDialogs::open_file(const OpenDialogOptions& options, PathCallback done) {
  answer_path([&] { opens_shown.push_back(options); }, std::move(done));
}

// Serves both file dialogs; record_shown adds to the right list under the lock. A queued answer
// wins over hold, and only without one is the callback kept back. With neither, done gets nullopt
// at once.
void FakeDialogs::answer_path(const std::function<void()>& record_shown, PathCallback done) {
  std::optional<std::filesystem::path> answer;
  {
    std::lock_guard lock(mutex);
    record_shown();
    if (answers.empty() && hold) {
      held.push_back(std::move(done));
      return;
    }
    if (!answers.empty()) {
      answer = answers.front();
      answers.pop_front();
    }
  }
  // Called without the lock, so done may open the next dialog.
  done(answer);
}

void FakeDialogs::message(const std::string& title, const std::string& text) {
  std::lock_guard lock(mutex);
  messages.emplace_back(title, text);
}

void FakeDialogs::confirm(const ConfirmDialogOptions& options, ConfirmCallback done) {
  bool ok = false;
  {
    std::lock_guard lock(mutex);
    confirms_shown.push_back(options);
    // Here holding comes first, unlike in the file dialogs: while hold_confirms is set, queued
    // answers stay in their queue.
    if (hold_confirms) {
      held_confirms.push_back(std::move(done));
      return;
    }
    // Without a queued answer the reply is false.
    if (!confirm_answers.empty()) {
      ok = confirm_answers.front();
      confirm_answers.pop_front();
    }
  }
  done(ok);
}

void FakeDialogs::answer_confirm(bool ok) {
  ConfirmCallback done;
  {
    std::lock_guard lock(mutex);
    // Held questions are answered oldest first; with none held the call does nothing.
    if (held_confirms.empty()) return;
    done = std::move(held_confirms.front());
    held_confirms.pop_front();
  }
  done(ok);
}

size_t FakeDialogs::held_confirm_count() {
  std::lock_guard lock(mutex);
  return held_confirms.size();
}

Status FakeShortcuts::set_handler(Handler h) {
  if (fail_set_handler) return kv3::fail("global shortcuts unavailable");
  handler = std::move(h);
  return {};
}
Status FakeShortcuts::register_shortcut(const Shortcut& s) {
  // Refused attempts count too, so attempts can exceed the number registered.
  ++attempts;
  if (fail_register) return kv3::fail("shortcut is taken");
  registered.push_back(s);
  return {};
}
Status FakeShortcuts::unregister_shortcut(const Shortcut& s) {
  if (fail_unregister) return kv3::fail("shortcut was not registered");
  // Removes every equal entry, so a shortcut registered twice is gone after one call. One that was
  // not registered still counts as success.
  registered.erase(std::remove(registered.begin(), registered.end(), s), registered.end());
  return {};
}
bool FakeShortcuts::is_registered(const Shortcut& s) {
  return std::find(registered.begin(), registered.end(), s) != registered.end();
}
void FakeShortcuts::press(const Shortcut& s, ShortcutState state) {
  // The handler hears any shortcut passed in, registered or not; before set_handler a press is
  // ignored.
  if (handler) handler(s, state);
}

Status FakeMenus::set_app_menu(const std::vector<MenuItem>& m, std::function<void(const std::string&)> on_event) {
  // On failure the earlier menu and its handler stay in place.
  if (fail) return kv3::fail("menu could not be set");
  menu = m;
  handler = std::move(on_event);
  return {};
}

Result<std::vector<std::string>> FakeDeepLinks::current() {
  if (fail_current) return kv3::fail("deep links unavailable");
  return start_links;
}
void FakeDeepLinks::on_open_url(std::function<void(const std::vector<std::string>&)> h) {
  handlers.push_back(std::move(h));
}
void FakeDeepLinks::open(const std::vector<std::string>& urls) {
  // Handlers each get the whole list of links, in the order they were added.
  for (auto& h : handlers) h(urls);
}

// ---------------- FakeApp ----------------

FakeApp::FakeApp(Paths paths, std::string version)
    : paths_(std::move(paths)), version_(std::move(version)), main_thread_(std::this_thread::get_id()) {
  // One primary 1920 by 1080 monitor is there from the start, until a test changes the list.
  monitor_list.push_back(Monitor{"DP-1", {0, 0}, {1920, 1080}, {0, 0}, {1920, 1040}, 1.0, true});
}

FakeApp::~FakeApp() {
  // Let running tasks finish their main-thread calls before the queue goes away.
  settle(std::chrono::seconds(5));
}

WindowPtr FakeApp::get_window(const std::string& label) { return window(label); }

std::shared_ptr<FakeWindow> FakeApp::window(const std::string& label) {
  std::lock_guard lock(windows_mutex_);
  for (auto& w : windows_)
    if (w->label() == label) return w;
  return nullptr;
}

std::vector<WindowPtr> FakeApp::windows() {
  std::lock_guard lock(windows_mutex_);
  // Returns a copy that shares ownership, so a caller can destroy windows while walking it.
  return {windows_.begin(), windows_.end()};
}

void FakeApp::hold_builds() {
  std::lock_guard lock(builds_mutex_);
  builds_held_ = true;
}

void FakeApp::let_builds_go() {
  {
    std::lock_guard lock(builds_mutex_);
    builds_held_ = false;
  }
  builds_let_go_.notify_all();
}

Result<WindowPtr> FakeApp::build_window(const WindowSpec& spec) {
  {
    std::unique_lock held(builds_mutex_);
    // A held build blocks its caller, so let_builds_go has to come from another thread. The wait
    // precedes windows_mutex_, which leaves lookups free meanwhile.
    builds_let_go_.wait(held, [&] { return !builds_held_; });
  }
  std::lock_guard lock(windows_mutex_);
  if (refuse_builds) return kv3::fail("the host refused the window");
  // window() locks windows_mutex_ again on this thread, so that mutex has to be a recursive one.
  if (window(spec.label)) return kv3::fail("a window labelled " + spec.label + " already exists");
  if (!spec.owner_label.empty() && !window(spec.owner_label)) return kv3::fail("the owner window is gone");
  auto w = std::make_shared<FakeWindow>(*this, spec);
  // Applied before the window is listed, so even its first operation can fail.
  for (const auto& op : fail_on_new_windows) w->fail_operation(op);
  windows_.push_back(w);
  built_specs.push_back(spec);
  return WindowPtr(w);
}

void FakeApp::remove_window(const std::string& label) {
  std::lock_guard lock(windows_mutex_);
  windows_.erase(std::remove_if(windows_.begin(), windows_.end(), [&](auto& w) { return w->label() == label; }),
                 windows_.end());
}

Status FakeApp::emit_to(const std::string& label, const std::string& event, const Json& payload) {
  return emit_json_text_to(label, event, payload.dump());
}

Status FakeApp::emit_json_text_to(const std::string& label, const std::string& event, const std::string& payload_json) {
  auto w = window(label);
  if (!w) return kv3::fail("no window labelled " + label);
  // The window records the event first, and host_events gains it only if that succeeded. An event
  // sent through the app thus appears in both lists.
  if (auto s = w->emit_json_text(event, payload_json); !s) return s;
  std::lock_guard lock(windows_mutex_);
  host_events.push_back({label, event, Json::parse(payload_json), payload_json});
  return {};
}

std::vector<Monitor> FakeApp::monitors() { return monitor_list; }

std::optional<Monitor> FakeApp::primary_monitor() {
  for (auto& m : monitor_list)
    if (m.primary) return m;
  return std::nullopt;
}

bool FakeApp::screen_composited() { return composited; }

void FakeApp::set_composited(bool now) {
  composited = now;
  // windows() hands over a copy, so a handler may close or build windows during the loop.
  for (const auto& w : windows()) {
    WindowEvent ev{WindowEvent::Kind::CompositingChanged, w->label()};
    ev.composited = now;
    std::static_pointer_cast<FakeWindow>(w)->fire(ev);
  }
}

// The main thread is whichever thread constructed this object.
bool FakeApp::on_main_thread() const { return std::this_thread::get_id() == main_thread_; }

void FakeApp::post_to_main(std::function<void()> work) {
  {
    std::lock_guard lock(queue_mutex_);
    queue_.push_back(std::move(work));
  }
  queue_changed_.notify_all();
}

// Only records the request: the call returns and the program goes on.
void FakeApp::exit(int code) { exits.push_back(code); }
void FakeApp::restart() { ++restarts; }
void FakeApp::hold_hand_overs(std::function<void()> on_held) {
  ++hand_over_holds;
  on_hand_over_held = std::move(on_held);
}
void FakeApp::let_hand_overs_go() {
  // Holds nest: after two holds the first release brings the count to 1 and does nothing, and the
  // second reaches 0 and calls the hook.
  if (--hand_over_holds == 0 && on_hand_overs_let_go) on_hand_overs_let_go();
}

int FakeApp::pump() {
  int ran = 0;
  for (;;) {
    std::function<void()> work;
    {
      std::lock_guard lock(queue_mutex_);
      if (queue_.empty()) return ran;
      work = std::move(queue_.front());
      queue_.pop_front();
    }
    // Runs without the lock so that work can post more. Anything it posts is run in this same pump
    // and counted.
    work();
    ++ran;
  }
}

bool FakeApp::run_until(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    pump();
    // Tested before the deadline, so even a zero limit gives one pump and one test.
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::unique_lock lock(queue_mutex_);
    // A short wait rather than an open one, because the predicate may depend on state that changes
    // without a post to the queue.
    queue_changed_.wait_for(lock, std::chrono::milliseconds(2));
  }
}

bool FakeApp::settle(std::chrono::milliseconds limit) {
  return run_until(
      [&] {
        std::lock_guard lock(queue_mutex_);
        // The tasks are checked before the queue: a task counts as running until its work returns,
        // so what it posted is already queued by then. The pool is optional and counts as idle
        // when absent.
        return tasks_.idle() && (!pool_ || pool_->idle()) && queue_.empty();
      },
      limit);
}

}  // namespace host::fake
