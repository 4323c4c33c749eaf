// A page's command round trip: the launcher page of kv3 calls a sync command
// (get_installation) and a task command (get_workspaces), against a bare
// WebKitGTK view whose script-message handler parses each message and echoes
// it back through the same road: the same page and isolated-world scripts,
// the same script message with reply, the same JSON reader.
// Each process is fresh (fresh per-user folders); kv3 runs as the program
// does, on its own main loop. In each process the page makes its first call
// after load (the task command, then the sync command), then after a warm-up
// `rounds` rounds of 300 calls of each, one after another; the UI process
// times them (see note_arrival).
// Run by hand under an X server, pinned to one core:
//   taskset -c 7 tests/gui/with-x.sh build/bench/bench_ipc_bench [processes] [rounds]
#include <gtk/gtk.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "bare_view.hpp"
#include "gtk_host.hpp"
#include "gui_harness.hpp"
#include "host/gtk.hpp"
#include "kv3/base/json_strict.hpp"
#include "self_child.hpp"
#include "shell/startup.hpp"
#include "stats.hpp"

namespace {

using Json = nlohmann::json;
using kv3::bench::median;
using kv3::bench::percentile;

const char* const kPage = "kv3://localhost/index.html";
constexpr int kCallsPerRound = 300;
constexpr int kWarmUpCalls = 100;

int rounds_asked() {
  const char* rounds = std::getenv("KV3_BENCH_ROUNDS");
  return rounds ? std::max(1, std::atoi(rounds)) : 5;
}

// The calls the page makes, in order: the first call after load (the task
// command, then the sync command), the warm-up, the rounds, and one last sync
// call that closes the round trip of the call before it.
std::string calling_script() {
  const std::string n = std::to_string(kCallsPerRound);
  return R"JS(
    if (document.readyState !== 'complete') await new Promise((r) => addEventListener('load', r, { once: true }));
    const host = window.__KV3_HOST__;
    await host.invoke('get_workspaces', {});
    await host.invoke('get_installation', {});
    for (let i = 0; i < )JS" + std::to_string(kWarmUpCalls / 2) + R"JS(; ++i) {
      await host.invoke('get_installation', {});
      await host.invoke('get_workspaces', {});
    }
    for (let r = 0; r < )JS" + std::to_string(rounds_asked()) + R"JS(; ++r) {
      for (let i = 0; i < )JS" + n + R"JS(; ++i) await host.invoke('get_installation', {});
      for (let i = 0; i < )JS" + n + R"JS(; ++i) await host.invoke('get_workspaces', {});
    }
    await host.invoke('get_installation', {});
  )JS";
}

// performance.now() in the page counts whole milliseconds, so the UI process
// times the calls: each call's message arrives once the page has the answer
// to the call before it, so the time between two arrivals is one round trip.
// Both programs are timed by this same hook, which runs as each message
// arrives, before any handler.
std::vector<std::chrono::steady_clock::time_point>& arrivals() {
  static std::vector<std::chrono::steady_clock::time_point> times;
  return times;
}

gboolean note_arrival(GSignalInvocationHint*, guint n, const GValue* values, gpointer) {
  if (n < 2) return TRUE;
  auto* value = static_cast<JSCValue*>(g_value_get_object(&values[1]));
  char* text = value ? jsc_value_to_string(value) : nullptr;
  const std::string_view message = text ? text : "";
  if (message.find("\"get_workspaces\"") != message.npos || message.find("\"get_installation\"") != message.npos)
    arrivals().push_back(std::chrono::steady_clock::now());
  g_free(text);
  return TRUE;
}

void watch_arrivals() {
  arrivals().reserve(16 + static_cast<size_t>(kWarmUpCalls + 2 * kCallsPerRound * rounds_asked()));
  g_type_class_unref(g_type_class_ref(WEBKIT_TYPE_USER_CONTENT_MANAGER));  // registers its signals
  const guint signal = g_signal_lookup("script-message-with-reply-received", WEBKIT_TYPE_USER_CONTENT_MANAGER);
  g_signal_add_emission_hook(signal, g_quark_from_string(host::gtk::kIpcHandler), note_arrival, nullptr, nullptr);
}

// The round trips in ms as one line of JSON: first, second, sync, task.
void print_round_trips() {
  const auto& t = arrivals();
  const size_t rounds = static_cast<size_t>(rounds_asked()), calls = kCallsPerRound;
  const size_t expected = 2 + kWarmUpCalls + rounds * 2 * calls + 1;
  if (t.size() != expected) {
    std::fprintf(stderr, "%zu calls arrived, %zu expected\n", t.size(), expected);
    std::_Exit(1);
  }
  auto trip = [&](size_t k) { return std::chrono::duration<double, std::milli>(t[k + 1] - t[k]).count(); };
  Json out = {{"first", {trip(0), trip(1)}}, {"sync", Json::array()}, {"task", Json::array()}};
  for (size_t r = 0; r < rounds; ++r) {
    const size_t from = 2 + kWarmUpCalls + r * 2 * calls;
    for (size_t i = 0; i < calls; ++i) out["sync"].push_back(trip(from + i));
    for (size_t i = 0; i < calls; ++i) out["task"].push_back(trip(from + calls + i));
  }
  std::printf("%s\n", out.dump().c_str());
  std::fflush(stdout);
  std::_Exit(0);
}

WebKitWebView* find_view(GtkWidget* widget) {
  if (WEBKIT_IS_WEB_VIEW(widget)) return WEBKIT_WEB_VIEW(widget);
  if (!GTK_IS_CONTAINER(widget)) return nullptr;
  WebKitWebView* found = nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  for (GList* c = children; c && !found; c = c->next) found = find_view(GTK_WIDGET(c->data));
  g_list_free(children);
  return found;
}

