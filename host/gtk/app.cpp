// The application: main loop, windows by label, web contexts, the local-page
// scheme, the road of a page call, monitors, exit and restart.
#include "x11.hpp"  // first: see there
#include <libsoup/soup.h>
#include <spawn.h>
#include <unistd.h>


#include <cerrno>
#include <cstring>

#include "gtk_host.hpp"
#include "navigation_gate.hpp"

extern char** environ;

namespace host::gtk {
namespace {

std::filesystem::path xdg_dir(const char* var, const char* fallback_under_home) {
  const char* v = std::getenv(var);
  if (v && v[0] == '/') return v;
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home ? home : g_get_home_dir()) / fallback_under_home;
}

Paths default_paths(const std::string& identifier) {
  Paths p;
  p.local_data = xdg_dir("XDG_DATA_HOME", ".local/share") / identifier;
  p.roaming_data = xdg_dir("XDG_CONFIG_HOME", ".config") / identifier;
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  // Read-only resources sit beside the web-process module, apart from the
  // user's data: removing one never removes the other.
  p.resources = ec ? std::filesystem::path() : exe.parent_path().parent_path() / "lib" / identifier;
  return p;
}

// A folder the program can write into: made when missing, then checked.
Status usable_folder(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (!ec && access(dir.c_str(), W_OK | X_OK) != 0) ec = std::error_code(errno, std::generic_category());
  if (ec) return kv3::fail("the web-view data folder could not be used: " + dir.string() + " (" + ec.message() + ")");
  return {};
}

}  // namespace

GdkPixbuf* icon_pixbuf(const HostConfig& config) {
  const auto& icon = config.default_icon;
  if (!icon || icon->width <= 0 || icon->height <= 0 ||
      icon->rgba.size() != static_cast<size_t>(icon->width) * icon->height * 4)
    return nullptr;
  GBytes* bytes = g_bytes_new(icon->rgba.data(), icon->rgba.size());
  GdkPixbuf* pixbuf =
      gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, icon->width, icon->height, icon->width * 4);
  g_bytes_unref(bytes);
  return pixbuf;
}

GtkApp::GtkApp(std::vector<std::string> args, Builder builder, HostConfig config)
    : args_(std::move(args)),
      builder_(std::move(builder)),
      config_(std::move(config)),
      paths_(default_paths(config_.identifier)),
      web_cache_root_(xdg_dir("XDG_CACHE_HOME", ".cache") / config_.identifier),
      main_thread_(std::this_thread::get_id()),
      dialogs_(*this),
      menus_(*this),
      shortcuts_(*this),
      deep_links_(config_.deep_link_schemes, args_) {}

GtkApp::~GtkApp() {
  if (loop_) g_main_loop_unref(loop_);
}

Status GtkApp::init() {
  // The single instance comes first: a second start hands over before GTK
  // opens the display or any window exists.
  for (Facility f : builder_.facilities()) {
    if (f != Facility::SingleInstance) continue;
    single_instance_ = std::make_unique<SingleInstance>(config_.identifier);
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    // A start launched from a browser has no terminal, but the program it
    // waits on brings the windows it asks forward (hold_hand_overs).
    auto told_to_wait = [&] {
      std::fprintf(stderr, "%s: the running program is asking its pages whether it may end; this start waits for "
                   "their answer\n", config_.product_name.c_str());
    };
    auto primary = single_instance_->acquire(args_, ec ? std::string() : cwd.string(), told_to_wait);
    if (!primary) return primary.failure();
    if (!*primary) {
      std::fflush(nullptr);
      _exit(0);
    }
  }

  g_set_prgname(config_.identifier.c_str());  // the windows' class, as the .desktop file names it
  gdk_set_allowed_backends("x11");
  if (!gtk_init_check(nullptr, nullptr)) return kv3::fail("cannot open the X11 display");
  if (GdkPixbuf* icon = icon_pixbuf(config_)) {
    gtk_window_set_default_icon(icon);
    g_object_unref(icon);
  }
  g_set_application_name(config_.product_name.c_str());

  if (single_instance_) serve_single_instance();
  builder_.register_states(*this);
  return {};
}

