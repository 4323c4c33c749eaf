/*
 * Builds the sign-in event as JSON text and delivers it to a workspace's window in two ways, as an
 * app event and as a DOM event run by script in the page. Both carry the payload made by one
 * function, so they agree. The session script is only built here; running it is left to the
 * caller.
 */
#include "auth_broker/events.hpp"

#include <nlohmann/json.hpp>

#include "lib/window_kinds.hpp"

namespace kv3::auth_broker {

namespace {
std::string compact(const nlohmann::ordered_json& j) {
  // Our own texts are UTF-8; anything else is replaced rather than dropped.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}
}  // namespace

std::string desktop_auth_payload(std::string_view state, std::string_view message, std::string_view provider) {
  nlohmann::ordered_json j;
  j["state"] = state;
  j["message"] = message;
  j["provider"] = provider;
  return compact(j);
}

void notify_zadider_auth(host::App& app, const std::string& slug, std::string_view state, std::string_view message,
                         std::string_view provider) {
  const std::string label = lib::workspace_label(slug);
  const std::string payload = desktop_auth_payload(state, message, provider);
  (void)app.emit_to(label, std::string(kDesktopAuthEvent), nlohmann::json::parse(payload));
  // The payload goes into the script unquoted, as an object literal. JSON escaping keeps quotes
  // and backslashes of the message inside their string.
  if (auto window = app.get_window(label)) {
    (void)window->eval("window.dispatchEvent(new CustomEvent('ulmix:desktop-auth',{detail:" + payload + "}));");
  }
}

// The text is inserted as it stands, so it must already be complete JSON; a raw string would break
// the script.
std::string session_handover_script(const std::string& session_json) {
  return "window.__ULMIX_ZADIDER__.acceptSession(" + session_json + ",true);";
}

}  // namespace kv3::auth_broker
