#pragma once
// A bare WebKit window for testing page scripts in the real engine: its
// context reaches the fake service through a proxy (the page keeps the real
// service origin), user scripts are injected at document start, and scripts
// can be run and awaited with their JSON result.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fake_service.hpp"
#include "web_view.hpp"
#include "webkit_test_env.hpp"

namespace kv3::test {

struct ScriptResult {
  std::optional<nlohmann::json> value;  // set when the script returned (undefined becomes null)
  std::string error;                     // the exception's message otherwise
};

class PageHarness {
 public:
  explicit PageHarness(FakeService& service, std::vector<std::string> extra_hosts = {"frames.test"})
      : service_(service) {
    gtk_init(nullptr, nullptr);
    auto* manager = webkit_website_data_manager_new_ephemeral();
    context_ = webkit_web_context_new_with_website_data_manager(manager);
    g_object_unref(manager);
    route_context_to(context_, service, extra_hosts);
    content_ = webkit_user_content_manager_new();
    view_ = host::gtk::new_web_view("web-context", context_, "user-content-manager", content_);
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window_), 800, 600);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    gtk_widget_show_all(window_);
  }
  ~PageHarness() {
    gtk_widget_destroy(window_);
    g_object_unref(content_);
    g_object_unref(context_);
  }

  WebKitWebView* view() { return view_; }

  void inject(const std::string& script, bool all_frames = false) {
    auto* user_script = webkit_user_script_new(
        script.c_str(), all_frames ? WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES : WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content_, user_script);
    webkit_user_script_unref(user_script);
  }

  // Loads the address and waits until the load finished.
  void load(const std::string& url) {
    finished_ = false;
    gulong id = g_signal_connect(view_, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer d) {
      if (e == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(d) = true;
    }), &finished_);
    webkit_web_view_load_uri(view_, url.c_str());
    EXPECT_TRUE(pump_until([&] { return finished_; }, 60000)) << url;
    g_signal_handler_disconnect(view_, id);
  }

  // Runs `body` as the body of an async function in the page's main world and
  // waits for its (awaited) result.
  // Generous limits: a loaded machine is slow to encode a 12 MB blob.
  ScriptResult run(const std::string& body, int limit_ms = 60000) {
    struct State {
      bool done = false;
      ScriptResult result;
    } state;
    webkit_web_view_call_async_javascript_function(
        view_, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
          auto* s = static_cast<State*>(data);
          GError* error = nullptr;
          JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
          if (!value) {
            s->result.error = error ? error->message : "no result";
            g_clear_error(&error);
          } else {
            char* json = jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 0);
            s->result.value = json ? nlohmann::json::parse(json, nullptr, false) : nlohmann::json();
            g_free(json);
            g_object_unref(value);
          }
          s->done = true;
        },
        &state);
    EXPECT_TRUE(pump_until([&] { return state.done; }, limit_ms)) << body;
    return state.result;
  }

  // The JSON value of `body`'s result; fails the test on an exception.
  nlohmann::json value(const std::string& body) {
    auto result = run(body);
    EXPECT_TRUE(result.value.has_value()) << body << " threw: " << result.error;
    return result.value.value_or(nlohmann::json("<exception: " + result.error + ">"));
  }

  // Waits until `body` returns true.
  bool wait_for(const std::string& body, int limit_ms = 60000) {
    gint64 deadline = g_get_monotonic_time() + gint64(limit_ms) * 1000;
    while (g_get_monotonic_time() < deadline) {
      auto result = run(body);
      if (result.value && *result.value == true) return true;
      pump_for(20);
    }
    return false;
  }

 private:
  FakeService& service_;
  WebKitWebContext* context_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  WebKitWebView* view_ = nullptr;
  GtkWidget* window_ = nullptr;
  bool finished_ = false;
};

}  // namespace kv3::test
