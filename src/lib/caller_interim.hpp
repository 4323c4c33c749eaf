#pragma once
// INTERIM until the workspace window builder lands on main: the three of its
// functions the window lifecycle uses, in a namespace of their own so nothing
// clashes with the real ones. Removed at that merge.
#include <string>
#include <string_view>

#include "host/app.hpp"
#include "kv3/base/url.hpp"

namespace kv3::lib::interim {
bool satellite_path_ok(std::string_view slug, const Url& url);
std::string workspace_window_title(std::string_view slug);
Status build_workspace_window(host::App& app, const std::string& slug, const std::string& label,
                              const std::string& path);
}  // namespace kv3::lib::interim

namespace kv3::lib {
using interim::build_workspace_window;  // only the lifecycle's own sources include this header
using interim::satellite_path_ok;
using interim::workspace_window_title;
}  // namespace kv3::lib
