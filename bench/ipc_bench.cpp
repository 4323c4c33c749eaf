// A page's command round trip: the launcher page of kv3 calls a sync command
// (get_installation) and a task command (get_workspaces), against a bare
// WebKitGTK program whose script-message handler parses each message and
// answers through the same road: the same page and isolated-world scripts,
// the same script message with reply, the same JSON reader. The bare side
// echoes the message, except that it answers get_workspaces with the list the
// program gives for the same windows: the page's cost of an answer grows with
// the answer (a list of 16 windows costs the page about 1 ms more than a
// short echo), so both sides carry the same answer back; the benchmark checks
// that they do, but for the state words: under load WebKit may report a web
// process unresponsive at start, and the program then lists its window as
// "needs-attention" (and shows `controls`), which the benchmark reports.
// Both sides have the same windows: the launcher page and, from a stand-in
// service in this process, the public workspace page (which the program
// opens at start) and, with --windows N, mission station pages up to N
// windows in all, each side's service windows sharing one web context.
// Each process is fresh (fresh per-user folders); kv3 starts as the program
// does (`run_app`, the extra windows opened after its setup). The first call
// is timed twice, in processes of their own: as soon as the launcher page
// has loaded (the rest of the start still going on, on both sides), and
// once every page has loaded and 1 s has passed. In the second kind, after a
// warm-up, `rounds` rounds of 300 calls of each command follow, one after
// another; the UI process times them all (see note_arrival).
// Run by hand under an X server (the benchmark gives itself a session bus
// when there is none), pinned:
//   taskset -c 4-7 tests/gui/with-x.sh build/bench/bench_ipc_bench [processes] [rounds] [--windows N]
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
#include "lib/window_kinds.hpp"
#include "self_child.hpp"
#include "shell/setup.hpp"
#include "shell/startup.hpp"
#include "shell/window_builder.hpp"
#include "stand_in.hpp"
#include "stats.hpp"

