#pragma once
// The bare side of the benchmarks that compare the program with plain
// WebKitGTK: a web context that serves the program's own pages under the same
// scheme from the same asset table, with the same content security policy, and
// views whose pages' calls are answered through the program's IPC road.
#include <webkit2/webkit2.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "config/context.hpp"
#include "config/local_assets.hpp"
#include "gtk_host.hpp"
#include "kv3/base/json_strict.hpp"

namespace kv3::bench {

inline WebKitWebContext* bare_local_context() {
  static const auto table = kv3::config::compiled_asset_table();
  static const std::string csp =
      kv3::config::csp_with_hashes(kv3::config::csp_text(), {table.launcher_script_hash, table.sheet_script_hash});
  WebKitWebContext* context = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(
      context, "kv3",
      [](WebKitURISchemeRequest* request, gpointer) {
        auto asset = kv3::config::serve_local_asset(table, csp, webkit_uri_scheme_request_get_path(request));
        host::gtk::finish_local_request(request, asset);
      },
      nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "kv3");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "kv3");
  return context;
}

// The answer the bare side gives a command in place of the echo, as JSON text
// (none: the request is echoed).
inline std::function<std::optional<std::string>(std::string_view command)>& bare_answers() {
  static std::function<std::optional<std::string>(std::string_view)> answers;
  return answers;
}

// Parses the message as the program's reader does and answers with it,
// written as JSON text, or with what bare_answers() gives for the command.
inline gboolean answer_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
  char* text = jsc_value_to_string(value);
  auto parsed = kv3::parse_json_strict(text ? text : "", {.max_depth = 32, .refuse_repeated_keys = false});
  g_free(text);
  if (!parsed) {
    webkit_script_message_reply_return_error_message(reply, "invalid request");
    return TRUE;
  }
  std::optional<std::string> given;
  if (bare_answers()) given = bare_answers()(parsed->value("cmd", ""));
  JSCValue* answer = jsc_value_new_string(jsc_value_get_context(value), given ? given->c_str() : parsed->dump().c_str());
  webkit_script_message_reply_return_value(reply, answer);
  g_object_unref(answer);
  return TRUE;
}

// A view whose page's calls reach answer_message by the program's IPC road.
inline GtkWidget* answering_view(WebKitWebContext* context) {
  WebKitUserContentManager* scripts = webkit_user_content_manager_new();
  host::gtk::add_ipc_road(scripts, G_CALLBACK(answer_message), nullptr);
  GtkWidget* view =
      GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", scripts, nullptr));
  g_object_unref(scripts);
  return view;
}

}  // namespace kv3::bench
