#pragma once
// The page tests of the caller-check module that the sign-in relies on.
#include <string_view>

#include "kv3/base/url.hpp"

namespace kv3::auth_broker {

// `validate_workspace_target`: a target (path, optional query) that a sign-in
// may open as a page of the workspace.
bool target_fits_workspace(std::string_view slug, std::string_view target);
// `is_service_origin`: https, the service host, port 443, no user info.
bool on_service_origin(const Url& address);

}  // namespace kv3::auth_broker
