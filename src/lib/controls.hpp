#pragma once
// The `controls` window: revealing it and sending it host events.
#include <string>
#include <string_view>

#include "config/window_labels.hpp"
#include "host/app.hpp"

namespace kv3::lib {

using config::kControlsLabel;
// What a command only `controls` may call answers anyone else.
inline constexpr std::string_view kSoftwareUpdateOnly = "This action belongs to Software Update.";

// Shows `controls` and gives it the focus; nothing when it does not exist.
// Failures are ignored.
void reveal_controls(host::App& app);
// A host event with the payload null (failures are the caller's to ignore).
Status emit_to_controls(host::App& app, const std::string& event);
// Members of an object payload reach the page in the order given.
Status emit_json_to_controls(host::App& app, const std::string& event, const nlohmann::ordered_json& payload);
// The same with one text (a JSON string) as payload.
Status emit_text_to_controls(host::App& app, const std::string& event, const std::string& text);

}  // namespace kv3::lib
