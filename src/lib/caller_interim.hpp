#pragma once
// Window helpers of the workspace lifecycle that still live here; the page
// tests come from lib/caller.hpp.
#include <string>
#include <string_view>

#include "lib/caller.hpp"

namespace kv3::lib {
std::string workspace_window_title(std::string_view slug);
Status build_workspace_window(host::App& app, const std::string& slug, const std::string& label,
                              const std::string& path);
}  // namespace kv3::lib