void GtkApp::serve_single_instance() {
  single_instance_->serve(
      [this](HandOver hand) { receive_hand_over(std::move(hand)); },
      // A hand-over acts on the windows that the ready step builds: one that
      // comes before that step runs it first.
      [this](std::function<void()> work) {
        post_to_main([this, work = std::move(work)] {
          if (ensure_ready()) work();
        });
      });
}

constexpr size_t kMostHeldHandOvers = 32;

// Once the program is ending, a hand-over would be taken by windows about to
// go: the later start is turned away and starts anew. While the program asks
// its pages whether it may end (or a window may close), the hand-over would
// navigate a page being asked: it waits for their answer, held in the order
// the starts came.
void GtkApp::receive_hand_over(HandOver hand) {
  ++hand_overs_received_;
  if (ending_) return hand.turn_away();
  if (hand_over_holds_ == 0) return take_hand_over(hand);
  // A flood of them keeps few connections open: the start that came first
  // is sent away to come back at the pace of those told to wait (its link is
  // the one a newer start's link would replace anyway).
  const auto by_coming = [](const HandOver& a, const HandOver& b) { return a.came < b.came; };
  if (held_hand_overs_.size() >= kMostHeldHandOvers) {
    if (by_coming(hand, held_hand_overs_.front())) return hand.ask_to_come_back();
    held_hand_overs_.front().ask_to_come_back();
    held_hand_overs_.erase(held_hand_overs_.begin());
  }
  hand.ask_to_wait();
  held_hand_overs_.insert(std::upper_bound(held_hand_overs_.begin(), held_hand_overs_.end(), hand, by_coming),
                          std::move(hand));
  // Told again well within its limit, so that it waits as long as the pages.
  if (!keep_waiting_timer_)
    keep_waiting_timer_ = g_timeout_add_seconds(
        2,
        [](gpointer data) -> gboolean {
          auto* self = static_cast<GtkApp*>(data);
          for (const auto& hand : self->held_hand_overs_) hand.ask_to_wait();
          if (!self->held_hand_overs_.empty()) return G_SOURCE_CONTINUE;
          self->keep_waiting_timer_ = 0;
          return G_SOURCE_REMOVE;
        },
        this);
  if (auto sign = on_hand_over_held_) sign();
}

// A start whose link is older than one opened already is taken without
// opening it: the link shown is the last that came, whatever order the
// hand-overs reached the program in.
void GtkApp::take_hand_over(const HandOver& hand) {
  if (builder_.has(Facility::DeepLinks)) {
    if (deep_links_.link_of(hand.args)) {
      if (newest_link_ && hand.came < *newest_link_) return hand.take();
      newest_link_ = hand.came;
    }
    deep_links_.handle_second_start(hand.args);
  }
  if (builder_.second_instance_hook()) builder_.second_instance_hook()(*this, hand.args, hand.cwd);
  hand.take();
}

void GtkApp::turn_away_held_hand_overs() {
  for (const auto& hand : std::exchange(held_hand_overs_, {})) hand.turn_away();
}

void GtkApp::run_on_main(std::function<void()> work) {
  if (on_main_thread()) work();
  else post_to_main(std::move(work));
}

void GtkApp::hold_hand_overs(std::function<void()> on_held) {
  run_on_main([this, on_held = std::move(on_held)] {
    ++hand_over_holds_;
    on_hand_over_held_ = on_held;
  });
}

