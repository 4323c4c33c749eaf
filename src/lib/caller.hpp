#pragma once
// Which workspace is calling: labels, slugs and the caller check.
#include <optional>
#include <string>
#include <string_view>

#include "lib/command.hpp"

namespace kv3::lib {

bool is_valid_slug(std::string_view text);
std::optional<std::string_view> workspace_slug_of_label(std::string_view label);

// The slug of the calling window while its page is that window's own page on
// the service origin; otherwise "Workspace required" (or "Workspace
// unavailable" when the page address cannot be read).
Result<std::string> calling_workspace_slug(host::Window& window);
// The same for the window that sent `call` (looked up by label).
Result<std::string> calling_workspace_slug(host::App& app, const Call& call);

}  // namespace kv3::lib
