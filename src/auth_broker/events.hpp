#pragma once
// "ulmix:desktop-auth" events of a browser sign-in and the session hand-over
// script, both for the workspace window of the slug only.
#include <string>
#include <string_view>

#include "host/app.hpp"

namespace kv3::auth_broker {

inline constexpr std::string_view kDesktopAuthEvent = "ulmix:desktop-auth";

// {"state":…,"message":…,"provider":…}, compact, in that order.
std::string desktop_auth_payload(std::string_view state, std::string_view message, std::string_view provider);

// Emits the event to the workspace window's listeners and dispatches it as a
// DOM event in its page; delivery failures are ignored.
void notify_zadider_auth(host::App& app, const std::string& slug, std::string_view state, std::string_view message,
                         std::string_view provider);

// Hands a session (its JSON text) to the page bridge, which then opens its target.
std::string session_handover_script(const std::string& session_json);

}  // namespace kv3::auth_broker