// After the outcome of what held them: an exit decided by then turns them
// away, so that they open in the program that runs next.
void GtkApp::let_hand_overs_go() {
  run_on_main([this] {
    if (hand_over_holds_ == 0 || --hand_over_holds_ > 0) return;
    on_hand_over_held_ = nullptr;
    if (ending_) return turn_away_held_hand_overs();
    for (const auto& hand : std::exchange(held_hand_overs_, {})) take_hand_over(hand);
  });
}

// ---------------- windows ----------------

WindowPtr GtkApp::get_window(const std::string& label) {
  std::lock_guard lock(windows_mutex_);
  for (auto& w : windows_)
    if (w->label() == label) return w;
  return nullptr;
}

std::vector<WindowPtr> GtkApp::windows() {
  std::lock_guard lock(windows_mutex_);
  return {windows_.begin(), windows_.end()};
}

Result<WindowPtr> GtkApp::build_window(const WindowSpec& spec) {
  return call_on_main([&]() -> Result<WindowPtr> {
    if (spec.label.empty()) return kv3::fail("a window needs a label");
    if (get_window(spec.label)) return kv3::fail("a window labelled " + spec.label + " already exists");
    auto w = std::make_shared<GtkWebWindow>(*this, spec);
    {
      std::lock_guard lock(windows_mutex_);
      windows_.push_back(w);
    }
    if (auto s = w->create(!realize_later_); !s) {
      window_gone(spec.label);
      return s.failure();
    }
    return WindowPtr(w);
  });
}

void GtkApp::window_gone(const std::string& label) {
  std::lock_guard lock(windows_mutex_);
  std::erase_if(windows_, [&](auto& w) { return w->label() == label; });
}

void GtkApp::window_event(const WindowEvent& event) {
  if (builder_.window_event_hook()) builder_.window_event_hook()(*this, event);
}

Status GtkApp::emit_to(const std::string& label, const std::string& event, const Json& payload) {
  auto w = get_window(label);
  if (!w) return kv3::fail("no window labelled " + label);
  return w->emit(event, payload);
}

Status GtkApp::emit_json_text_to(const std::string& label, const std::string& event, const std::string& payload_json) {
  auto w = get_window(label);
  if (!w) return kv3::fail("no window labelled " + label);
  return w->emit_json_text(event, payload_json);
}

// ---------------- web contexts and the local-page scheme ----------------

namespace {
std::function<void(void*)>& web_context_hook() {
  static std::function<void(void*)> hook;
  return hook;
}
}  // namespace

void set_web_context_hook(std::function<void(void* web_context)> hook) { web_context_hook() = std::move(hook); }

std::filesystem::path GtkApp::web_cache_folder(const std::filesystem::path& data_directory) const {
  // Caches mirror their data folders under the user's cache folder; a data
  // folder outside the program's own keeps its cache inside.
  auto relative = data_directory.lexically_relative(paths_.local_data);
  if (!paths_.local_data.empty() && !relative.empty() && *relative.begin() != "..")
    return web_cache_root_ / relative;
  return data_directory / "cache";
}

