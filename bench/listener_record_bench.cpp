// What the record of the top window's listeners costs the page: the page's own
// calls, timed in the page (performance.now), in a plain view and in a view
// with the record the program injects, the same page in both. Each measure
// runs `rounds` times in each view, in turn; the medians and their ratio are
// printed against the aim: no more than a small factor of a plain view's
// time. Run by hand under an X server, pinned:
//   taskset -c 4-7 tests/gui/with-x.sh build/bench/bench_listener_record_bench [rounds]
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "gtk_host.hpp"
#include "stats.hpp"

namespace {

struct Measure {
  const char* name;
  const char* body;  // an async function body that gives the time taken, in ms
};

const Measure kMeasures[] = {
    {"20,000 add/remove pairs sharing one signal", R"JS(
      const c = new AbortController(), t = 'kv3-bench-pairs', started = performance.now();
      for (let i = 0; i < 20000; i++) {
        const f = () => i;
        addEventListener(t, f, {signal: c.signal});
        removeEventListener(t, f);
      }
      return performance.now() - started;)JS"},
    {"adding 5,000 once listeners", R"JS(
      const started = performance.now();
      for (let i = 0; i < 5000; i++) addEventListener('kv3-bench-once', () => i, {once: true});
      const took = performance.now() - started;
      dispatchEvent(new Event('kv3-bench-once'));
      return took;)JS"},
    {"5,000 once listeners in one dispatch", R"JS(
      for (let i = 0; i < 5000; i++) addEventListener('kv3-bench-fired', () => i, {once: true});
      const started = performance.now();
      dispatchEvent(new Event('kv3-bench-fired'));
      return performance.now() - started;)JS"},
};

void run_until(const bool& done) {
  while (!done) g_main_context_iteration(nullptr, TRUE);
}

WebKitWebView* loaded_view(WebKitWebContext* context, bool with_record) {
  WebKitUserContentManager* scripts = webkit_user_content_manager_new();
  if (with_record) host::gtk::add_top_frame_script(scripts, host::gtk::page_listeners_script(), nullptr);
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                            scripts, "settings", settings, nullptr));
  g_object_unref(scripts);
  g_object_unref(settings);
  g_object_ref_sink(view);
  bool loaded = false;
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer done) {
                     if (event == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(done) = true;
                   }),
                   &loaded);
  webkit_web_view_load_html(view, "<!doctype html><html><head><title>bench</title></head><body></body></html>",
                            "http://localhost/");
  run_until(loaded);
  g_signal_handlers_disconnect_by_data(view, &loaded);
  return view;
}

// The time the page gives for `body`; none when the script failed.
std::optional<double> timed(WebKitWebView* view, const char* body) {
  struct Outcome {
    bool done = false;
    std::optional<double> ms;
  } outcome;
  webkit_web_view_call_async_javascript_function(
      view, body, -1, nullptr, nullptr, nullptr, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        auto* out = static_cast<Outcome*>(data);
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (value && jsc_value_is_number(value)) out->ms = jsc_value_to_double(value);
        if (error) {
          std::fprintf(stderr, "script failed: %s\n", error->message);
          g_error_free(error);
        }
        if (value) g_object_unref(value);
        out->done = true;
      },
      &outcome);
  run_until(outcome.done);
  return outcome.ms;
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
  WebKitWebContext* context = webkit_web_context_new();
  WebKitWebView* plain = loaded_view(context, false);
  WebKitWebView* recorded = loaded_view(context, true);
  std::printf("aim: no more than a small factor of a plain view's time (medians of %d rounds)\n", rounds);
  int failed = 0;
  for (const auto& measure : kMeasures) {
    std::vector<double> plain_ms, recorded_ms;
    for (int i = 0; i < rounds; ++i) {
      auto a = timed(plain, measure.body);
      auto b = timed(recorded, measure.body);
      if (!a || !b) {
        ++failed;
        break;
      }
      plain_ms.push_back(*a);
      recorded_ms.push_back(*b);
    }
    if (plain_ms.empty()) continue;
    const double p = kv3::bench::median(plain_ms), r = kv3::bench::median(recorded_ms);
    std::printf("%-45s plain %8.2f ms  with the record %8.2f ms  %5.1fx\n", measure.name, p, r, p > 0 ? r / p : 0.0);
  }
  g_object_unref(recorded);
  g_object_unref(plain);
  g_object_unref(context);
  return failed ? 1 : 0;
}