namespace {

using Json = nlohmann::json;
using kv3::bench::median;
using kv3::bench::percentile;

const char* const kPage = "kv3://localhost/index.html";
constexpr int kCallsPerRound = 300;
constexpr int kWarmUpCalls = 100;

int env_number(const char* name, int fallback) {
  const char* text = std::getenv(name);
  return text ? std::max(1, std::atoi(text)) : fallback;
}

int rounds_asked() { return env_number("KV3_BENCH_ROUNDS", 5); }
int windows_asked() { return env_number("KV3_BENCH_WINDOWS", 2); }

// When the page calls: as soon as the launcher page has loaded, timing the
// first calls only, or once every page has loaded and 1 s has passed.
enum class Moment { AtLoad, AfterIdle };
Moment moment_asked() {
  const char* text = std::getenv("KV3_BENCH_MOMENT");
  return text && std::string(text) == "load" ? Moment::AtLoad : Moment::AfterIdle;
}
int rounds_run() { return moment_asked() == Moment::AtLoad ? 0 : rounds_asked(); }
int warm_up_calls() { return moment_asked() == Moment::AtLoad ? 0 : kWarmUpCalls; }

// The calls the page makes, in order: the first call after load (the task
// command, then the sync command), the warm-up, the rounds, and one last sync
// call that closes the round trip of the call before it. The script's value
// is the first answer, as JSON text.
std::string calling_script() {
  const std::string n = std::to_string(kCallsPerRound);
  return R"JS(
    if (document.readyState !== 'complete') await new Promise((r) => addEventListener('load', r, { once: true }));
    const host = window.__KV3_HOST__;
    const answer = await host.invoke('get_workspaces', {});
    await host.invoke('get_installation', {});
    for (let i = 0; i < )JS" + std::to_string(warm_up_calls() / 2) + R"JS(; ++i) {
      await host.invoke('get_installation', {});
      await host.invoke('get_workspaces', {});
    }
    for (let r = 0; r < )JS" + std::to_string(rounds_run()) + R"JS(; ++r) {
      for (let i = 0; i < )JS" + n + R"JS(; ++i) await host.invoke('get_installation', {});
      for (let i = 0; i < )JS" + n + R"JS(; ++i) await host.invoke('get_workspaces', {});
    }
    await host.invoke('get_installation', {});
    return JSON.stringify(answer);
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
  arrivals().reserve(16 + static_cast<size_t>(warm_up_calls() + 2 * kCallsPerRound * rounds_run()));
  g_type_class_unref(g_type_class_ref(WEBKIT_TYPE_USER_CONTENT_MANAGER));  // registers its signals
  const guint signal = g_signal_lookup("script-message-with-reply-received", WEBKIT_TYPE_USER_CONTENT_MANAGER);
  g_signal_add_emission_hook(signal, g_quark_from_string(host::gtk::kIpcHandler), note_arrival, nullptr, nullptr);
}

// The round trips in ms as one line of JSON: first, second, sync, task, and
// the page's first answer.
void print_round_trips(const std::string& answer) {
  const auto& t = arrivals();
  const size_t rounds = static_cast<size_t>(rounds_run()), calls = kCallsPerRound;
  const size_t warm_up = static_cast<size_t>(warm_up_calls());
  const size_t expected = 2 + warm_up + rounds * 2 * calls + 1;
  if (t.size() != expected) {
    std::fprintf(stderr, "%zu calls arrived, %zu expected\n", t.size(), expected);
    std::_Exit(1);
  }
  auto trip = [&](size_t k) { return std::chrono::duration<double, std::milli>(t[k + 1] - t[k]).count(); };
  Json out = {{"first", {trip(0), trip(1)}}, {"sync", Json::array()}, {"task", Json::array()}, {"answer", answer}};
  for (size_t r = 0; r < rounds; ++r) {
    const size_t from = 2 + warm_up + r * 2 * calls;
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

// The view that shows the launcher page.
WebKitWebView* launcher_view() {
  GList* windows = gtk_window_list_toplevels();
  WebKitWebView* launcher = nullptr;
  for (GList* w = windows; w && !launcher; w = w->next) {
    WebKitWebView* view = find_view(GTK_WIDGET(w->data));
    const char* uri = view ? webkit_web_view_get_uri(view) : nullptr;
    if (uri && std::string(uri) == kPage) launcher = view;
  }
  g_list_free(windows);
  return launcher;
}

void run_calls() {
  WebKitWebView* view = launcher_view();
  if (!view) {
    std::fprintf(stderr, "no launcher page\n");
    std::_Exit(1);
  }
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
        char* text = v && jsc_value_is_string(v) ? jsc_value_to_string(v) : nullptr;
        const std::string answer = text ? text : "";
        g_free(text);
        if (v) g_object_unref(v);
        print_round_trips(answer);
      },
      nullptr);
}

// Runs on the main loop of the child, whichever program owns it: at the
// asked moment, runs the calls in the launcher page, prints their round
// trips and ends the process.
void time_calls() {
  watch_arrivals();
  if (moment_asked() == Moment::AtLoad) {
    kv3::bench::when_loaded({kPage}, run_calls);
    return;
  }
  std::vector<std::string> pages{kPage};
  for (const auto& path : kv3::bench::service_page_paths(windows_asked()))
    pages.push_back(kv3::bench::service_address(path));
  kv3::bench::when_loaded(pages, [] {
    g_timeout_add(1000, [](gpointer) -> gboolean {
      run_calls();
      return G_SOURCE_REMOVE;
    }, nullptr);
  });
}

// The program as `run` starts it; the stations beyond the public workspace
// open right after its setup, as a page would open them.
int child_kv3() {
  host::gtk::set_web_context_hook([](void* c) { kv3::bench::route_to_stand_in(WEBKIT_WEB_CONTEXT(c)); });
  time_calls();
  auto backend = host::gtk::make_backend({"kv3"});
  kv3::lib::RunOptions options;
  options.setup = [](host::App& app) -> host::Status {
    if (auto s = kv3::lib::setup_app(app); !s) return s;
    for (int i = 1; i < windows_asked() - 1; ++i)
      if (auto s = kv3::lib::build_workspace_window(
              app, "qdr-corp", kv3::lib::station_label("qdr-corp", "mission", kv3::bench::station_id(i)),
              kv3::bench::station_path(i));
          !s)
        return s;
    return {};
  };
  kv3::lib::run_app(*backend, options);
  return 1;
}

// The program's answer to get_workspaces with the benchmark's windows open:
// the stations, then the public workspace (built by a task that waits for the
// setup that builds the stations), each with its slug, label, list title and
// state.
std::string workspaces_answer() {
  const std::string slug = "qdr-corp";
  std::vector<std::string> labels;
  for (int i = 1; i < windows_asked() - 1; ++i)
    labels.push_back(kv3::lib::station_label(slug, "mission", kv3::bench::station_id(i)));
  labels.push_back(kv3::lib::workspace_label(slug));
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& label : labels) {
    const bool station = kv3::lib::is_kind(label, kv3::lib::WindowKind::Station);
    nlohmann::ordered_json entry;
    entry["slug"] = slug;
    entry["label"] = label;
    entry["title"] = std::string(kv3::lib::window_kind_of(label)->list_title) + kv3::lib::workspace_window_title(slug);
    entry["state"] = station ? "station" : "zadider";
    list.push_back(std::move(entry));
  }
  return list.dump();
}

