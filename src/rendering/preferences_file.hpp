#pragma once
// rendering.json: the GPU-acceleration preference, its format, and the
// start-up load into rendering::State.
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

#include "host/app.hpp"
#include "kv3/base/result.hpp"

namespace kv3::rendering {

inline constexpr std::string_view kPrefsFileName = "rendering.json";
inline constexpr uint64_t kPrefsMaxBytes = 4096;

inline constexpr std::string_view kPrefsUnavailable = "Rendering preferences are unavailable.";
inline constexpr std::string_view kPrefsUnreadable = "Rendering preferences could not be read.";
inline constexpr std::string_view kPrefsInvalid = "Rendering preferences are invalid. Choose your preference again.";
inline constexpr std::string_view kPrefsTooNew = "These rendering preferences need a newer ULMIX version.";

// <local app data>/rendering.json, or kPrefsUnavailable.
Result<std::filesystem::path> rendering_prefs_path(host::App& app);

// The text of one file: {"version":1,"gpu_acceleration":<enabled>}.
std::string rendering_prefs_text(bool gpu_enabled);

// Reads a file's text by the format's rules: the GPU preference, or the
// message kPrefsInvalid / kPrefsTooNew.
Result<bool> parse_rendering_prefs(std::string_view text);

// What the start-up load found: a preference or a warning (a missing file is
// the preference "on").
struct PrefsWarning {
  std::string message;
  bool operator==(const PrefsWarning&) const = default;
};
using PrefsReading = std::variant<bool, PrefsWarning>;
PrefsReading read_rendering_prefs(const std::filesystem::path& path);

// Setup's load: reads the file, then stores the outcome in rendering::State
// (a preference sets the active and stored values; a warning leaves both on).
void load_rendering_preferences(host::App& app);

}  // namespace kv3::rendering