// The view that shows the launcher page, once every view of the process has
// loaded its page (the program opens its workspace window at start too).
WebKitWebView* loaded_launcher() {
  GList* windows = gtk_window_list_toplevels();
  WebKitWebView* launcher = nullptr;
  bool settled = true;
  for (GList* w = windows; w; w = w->next) {
    WebKitWebView* view = find_view(GTK_WIDGET(w->data));
    if (!view) continue;
    const char* uri = webkit_web_view_get_uri(view);
    if (!uri || webkit_web_view_is_loading(view)) settled = false;
    else if (std::string(uri) == kPage) launcher = view;
  }
  g_list_free(windows);
  return settled ? launcher : nullptr;
}

// Runs on the main loop of the child, whichever program owns it: once the
// launcher page has loaded, runs the calls in it, prints their round trips
// and ends the process.
void time_calls_once_loaded() {
  watch_arrivals();
  g_timeout_add(5, [](gpointer) -> gboolean {
    WebKitWebView* view = loaded_launcher();
    if (!view) return G_SOURCE_CONTINUE;
    const std::string script = calling_script();
    webkit_web_view_call_async_javascript_function(
        view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer) {
          GError* error = nullptr;
          JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
          if (error) {
            std::fprintf(stderr, "the timing script failed: %s\n", error->message);
            std::_Exit(1);
          }
          if (v) g_object_unref(v);
          print_round_trips();
        },
        nullptr);
    return G_SOURCE_REMOVE;
  }, nullptr);
}

int child_kv3() {
  time_calls_once_loaded();
  auto backend = host::gtk::make_backend({"kv3"});
  kv3::lib::run_app(*backend, {});
  return 1;
}

// The bare echo: parses the message as the program's reader does and answers
// with it, written as JSON text.
gboolean echo(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
  char* text = jsc_value_to_string(value);
  auto parsed = kv3::parse_json_strict(text ? text : "", {.max_depth = 32, .refuse_repeated_keys = false});
  g_free(text);
  if (!parsed) {
    webkit_script_message_reply_return_error_message(reply, "invalid request");
    return TRUE;
  }
  JSCValue* answer = jsc_value_new_string(jsc_value_get_context(value), parsed->dump().c_str());
  webkit_script_message_reply_return_value(reply, answer);
  g_object_unref(answer);
  return TRUE;
}

int child_bare() {
  gtk_init(nullptr, nullptr);
  WebKitWebContext* context = kv3::bench::bare_local_context();
  WebKitUserContentManager* scripts = webkit_user_content_manager_new();
  host::gtk::add_ipc_road(scripts, G_CALLBACK(echo), nullptr);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 740, 590);
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                            scripts, nullptr));
  gtk_container_add(GTK_CONTAINER(window), view);
  gtk_widget_show(view);
  gtk_widget_realize(window);  // hidden, as the program's launcher starts
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), kPage);
  time_calls_once_loaded();
  gtk_main();
  return 1;
}

// One process: fresh folders, the child's line of times.
std::optional<Json> measure(const char* kind) {
  const std::filesystem::path root = kv3::testing::GuiHarness::make_user_folders();
  auto child = kv3::bench::spawn_self(kind);
  if (!child) return std::nullopt;
  std::string text;
  char buf[65536];
  for (ssize_t n; (n = read(child->out, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  close(child->out);
  int status = 0;
  waitpid(child->pid, &status, 0);
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  Json times = Json::parse(text, nullptr, false);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || !times.is_object()) return std::nullopt;
  return times;
}

struct Side {
  std::vector<double> first_task, first_sync, sync, task;
};

void add(Side& side, const Json& times) {
  side.first_task.push_back(times["first"][0].get<double>());
  side.first_sync.push_back(times["first"][1].get<double>());
  for (const auto& t : times["sync"]) side.sync.push_back(t.get<double>());
  for (const auto& t : times["task"]) side.task.push_back(t.get<double>());
}

void row(const char* what, const std::vector<double>& kv3, const std::vector<double>& bare) {
  const double m0 = median(kv3), m1 = median(bare);
  std::printf("%-34s %9.0f %9.0f %9.0f %9.0f %7.2f\n", what, m0 * 1000, percentile(kv3, 0.99) * 1000, m1 * 1000,
              percentile(bare, 0.99) * 1000, m1 > 0 ? m0 / m1 : 0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--child-kv3") return child_kv3();
  if (argc > 1 && std::string(argv[1]) == "--child-bare") return child_bare();
  const int processes = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  setenv("KV3_BENCH_ROUNDS", std::to_string(rounds).c_str(), 1);
  Side sides[2];
  const char* kinds[2] = {"kv3", "bare"};
  for (int i = 0; i < processes; ++i) {
    for (int k = 0; k < 2; ++k) {  // interleaved, so load changes hit both alike
      auto times = measure(kinds[k]);
      if (!times) {
        std::fprintf(stderr, "%s process %d failed\n", kinds[k], i + 1);
        return 1;
      }
      add(sides[k], *times);
    }
  }
  std::printf("command round trip from the launcher page, %d processes, %d rounds of %d calls after %d warm-up\n",
              processes, rounds, kCallsPerRound, kWarmUpCalls);
  std::printf("%-34s %9s %9s %9s %9s %7s\n", "(us)", "kv3", "kv3 p99", "bare", "bare p99", "ratio");
  row("sync command (get_installation)", sides[0].sync, sides[1].sync);
  row("task command (get_workspaces)", sides[0].task, sides[1].task);
  row("first call (task, after load)", sides[0].first_task, sides[1].first_task);
  row("second call (sync)", sides[0].first_sync, sides[1].first_sync);
  std::printf("targets: task command within 1.3x of the bare echo, first call within 1.5x\n");
  return 0;
}