int child_bare() {
  gtk_init(nullptr, nullptr);
  kv3::bench::bare_answers() = [](std::string_view command) -> std::optional<std::string> {
    static const std::string workspaces = workspaces_answer();
    if (command == "get_workspaces") return workspaces;
    return std::nullopt;
  };
  time_calls();
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 740, 590);
  GtkWidget* view = kv3::bench::answering_view(kv3::bench::bare_local_context());
  gtk_container_add(GTK_CONTAINER(window), view);
  gtk_widget_show(view);
  gtk_widget_realize(window);  // hidden, as the program's launcher starts
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), kPage);
  kv3::bench::open_bare_service_windows(kv3::bench::service_page_paths(windows_asked()),
                                        kv3::bench::answering_view);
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
  if (WIFSIGNALED(status)) std::fprintf(stderr, "%s ended by signal %d\n", kind, WTERMSIG(status));
  else if (WEXITSTATUS(status) != 0) std::fprintf(stderr, "%s exited with %d\n", kind, WEXITSTATUS(status));
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || !times.is_object()) return std::nullopt;
  return times;
}

struct Side {
  std::vector<double> first_task, first_sync, idle_task, idle_sync, sync, task;
  std::string answer;  // the page's first answer to get_workspaces
  std::vector<double> sync_medians, task_medians;  // per process
};

void add(Side& side, Moment moment, const Json& times) {
  const bool at_load = moment == Moment::AtLoad;
  (at_load ? side.first_task : side.idle_task).push_back(times["first"][0].get<double>());
  (at_load ? side.first_sync : side.idle_sync).push_back(times["first"][1].get<double>());
  side.answer = times["answer"].get<std::string>();
  if (at_load) return;
  std::vector<double> sync, task;
  for (const auto& t : times["sync"]) sync.push_back(t.get<double>());
  for (const auto& t : times["task"]) task.push_back(t.get<double>());
  side.sync.insert(side.sync.end(), sync.begin(), sync.end());
  side.task.insert(side.task.end(), task.begin(), task.end());
  side.sync_medians.push_back(median(sync));
  side.task_medians.push_back(median(task));
}

// The median round trips and p99 of both sides, their ratio, and the spread:
// `spread` gives the ratio's range over the processes where per-process
// medians exist, else each side's range.
void row(const char* what, const std::vector<double>& kv3, const std::vector<double>& bare,
         const std::vector<double>* kv3_each = nullptr, const std::vector<double>* bare_each = nullptr) {
  const double m0 = median(kv3), m1 = median(bare);
  std::printf("%-34s %9.0f %9.0f %9.0f %9.0f %7.2f", what, m0 * 1000, percentile(kv3, 0.99) * 1000, m1 * 1000,
              percentile(bare, 0.99) * 1000, m1 > 0 ? m0 / m1 : 0);
  if (kv3_each && bare_each) {
    std::vector<double> ratios;
    for (size_t i = 0; i < kv3_each->size() && i < bare_each->size(); ++i)
      ratios.push_back((*kv3_each)[i] / (*bare_each)[i]);
    std::printf("   ratio per process %.2f-%.2f\n", *std::min_element(ratios.begin(), ratios.end()),
                *std::max_element(ratios.begin(), ratios.end()));
  } else {
    std::printf("   kv3 %.0f-%.0f, bare %.0f-%.0f\n", *std::min_element(kv3.begin(), kv3.end()) * 1000,
                *std::max_element(kv3.begin(), kv3.end()) * 1000, *std::min_element(bare.begin(), bare.end()) * 1000,
                *std::max_element(bare.begin(), bare.end()) * 1000);
  }
}

double ratio(const std::vector<double>& kv3, const std::vector<double>& bare) { return median(kv3) / median(bare); }

