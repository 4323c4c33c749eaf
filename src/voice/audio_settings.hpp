#pragma once
// The radio audio settings as the engine last reported them, kept whole in
// "voice-audio.json" in the roaming application-data folder.
#include <filesystem>
#include <optional>

#include "host/app.hpp"

namespace kv3::voice {

inline constexpr size_t kMaxAudioSettingsBytes = 32768;
inline constexpr const char* kAudioSettingsFile = "voice-audio.json";

// The saved settings; nothing when the folder is unknown or the file is
// missing, unreadable, too large or not JSON.
std::optional<nlohmann::json> read_audio_settings(host::App& app);
// Replaces the file with one holding `settings`, in one step (saves one at a
// time). Settings that would make the connect request too large for the
// engine are not saved ("Invalid radio settings.").
Status save_audio_settings(host::App& app, const nlohmann::json& settings);

// The settings to save from the engine's answer to a settings control: the
// "settings" of its "state" when that holds one, else its own "settings".
std::optional<nlohmann::json> settings_in_answer(const nlohmann::json& answer);

}  // namespace kv3::voice
