#pragma once
// The web-view host's application: state registry, windows by label, events,
// main-thread dispatch, task runtime, exit and restart, and the facilities.
#include <any>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <typeindex>

#include "host/facilities.hpp"
#include "host/ipc.hpp"
#include "host/tasks.hpp"
#include "host/window.hpp"
#include "kv3/base/clock.hpp"

namespace host {

struct Paths {
  std::filesystem::path local_data;    // per-user local application data
  std::filesystem::path roaming_data;  // per-user roaming application data
  std::filesystem::path resources;     // read-only resources beside the program
};

class App {
 public:
  virtual ~App() = default;

  // --- shared state registry: one object per type, found by type ---
  template <class T>
  void manage(std::shared_ptr<T> object) {
    std::lock_guard lock(registry_mutex_);
    auto [it, inserted] = registry_.emplace(std::type_index(typeid(T)), std::move(object));
    if (inserted) registry_order_.push_back(std::type_index(typeid(T)));
  }
  // Fatal when the type was never registered.
  template <class T>
  T& state() {
    std::lock_guard lock(registry_mutex_);
    auto it = registry_.find(std::type_index(typeid(T)));
    if (it == registry_.end()) {
      std::fprintf(stderr, "state() called before() manage() for %s\n", typeid(T).name());
      std::abort();
    }
    return *std::any_cast<std::shared_ptr<T>&>(it->second);
  }
  template <class T>
  bool has_state() {
    std::lock_guard lock(registry_mutex_);
    return registry_.count(std::type_index(typeid(T))) != 0;
  }
  std::vector<std::type_index> state_order() {
    std::lock_guard lock(registry_mutex_);
    return registry_order_;
  }

  // --- windows ---
  virtual WindowPtr get_window(const std::string& label) = 0;
  virtual std::vector<WindowPtr> windows() = 0;
  // Fails when the label exists or the host refuses; may be called from any thread.
  virtual Result<WindowPtr> build_window(const WindowSpec& spec) = 0;
  virtual Status emit_to(const std::string& label, const std::string& event, const Json& payload) = 0;
  virtual Status emit_json_text_to(const std::string& label, const std::string& event,
                                   const std::string& payload_json) = 0;

  // --- monitors ---
  virtual std::vector<Monitor> monitors() = 0;
  virtual std::optional<Monitor> primary_monitor() = 0;
  // Whether a compositing manager draws the screen: without one, a window's
  // clear pixels show black, not what lies below. Every window hears a change
  // as a CompositingChanged event.
  virtual bool screen_composited() = 0;

  // --- threads ---
  virtual bool on_main_thread() const = 0;
  virtual void post_to_main(std::function<void()> work) = 0;
  // Runs on the main thread and waits; inline when already there.
  template <class F>
  auto call_on_main(F&& f) -> decltype(f()) {
    using R = decltype(f());
    if (on_main_thread()) return f();
    auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(f));
    auto fut = task->get_future();
    post_to_main([task] { (*task)(); });
    return fut.get();
  }
  virtual Tasks& tasks() = 0;

  // --- process ---
  virtual void exit(int code) = 0;   // ends the loop with this code
  virtual void restart() = 0;        // starts the program again with its arguments, then exits
  // While a hold is on (the program asks its pages whether it may end, or a
  // window may close), a later start's hand-over is neither taken nor turned
  // away: the later start is told to wait, and `on_held` runs on the main
  // thread as each begins to wait. Once every hold is let go, those waiting
  // are taken in the order their starts came, or turned away when the
  // program is ending by then (the later start then becomes the instance).
  virtual void hold_hand_overs(std::function<void()> on_held) = 0;
  virtual void let_hand_overs_go() = 0;
  virtual const Paths& paths() const = 0;
  virtual const std::string& version() const = 0;

  // --- facilities ---
  virtual Opener& opener() = 0;
  virtual Dialogs& dialogs() = 0;
  virtual GlobalShortcuts& shortcuts() = 0;
  virtual Menus& menus() = 0;
  virtual DeepLinks& deep_links() = 0;

  // --- time: every timeout of the program runs on this clock (tests set a ManualClock) ---
  std::shared_ptr<kv3::Clock> clock() {
    std::lock_guard lock(registry_mutex_);
    return clock_ ? clock_ : kv3::system_clock();
  }
  void set_clock(std::shared_ptr<kv3::Clock> clock) {
    std::lock_guard lock(registry_mutex_);
    clock_ = std::move(clock);
  }

 private:
  std::mutex registry_mutex_;
  std::map<std::type_index, std::any> registry_;
  std::vector<std::type_index> registry_order_;
  std::shared_ptr<kv3::Clock> clock_;
};

}  // namespace host
