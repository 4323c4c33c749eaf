#pragma once
// INTERIM until the caller-check module lands: page tests used by the window
// lifecycle. Replaced by lib/caller.hpp at the merge.
#include <optional>
#include <string>
#include <string_view>

#include "lib/caller.hpp"

namespace kv3::lib {
bool is_workspace_path(std::string_view slug, std::string_view address);
bool mission_station_path_ok(std::string_view slug, std::string_view address);
bool satellite_path_ok(std::string_view slug, std::string_view address);
std::optional<std::string> station_path(std::string_view slug, std::string_view kind, std::string_view id);
std::optional<std::string> satellite_path(std::string_view slug, std::string_view mode);
std::string workspace_window_title(std::string_view slug);
}  // namespace kv3::lib

namespace kv3::lib {
// The path of a page address (no query or fragment), or none.
std::optional<std::string> address_path(std::string_view address);
Status build_workspace_window(host::App& app, const std::string& slug, const std::string& label,
                              const std::string& path);
}  // namespace kv3::lib
