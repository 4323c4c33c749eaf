#pragma once
// The `controls` window: revealing it and host events sent to it.
#include <string>

#include "host/app.hpp"

namespace kv3::lib {

// Shows the `controls` window, then focuses it; nothing when it does not exist.
// Failures are ignored.
void reveal_controls(host::App& app);
// A host event with payload null to `controls`.
Status emit_to_controls(host::App& app, const std::string& event);
// A host event with one text (a JSON string) as payload to `controls`.
Status emit_text_to_controls(host::App& app, const std::string& event, const std::string& text);
// A host event with any JSON payload to `controls`.
Status emit_json_to_controls(host::App& app, const std::string& event, const host::Json& payload);

}  // namespace kv3::lib
