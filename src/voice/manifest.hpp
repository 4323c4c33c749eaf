#pragma once
// The radio engine manifest built into the program: protocol, features,
// version and the digests of the engine files that ship with the build.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace kv3::voice {

// The Linux x64 build's engine files in the voice folder.
inline constexpr std::string_view kEngineFile = "ulmix-voice-linux";
inline constexpr std::string_view kSdlFile = "libSDL3.so.0";
inline constexpr std::string_view kMsquicFile = "libmsquic.so.2";
// The private-radio participant worker; the engine checks it against the
// manifest's "participantSha256" before it starts it.
inline constexpr std::string_view kParticipantWorkerFile = "kv3-private-linux";
inline constexpr std::string_view kLinuxPlatform = "linux-x64";

// The manifest text of this build. It names no engine digest: this build ships
// without the radio engine.
const std::string& embedded_manifest();

// The manifest text parsed; null when it does not read.
nlohmann::json parse_manifest(const std::string& text);

// True when the manifest's "sha256" is 64 hexadecimal digits.
bool engine_included(const nlohmann::json& manifest);
// The manifest's "participantSha256" when it is 64 hexadecimal digits.
std::optional<std::string> participant_worker_digest(const nlohmann::json& manifest);

struct EngineFile {
  std::filesystem::path path;
  std::string manifest_member;
};
// The files verified before every start, in order: the engine first.
std::vector<EngineFile> engine_files(const std::filesystem::path& voice_folder);

}  // namespace kv3::voice
