#pragma once
// Deep links of the program's scheme: pellacrest-kv3://case/<uuid> opens the
// public workspace window at that case.
#include <optional>
#include <string>
#include <vector>

#include "host/app.hpp"
#include "kv3/base/url.hpp"

namespace kv3::lib {

inline constexpr const char* kPublicWorkspaceSlug = "qdr-corp";
inline constexpr const char* kPublicWorkspaceLabel = "workspace-qdr-corp";
inline constexpr const char* kPublicWorkspacePath = "/org/qdr-corp/kv-3";

// "/org/qdr-corp/kv-3?case=<uuid in lower case>" for a valid case link.
std::optional<std::string> deep_link_target(const Url& url);

}  // namespace kv3::lib
