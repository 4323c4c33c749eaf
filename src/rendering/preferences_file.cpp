/*
 * Turns one saved boolean into text and back, and at start-up puts the outcome into the shared
 * State. The load goes from path to bounded read to strict parse and ends in one locked store; a
 * failure on the way becomes a warning text and does not stop the start. A missing file is no
 * failure: it reads as on, without a warning.
 */
#include "rendering/preferences_file.hpp"

#include <system_error>

#include "kv3/base/files.hpp"
#include "kv3/base/json_strict.hpp"
#include "rendering/state.hpp"

namespace kv3::rendering {
namespace {

constexpr int64_t kCurrentVersion = 1;

// An integer token of 0..255 (a float such as 1.0 is not an integer here).
std::optional<int64_t> version_value(const Json& v) {
  if (!v.is_number_integer()) return std::nullopt;
  // Compared while still unsigned, so a token above the int64_t range is refused and not wrapped
  // into a negative number by the cast.
  if (v.is_number_unsigned()) {
    auto n = v.get<uint64_t>();
    if (n > 255) return std::nullopt;
    return static_cast<int64_t>(n);
  }
  auto n = v.get<int64_t>();
  if (n < 0 || n > 255) return std::nullopt;
  return n;
}

}  // namespace

Result<std::filesystem::path> rendering_prefs_path(host::App& app) {
  const auto& folder = app.paths().local_data;
  if (folder.empty()) return fail(std::string(kPrefsUnavailable));
  return folder / kPrefsFileName;
}

std::string rendering_prefs_text(bool gpu_enabled) {
  return std::string(R"({"version":1,"gpu_acceleration":)") + (gpu_enabled ? "true}" : "false}");
}

Result<bool> parse_rendering_prefs(std::string_view text) {
  const auto invalid = fail(std::string(kPrefsInvalid));
  auto parsed = parse_json_strict(text);
  if (!parsed) return invalid;
  const Json& doc = *parsed;

  const Json* version = nullptr;
  const Json* gpu = nullptr;
  if (doc.is_object()) {
    for (auto it = doc.begin(); it != doc.end(); ++it) {
      if (it.key() == "version") version = &it.value();
      else if (it.key() == "gpu_acceleration") gpu = &it.value();
      else return invalid;
    }
  } else if (doc.is_array()) {
    // The array form gives the fields by position and may stop early: [] means version 1 and on,
    // [1,false] means off.
    if (doc.size() > 2) return invalid;
    if (doc.size() > 0) version = &doc[0];
    if (doc.size() > 1) gpu = &doc[1];
  } else {
    return invalid;
  }

  int64_t version_number = kCurrentVersion;
  if (version) {
    auto v = version_value(*version);
    if (!v) return invalid;
    version_number = *v;
  }
  bool enabled = true;
  if (gpu) {
    if (!gpu->is_boolean()) return invalid;
    enabled = gpu->get<bool>();
  }
  // Checked last, so a malformed file is invalid whatever its version: version 2 with
  // gpu_acceleration 3 gives kPrefsInvalid, version 2 with true gives kPrefsTooNew.
  if (version_number != kCurrentVersion) return fail(std::string(kPrefsTooNew));
  return enabled;
}

PrefsReading read_rendering_prefs(const std::filesystem::path& path) {
  std::error_code ec;
  auto status = std::filesystem::status(path, ec);
  // A file whose metadata cannot be read counts as absent.
  if (ec || !std::filesystem::exists(status)) return true;
  auto read = read_saved_file(path, kPrefsMaxBytes);
  if (!read.bytes) {
    // An oversized file counts as bad content, so the user is asked to choose again; other read
    // failures only say that reading failed.
    if (read.failure && read.failure->kind == ReadError::TooLarge) return PrefsWarning{std::string(kPrefsInvalid)};
    return PrefsWarning{std::string(kPrefsUnreadable)};
  }
  auto parsed = parse_rendering_prefs(*read.bytes);
  if (!parsed) return PrefsWarning{parsed.error()};
  return *parsed;
}

void load_rendering_preferences(host::App& app) {
  auto path = rendering_prefs_path(app);
  PrefsReading reading = path ? read_rendering_prefs(*path) : PrefsReading{PrefsWarning{path.error()}};
  app.state<State>().preference.with([&](Preference& p) {
    if (auto* enabled = std::get_if<bool>(&reading)) {
      p.active_enabled = *enabled;
      p.stored_enabled = *enabled;
    } else {
      p.load_warning = std::get<PrefsWarning>(reading).message;
    }
  });
}

}  // namespace kv3::rendering
