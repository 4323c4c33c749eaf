#pragma once
// Forwarded actions: what a paired second PC may run on the gaming PC, on
// behalf of the paired member, with the host window as the calling window.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "host/app.hpp"
#include "kv3/base/result.hpp"

namespace kv3::paired {

inline constexpr std::string_view kLayoutKeyPrefix = "ulmix:instruments:v1:";
inline constexpr std::string_view kPresetKeyPrefix = "ulmix:markspire-request:";
inline constexpr std::string_view kAssignmentKeyPrefix = "ulmix:instruments-context:";
inline constexpr size_t kMaxLayoutBytes = 64'000;

// Runs `operation` for the paired member: the answer's value, or its error text.
Result<nlohmann::json> dispatch_paired_action(host::App& app, std::string_view operation, const nlohmann::json& args,
                                              const host::WindowPtr& host_window, const std::string& profile_id,
                                              const std::string& handle);

// Only the layout keys of a forwarded layout, each value as given.
Result<nlohmann::json> sanitize_overlay_layout(const nlohmann::json& prefs);
// The kinds of radio control a second PC may send.
bool check_paired_voice_settings(const nlohmann::json& command);
// Writes the layout, preset and assignment of an overlay configuration into
// the host window's page storage (steps before the overlay opens).
Status apply_overlay_configuration(const host::WindowPtr& host_window, const std::string& profile_id,
                                   const nlohmann::json& configuration);
// The page script that merges `layout` into the layout stored under `key`.
std::string layout_merge_script(const nlohmann::json& layout, std::string_view key);

}  // namespace kv3::paired
