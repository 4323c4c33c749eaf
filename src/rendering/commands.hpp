#pragma once
// The rendering preference commands of workspace pages: read the preference,
// save a new one (it takes effect at the next start) and restart to apply it.
#include <filesystem>

#include "lib/command.hpp"
#include "rendering/state.hpp"

namespace kv3::rendering {

inline constexpr std::string_view kOpenSettingsInWorkspace = "Open Settings in an ULMIX workspace.";
inline constexpr std::string_view kPrefsNotSaved = "Rendering preferences could not be saved.";
inline constexpr std::string_view kPrefsNotReplaced =
    "Rendering preferences could not be saved. Your previous preference is unchanged.";

// After the caller check: the calling window must show a workspace page of
// its own slug.
Status rendering_page_check(host::App& app, const lib::Call& call);

// {enabled, activeEnabled, restartRequired, supported, warning}, in that order.
lib::Reply rendering_reply(const Preference& preference);

// Writes the preference file by the atomic write, creating its folder; the
// failure is the message the page shows.
Status save_rendering_prefs(const std::filesystem::path& path, bool enabled);

// Command bodies (synchronous).
Result<lib::Reply> get_rendering_preferences(host::App& app, const lib::Call& call);
Result<lib::Reply> set_gpu_acceleration(host::App& app, const lib::Call& call);  // enabled
Result<lib::Reply> restart_for_rendering(host::App& app, const lib::Call& call);

}  // namespace kv3::rendering
