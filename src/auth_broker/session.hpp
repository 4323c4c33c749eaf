#pragma once
// Session restore: the service confirms a workspace's saved sign-in and the
// page receives the session record.
#include <optional>
#include <string>
#include <string_view>

#include "auth_broker/state.hpp"
#include "kv3/base/result.hpp"

namespace kv3::auth_broker {

// Reads the service's answer: an object (any key order, unknown keys
// skipped) or the five-element array; no checks beyond the field types.
std::optional<Session> read_session(std::string_view text);
// The record as compact JSON in field order ("Invalid session" when it
// cannot be written).
Result<std::string> session_json_text(const Session& session);
// The same as a JSON value (fields in order) for a command reply.
nlohmann::ordered_json session_json(const Session& session);

// `restore_session`: nullopt when nothing is saved (no request is sent).
Result<std::optional<Session>> restore_session(host::App& app, const std::string& slug);

// The window with this label when it hosts a web view under the same label.
host::WindowPtr webview_window_by_label(host::App& app, const std::string& label);
Status show_window(host::Window& window);
Status focus_window(host::Window& window);

}  // namespace kv3::auth_broker