Result<WebKitWebContext*> GtkApp::context_for(const std::optional<std::filesystem::path>& data_directory) {
  const std::filesystem::path dir = data_directory ? *data_directory : paths_.local_data / "webview";
  auto it = contexts_.find(dir.string());
  if (it != contexts_.end()) return it->second;
  if (auto usable = usable_folder(dir); !usable) return usable.failure();
  const std::string data = dir.string(), cache = web_cache_folder(dir).string();
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  webkit_cookie_manager_set_persistent_storage(webkit_website_data_manager_get_cookie_manager(manager),
                                               (dir / "cookies.sqlite").c_str(),
                                               WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  handle_downloads(context);
  navigation_gate_prepare_context(context);
  webkit_web_context_register_uri_scheme(context, std::string(kLocalScheme).c_str(), serve_local, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kLocalScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(kLocalScheme).c_str());
  if (web_context_hook()) web_context_hook()(context);
  contexts_[dir.string()] = context;
  return context;
}

void GtkApp::serve_local(WebKitURISchemeRequest* request, gpointer p) {
  auto* self = static_cast<GtkApp*>(p);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  std::optional<LocalAsset> asset;
  if (uri && is_local_page(uri) && self->config_.assets) {
    const char* path = webkit_uri_scheme_request_get_path(request);
    asset = self->config_.assets(path ? path : "/");
  }
  finish_local_request(request, asset);
}

void finish_local_request(WebKitURISchemeRequest* request, const std::optional<LocalAsset>& asset) {
  if (!asset) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no such page");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  GBytes* bytes = g_bytes_new(asset->bytes.data(), asset->bytes.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(asset->bytes.size()));
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  webkit_uri_scheme_response_set_content_type(response, asset->mime_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", asset->mime_type.c_str());
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  if (asset->csp) soup_message_headers_append(headers, "Content-Security-Policy", asset->csp->c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// ---------------- monitors ----------------

Monitor GtkApp::to_monitor(GdkMonitor* m) {
  Monitor out;
  const int scale = gdk_monitor_get_scale_factor(m);
  GdkRectangle g, w;
  gdk_monitor_get_geometry(m, &g);
  gdk_monitor_get_workarea(m, &w);
  out.scale = scale;
  out.position = {g.x * scale, g.y * scale};
  out.size = {g.width * scale, g.height * scale};
  out.work_position = {w.x * scale, w.y * scale};
  out.work_size = {w.width * scale, w.height * scale};
  out.primary = gdk_monitor_is_primary(m);
  // The RandR output name is stable across runs; GDK's model text is not.
  GdkDisplay* display = gdk_monitor_get_display(m);
  if (GDK_IS_X11_DISPLAY(display)) {
    Display* x = gdk_x11_display_get_xdisplay(display);
    int n = 0;
    if (XRRMonitorInfo* infos = XRRGetMonitors(x, DefaultRootWindow(x), True, &n)) {
      for (int i = 0; i < n; ++i) {
        const auto& info = infos[i];
        if (info.x == out.position.x && info.y == out.position.y && info.width == out.size.width &&
            info.height == out.size.height) {
          if (char* name = XGetAtomName(x, info.name)) {
            out.name = name;
            XFree(name);
          }
          break;
        }
      }
      XRRFreeMonitors(infos);
    }
  }
  return out;
}

std::vector<Monitor> GtkApp::monitors() {
  return call_on_main([&] {
    std::vector<Monitor> out;
    GdkDisplay* display = gdk_display_get_default();
    for (int i = 0; display && i < gdk_display_get_n_monitors(display); ++i)
      out.push_back(to_monitor(gdk_display_get_monitor(display, i)));
    return out;
  });
}

std::optional<Monitor> GtkApp::primary_monitor() {
  return call_on_main([&]() -> std::optional<Monitor> {
    GdkDisplay* display = gdk_display_get_default();
    GdkMonitor* m = display ? gdk_display_get_primary_monitor(display) : nullptr;
    if (!m && display && gdk_display_get_n_monitors(display) > 0) m = gdk_display_get_monitor(display, 0);
    if (!m) return std::nullopt;
    return to_monitor(m);
  });
}

bool GtkApp::screen_composited() {
  return call_on_main([] {
    GdkScreen* screen = gdk_screen_get_default();
    return screen && gdk_screen_is_composited(screen);
  });
}

// ---------------- threads, exit, restart ----------------

void GtkApp::post_to_main(std::function<void()> work) {
  auto* boxed = new std::function<void()>(std::move(work));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// From the moment the end is decided the program takes no hand-over, and it
// lets go of the single-instance name, so that a later start becomes the
// running instance instead of handing its arguments to windows about to go.
void GtkApp::exit(int code) {
  ending_ = true;
  post_to_main([this, code] {
    turn_away_held_hand_overs();
    if (single_instance_) single_instance_->release();
    exit_code_ = code;
    ++exits_asked_;
    if (loop_ && g_main_loop_is_running(loop_)) g_main_loop_quit(loop_);
  });
}

namespace {

// The file this process runs. After a package upgrade replaced it, the link
// names the old file "<path> (deleted)" and the new one sits at <path>.
std::string successor_path(const std::vector<std::string>& args) {
  std::error_code ec;
  std::string exe = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  constexpr std::string_view kDeleted = " (deleted)";
  if (!ec && exe.size() > kDeleted.size() && exe.ends_with(kDeleted)) exe.resize(exe.size() - kDeleted.size());
  if (!ec && access(exe.c_str(), X_OK) == 0) return exe;
  return args.empty() ? std::string() : args[0];
}

}  // namespace

// The successor must not find this instance still listening and hand itself
// over to it, so the single-instance name is released first; hand-overs are
// turned away from the moment the restart is asked, so that the successor
// (or the later start itself) takes them. When the successor cannot be
// started this instance takes the name back and goes on.
void GtkApp::restart() {
  ending_ = true;
  post_to_main([this] {
    turn_away_held_hand_overs();
    if (single_instance_) single_instance_->release();
    std::vector<std::string> args = args_;
    const std::string path = successor_path(args);
    if (args.empty()) args.push_back(path);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int failed = path.empty() ? ENOENT : posix_spawnp(&pid, path.c_str(), nullptr, nullptr, argv.data(), environ);
    if (failed) {
      std::fprintf(stderr, "The program could not start again (%s): %s\n", path.c_str(), std::strerror(failed));
      ending_ = false;
      if (single_instance_) {
        single_instance_ = std::make_unique<SingleInstance>(config_.identifier);
        std::error_code ec;
        auto cwd = std::filesystem::current_path(ec);
        auto primary = single_instance_->acquire(args_, ec ? std::string() : cwd.string());
        if (primary && *primary) serve_single_instance();
        else single_instance_.reset();
      }
      return;
    }
    exit_code_ = 0;
    ++exits_asked_;
    if (loop_ && g_main_loop_is_running(loop_)) g_main_loop_quit(loop_);
  });
}

// The configured windows get their X windows only once setup has given them
// their menu bar: made at their final size, their first show sends no resize.
// GTK holds a window's drawing and frame clock from each resize it sends
// until the window manager's answer; a hidden window made before its menu bar
// sent one at its first show.
bool GtkApp::ensure_ready() {
  if (ready_done_) return !ready_failure_;
  ready_done_ = true;
  realize_later_ = true;
  const SetupHook& setup = builder_.setup_hook();
  auto status = run_ready_step(*this, config_, [this, &setup](App& app) -> Status {
    realize_later_ = false;  // the windows setup builds are made as they are built
    return setup ? setup(app) : Status{};
  });
  realize_later_ = false;
  for (const auto& w : windows())
    if (auto gw = std::dynamic_pointer_cast<GtkWebWindow>(w)) gw->realize();
  if (!status) ready_failure_ = status.failure();
  return !ready_failure_;
}

Result<int> GtkApp::run_loop() {
  loop_ = g_main_loop_new(nullptr, FALSE);
  post_to_main([this] {
    if (!ensure_ready()) g_main_loop_quit(loop_);
  });
  if (exits_asked_ == 0) g_main_loop_run(loop_);
  if (ready_failure_) return *ready_failure_;
  return exit_code_;
}

bool GtkApp::pump_until(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  ensure_ready();
  return run_main_loop_until(pred, std::chrono::steady_clock::now() + limit);
}

namespace {

// One pass of the loop, blocking until a source is ready, a short cap passes
// (some conditions change in other threads without waking the loop) or
// `deadline` comes.
void wait_on_main_loop(std::chrono::steady_clock::time_point deadline) {
  constexpr auto kCap = std::chrono::milliseconds(1);
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left <= std::chrono::milliseconds(0)) {
    g_main_context_iteration(nullptr, FALSE);
    return;
  }
  GSource* cap = g_timeout_source_new(static_cast<guint>(std::min(left, kCap).count()));
  g_source_set_callback(cap, [](gpointer) { return G_SOURCE_REMOVE; }, nullptr, nullptr);
  g_source_attach(cap, nullptr);
  g_main_context_iteration(nullptr, TRUE);
  g_source_destroy(cap);
  g_source_unref(cap);
}

}  // namespace

bool run_main_loop_until(const std::function<bool()>& done, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    wait_on_main_loop(deadline);
  }
}

// ---------------- the backend ----------------

namespace {

class GtkApplicationImpl : public GtkApplication {
 public:
  explicit GtkApplicationImpl(std::unique_ptr<GtkApp> app) : app_(std::move(app)) {}
  App& app() override { return *app_; }
  Result<int> run() override { return app_->run_loop(); }
  bool run_until(const std::function<bool()>& pred, std::chrono::milliseconds limit) override {
    return app_->pump_until(pred, limit);
  }
  bool page_loaded(const std::string& label, const std::string& url) override {
    auto w = std::dynamic_pointer_cast<GtkWebWindow>(app_->get_window(label));
    if (!w || !w->view()) return false;
    const char* uri = webkit_web_view_get_uri(w->view());
    return uri && url == uri && !webkit_web_view_is_loading(w->view());
  }
  Result<Json> eval_sync(const std::string& label, const std::string& body, std::chrono::milliseconds limit) override {
    auto w = std::dynamic_pointer_cast<GtkWebWindow>(app_->get_window(label));
    if (!w || !w->view()) return kv3::fail("no window labelled " + label);
    struct Outcome {
      bool done = false;
      std::optional<Json> value;
      std::string error;
    };
    auto outcome = std::make_shared<Outcome>();
    auto* keep = new std::shared_ptr<Outcome>(outcome);
    webkit_web_view_call_async_javascript_function(
        w->view(), body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          auto* holder = static_cast<std::shared_ptr<Outcome>*>(data);
          GError* error = nullptr;
          JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
          auto& o = **holder;
          if (error) {
            o.error = error->message;
            g_error_free(error);
          } else {
            char* json = jsc_value_is_undefined(v) ? nullptr : jsc_value_to_json(v, 0);
            o.value = json ? Json::parse(json, nullptr, false) : Json(nullptr);
            g_free(json);
          }
          if (v) g_object_unref(v);
          o.done = true;
          delete holder;
        },
        keep);
    if (!app_->pump_until([&] { return outcome->done; }, limit)) return kv3::fail("the script did not finish");
    if (!outcome->value) return kv3::fail(outcome->error);
    return *outcome->value;
  }
  Result<int> web_process_id(const std::string& label, std::chrono::milliseconds limit) override {
    auto w = std::dynamic_pointer_cast<GtkWebWindow>(app_->get_window(label));
    if (!w || !w->view()) return kv3::fail("no window labelled " + label);
    app_->ensure_ready();
    return navigation_gate_web_process_id(w->view(), limit);
  }

 private:
  std::unique_ptr<GtkApp> app_;
};

class GtkBackend : public Backend {
 public:
  explicit GtkBackend(std::vector<std::string> args) : args_(std::move(args)) {}
  Result<std::unique_ptr<Application>> build(Builder builder, HostConfig config) override {
    auto app = std::make_unique<GtkApp>(args_, std::move(builder), std::move(config));
    if (auto s = app->init(); !s) return s.failure();
    return std::unique_ptr<Application>(new GtkApplicationImpl(std::move(app)));
  }

 private:
  std::vector<std::string> args_;
};

}  // namespace

std::unique_ptr<Backend> make_backend(std::vector<std::string> args) {
  return std::make_unique<GtkBackend>(std::move(args));
}

}  // namespace host::gtk
