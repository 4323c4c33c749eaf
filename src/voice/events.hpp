#pragma once
// Radio events to the pages of the joined workspace, as "ulmix:voice" DOM events.
#include <string>

#include "host/app.hpp"

namespace kv3::voice {

// The script that dispatches one event with `detail_json` as its detail.
std::string voice_event_script(const std::string& detail_json);

// Dispatches `event` in every window of the joined workspace ("levels" events
// only in windows that are visible and not minimised). Silent on failure;
// callable from any thread.
void dispatch_voice_event(host::App& app, const nlohmann::json& event);

}  // namespace kv3::voice
