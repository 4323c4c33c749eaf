#pragma once
// The application builder: facilities, shared state objects and hooks are
// registered in order (the order is recorded, and backends initialise the
// facilities in it), then a backend builds the application from the builder
// and the generated configuration, and runs it.
#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/app.hpp"

namespace host {

enum class Facility { SingleInstance, DeepLinks, Opener, Dialogs, Updater, Process, GlobalShortcuts };

inline const char* facility_name(Facility f) {
  switch (f) {
    case Facility::SingleInstance: return "single-instance";
    case Facility::DeepLinks: return "deep-link";
    case Facility::Opener: return "opener";
    case Facility::Dialogs: return "dialog";
    case Facility::Updater: return "updater";
    case Facility::Process: return "process";
    case Facility::GlobalShortcuts: return "global-shortcut";
  }
  return "?";
}

// A page of the program's own asset table, ready to serve.
struct LocalAsset {
  std::string bytes;
  std::string mime_type;
  std::optional<std::string> csp;  // Content-Security-Policy header (HTML pages)
};
// Asked with the request path as the page gave it ("/", "/kv3.js", ...).
using AssetProvider = std::function<std::optional<LocalAsset>(const std::string& path)>;

// RGBA pixels, row by row.
struct Icon {
  int width = 0, height = 0;
  std::vector<uint8_t> rgba;
};

// What the host takes from the generated configuration.
struct HostConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowSpec> windows;  // created in order when the loop is ready
  std::vector<std::string> deep_link_schemes;
  AssetProvider assets;
  std::optional<Icon> default_icon;
};

using SetupHook = std::function<Status(App&)>;
using WindowEventHook = std::function<void(App&, const WindowEvent&)>;
// The running instance is handed a second start's arguments (program path
// first) and working folder.
using SecondInstanceHook =
    std::function<void(App&, const std::vector<std::string>& args, const std::string& cwd)>;

inline std::string readable_type_name(const std::type_info& type) {
  int status = 0;
  char* name = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string out = status == 0 && name ? name : type.name();
  std::free(name);
  return out;
}

class Builder {
 public:
  Builder& single_instance(SecondInstanceHook hook) {
    second_instance_ = std::move(hook);
    return add(Facility::SingleInstance);
  }
  Builder& deep_links() { return add(Facility::DeepLinks); }
  Builder& opener() { return add(Facility::Opener); }
  Builder& dialogs() { return add(Facility::Dialogs); }
  // The updater's work is done by `impl` (none: its page calls fail).
  Builder& updater(std::shared_ptr<Updater> impl = nullptr) {
    updater_ = std::move(impl);
    return add(Facility::Updater);
  }
  Builder& process() { return add(Facility::Process); }

  template <class T>
  Builder& manage(std::shared_ptr<T> object) {
    const std::string name = readable_type_name(typeid(T));
    for (auto& r : order_)
      if (r == "state " + name) return *this;  // a type is registered once
    order_.push_back("state " + name);
    registrars_.push_back([object](App& app) { app.manage<T>(object); });
    return *this;
  }

  Builder& setup(SetupHook hook) {
    setup_ = std::move(hook);
    order_.push_back("hook setup");
    return *this;
  }
  Builder& on_window_event(WindowEventHook hook) {
    window_event_ = std::move(hook);
    order_.push_back("hook window-event");
    return *this;
  }
  Builder& invoke_handler(InvokeHandler handler) {
    invoke_ = std::move(handler);
    order_.push_back("hook invoke");
    return *this;
  }
  Builder& access_check(AccessCheck check) {
    access_ = std::move(check);
    return *this;
  }

  // "facility single-instance", "state kv3::lib::HostState", "hook setup", ... in order.
  const std::vector<std::string>& order() const { return order_; }
  const std::vector<Facility>& facilities() const { return facilities_; }
  bool has(Facility f) const {
    for (auto x : facilities_)
      if (x == f) return true;
    return false;
  }

  // --- read by backends ---
  void register_states(App& app) const {
    for (auto& r : registrars_) r(app);
  }
  const SecondInstanceHook& second_instance_hook() const { return second_instance_; }
  const SetupHook& setup_hook() const { return setup_; }
  const WindowEventHook& window_event_hook() const { return window_event_; }
  const InvokeHandler& invoke() const { return invoke_; }
  const AccessCheck& access() const { return access_; }
  const std::shared_ptr<Updater>& updater_impl() const { return updater_; }

 private:
  Builder& add(Facility f) {
    if (!has(f)) {
      facilities_.push_back(f);
      order_.push_back(std::string("facility ") + facility_name(f));
    }
    return *this;
  }
  std::vector<std::string> order_;
  std::vector<Facility> facilities_;
  std::vector<std::function<void(App&)>> registrars_;
  SecondInstanceHook second_instance_;
  SetupHook setup_;
  WindowEventHook window_event_;
  InvokeHandler invoke_;
  AccessCheck access_;
  std::shared_ptr<Updater> updater_;
};

// A built application, ready to run its loop.
class Application {
 public:
  virtual ~Application() = default;
  virtual App& app() = 0;
  // Runs the event loop on the calling (main) thread. Once the loop is ready
  // the configured windows are created and the setup hook runs; a failure of
  // either ends the loop and comes back as the failure (its description; a
  // setup failure's begins "error encountered during setup hook: "). Otherwise
  // the loop's exit code: 0 unless an exit with another code was asked for.
  virtual Result<int> run() = 0;
};

class Backend {
 public:
  virtual ~Backend() = default;
  // Initialises the facilities in registration order; a second start of the
  // program ends inside this call (exit code 0) once it has handed over.
  virtual Result<std::unique_ptr<Application>> build(Builder builder, HostConfig config) = 0;
};

// The backend-neutral part of the ready step: the configured windows, then setup.
inline Status run_ready_step(App& app, const HostConfig& config, const SetupHook& setup) {
  for (const auto& spec : config.windows)
    if (auto w = app.build_window(spec); !w) return w.failure();
  if (setup)
    if (auto s = setup(app); !s) return kv3::fail("error encountered during setup hook: " + s.error());
  return {};
}

}  // namespace host
