/*
 * Keeps the radio's audio settings in one JSON file and picks them out of engine answers. After a
 * settings control, settings_in_answer finds the value and save_audio_settings writes it;
 * read_audio_settings gives it back later. A save is first measured against the connect request it
 * will become part of.
 */
#include "voice/audio_settings.hpp"

#include <system_error>

#include "kv3/base/files.hpp"
#include "kv3/base/json_strict.hpp"
#include "voice/connect.hpp"
#include "voice/state.hpp"

namespace kv3::voice {
namespace {

constexpr const char* kNotSaved = "Radio settings could not be saved on this computer.";
constexpr const char* kInvalid = "Invalid radio settings.";

}  // namespace

std::optional<nlohmann::json> read_audio_settings(host::App& app) {
  const auto& folder = app.paths().roaming_data;
  if (folder.empty()) return std::nullopt;
  auto read = read_saved_file(folder / kAudioSettingsFile, kMaxAudioSettingsBytes);
  if (!read.bytes) return std::nullopt;
  auto parsed = parse_json_strict(*read.bytes);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

Status save_audio_settings(host::App& app, const nlohmann::json& settings) {
  const auto& folder = app.paths().roaming_data;
  if (folder.empty()) return fail("The radio settings folder is unavailable.");
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return fail(kNotSaved);
  auto& st = app.state<State>();
  std::string text;
  // dump throws on a string that is not valid UTF-8; such settings are refused before the file is
  // touched.
  try {
    text = settings.dump();
  } catch (const nlohmann::json::exception&) {
    return fail(kInvalid);
  }
  // Settings that would make the next connect request too large would fail
  // every join from then on: the saved ones stay.
  if (!check_connect_request_fits(app, st.ticket_answer.snapshot(), settings)) return fail(kInvalid);
  // Held only for the write, so the checks above do not wait for another save.
  std::lock_guard serial(st.settings_save);
  if (!write_file_atomic(folder / kAudioSettingsFile, text)) return fail(kNotSaved);
  return {};
}

// For {"state":{"settings":A},"settings":B} the result is A; B counts only when the state holds no
// "settings".
std::optional<nlohmann::json> settings_in_answer(const nlohmann::json& answer) {
  if (!answer.is_object() || answer.empty()) return std::nullopt;
  if (auto state = answer.find("state"); state != answer.end() && state->is_object()) {
    if (auto inner = state->find("settings"); inner != state->end()) return *inner;
  }
  if (auto own = answer.find("settings"); own != answer.end()) return *own;
  return std::nullopt;
}

}  // namespace kv3::voice