// Whether the two answers list the same windows in the same order with the
// same slugs, labels and titles; the states may differ only by the program's
// "needs-attention", whose count it prints.
std::optional<std::string> compare_answers(const std::string& kv3_text, const std::string& bare_text) {
  const Json kv3 = Json::parse(kv3_text, nullptr, false), bare = Json::parse(bare_text, nullptr, false);
  if (!kv3.is_array() || !bare.is_array() || kv3.size() != bare.size()) return "not the same number of windows";
  int failed = 0;
  for (size_t i = 0; i < kv3.size(); ++i) {
    for (const char* key : {"slug", "label", "title"})
      if (kv3[i].value(key, "") != bare[i].value(key, "")) return std::string("entry ") + std::to_string(i) + " " + key;
    const std::string state = kv3[i].value("state", "");
    if (state == "needs-attention") ++failed;
    else if (state != bare[i].value("state", "")) return "entry " + std::to_string(i) + " state";
  }
  if (failed > 0)
    std::printf("kv3 listed %d of %zu windows as needs-attention: their web process was reported unresponsive or gone\n",
                failed, kv3.size());
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--child-kv3") return child_kv3();
  if (argc > 1 && std::string(argv[1]) == "--child-bare") return child_bare();
  kv3::bench::run_under_session_bus(argc, argv);
  std::vector<std::string> plain;
  int windows = 2;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--windows" && i + 1 < argc) windows = std::max(2, std::atoi(argv[++i]));
    else plain.push_back(argv[i]);
  }
  const int processes = !plain.empty() ? std::max(1, std::atoi(plain[0].c_str())) : 5;
  const int rounds = plain.size() > 1 ? std::max(1, std::atoi(plain[1].c_str())) : 5;
  setenv("KV3_BENCH_ROUNDS", std::to_string(rounds).c_str(), 1);
  setenv("KV3_BENCH_WINDOWS", std::to_string(windows).c_str(), 1);
  kv3::bench::StandInService service;
  Side sides[2];
  const char* kinds[2] = {"kv3", "bare"};
  for (int i = 0; i < processes; ++i) {
    for (Moment moment : {Moment::AtLoad, Moment::AfterIdle}) {
      setenv("KV3_BENCH_MOMENT", moment == Moment::AtLoad ? "load" : "idle", 1);
      for (int k = 0; k < 2; ++k) {  // interleaved, so load changes hit both alike
        auto times = measure(kinds[k]);
        if (!times) {
          std::fprintf(stderr, "%s process %d failed\n", kinds[k], i + 1);
          return 1;
        }
        add(sides[k], moment, *times);
      }
    }
  }
  const Side &kv3 = sides[0], &bare = sides[1];
  if (auto differs = compare_answers(kv3.answer, bare.answer)) {
    std::fprintf(stderr, "the two sides answer get_workspaces differently (%s):\nkv3  %s\nbare %s\n",
                 differs->c_str(), kv3.answer.c_str(), bare.answer.c_str());
    return 1;
  }
  std::printf("command round trip from the launcher page, %d windows open, %d processes (and %d more for the first "
              "call at load), %d rounds of %d calls after %d warm-up\n",
              windows, processes, processes, rounds, kCallsPerRound, kWarmUpCalls);
  std::printf("%-34s %9s %9s %9s %9s %7s\n", "(us)", "kv3", "kv3 p99", "bare", "bare p99", "ratio");
  row("sync command (get_installation)", kv3.sync, bare.sync, &kv3.sync_medians, &bare.sync_medians);
  row("task command (get_workspaces)", kv3.task, bare.task, &kv3.task_medians, &bare.task_medians);
  row("first call at load (task)", kv3.first_task, bare.first_task);
  row("second call at load (sync)", kv3.first_sync, bare.first_sync);
  row("first call after 1 s idle (task)", kv3.idle_task, bare.idle_task);
  row("second call after 1 s idle (sync)", kv3.idle_sync, bare.idle_sync);
  kv3::bench::print_target("sync command", ratio(kv3.sync, bare.sync), 1.1);
  const std::string task = "task command, " + std::to_string(windows) + " windows";
  kv3::bench::print_target(task.c_str(), ratio(kv3.task, bare.task), 1.3);
  kv3::bench::print_target("first call at load", ratio(kv3.first_task, bare.first_task), 1.5);
  kv3::bench::print_target("first call after 1 s idle", ratio(kv3.idle_task, bare.idle_task), 1.5);
  return 0;
}
