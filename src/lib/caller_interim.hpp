#pragma once
// INTERIM until the caller-check, controls and window-builder modules land on
// main: the few of their functions the window lifecycle uses, in a namespace
// of their own so nothing clashes with the real ones. Removed at that merge.
#include <optional>
#include <string>
#include <string_view>

#include "host/app.hpp"
#include "lib/command.hpp"

namespace kv3::lib::interim {
inline constexpr std::string_view kControlsLabel = "controls";
void reveal_controls(host::App& app);
Status emit_to_controls(host::App& app, const std::string& event);

bool is_valid_slug(std::string_view text);
std::optional<std::string_view> workspace_slug_of_label(std::string_view label);
Result<std::string> calling_workspace_slug(host::Window& window);
Result<std::string> calling_workspace_slug(host::App& app, const Call& call);
bool is_workspace_path(std::string_view slug, std::string_view address);
bool mission_station_path_ok(std::string_view slug, std::string_view address);
bool satellite_path_ok(std::string_view slug, std::string_view address);
std::optional<std::string> station_path(std::string_view slug, std::string_view kind, std::string_view id);
std::optional<std::string> satellite_path(std::string_view slug, std::string_view mode);
std::string workspace_window_title(std::string_view slug);
// The path of a page address (no query or fragment), or none.
std::optional<std::string> address_path(std::string_view address);
Status build_workspace_window(host::App& app, const std::string& slug, const std::string& label,
                              const std::string& path);
}  // namespace kv3::lib::interim

namespace kv3::lib {
using namespace interim;  // only the lifecycle's own sources include this header
}
