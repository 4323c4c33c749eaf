/*
 * Holds the manifest text and answers questions about it once parsed. Callers pass the parsed
 * value back in; lookups go through one helper that yields null for a missing member, so an
 * unreadable manifest and one without a digest give the same answer: not included.
 */
#include "voice/manifest.hpp"

namespace kv3::voice {
namespace {

bool is_digest_text(const nlohmann::json& v) {
  if (!v.is_string()) return false;
  const auto& s = v.get_ref<const std::string&>();
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

// The shared null is static because the result is a reference: a miss must still refer to
// something that outlives the call.
const nlohmann::json& member(const nlohmann::json& manifest, const char* name) {
  static const nlohmann::json null;
  if (!manifest.is_object()) return null;
  auto it = manifest.find(name);
  return it == manifest.end() ? null : *it;
}

}  // namespace

const std::string& embedded_manifest() {
  static const std::string text = R"({
  "protocol": 2,
  "features": [
    "directinput-v1",
    "cues-v1",
    "duplex-v1",
    "community-v1",
    "controls-v1",
    "profiles-v2",
    "power-cues-v1",
    "local-audio-check-v1",
    "input-volume-v1",
    "sample-audition-v1",
    "diagnostics-v1",
    "audio-owner-v1",
    "safe-scope-v1",
    "listener-controls-v1",
    "relay-check-v1",
    "participant-enrollment-v1"
  ],
  "version": "0.1.0-preview.8",
  "platform": "linux-x64"
}
)";
  return text;
}

nlohmann::json parse_manifest(const std::string& text) {
  // The last argument turns exceptions off; bad text then gives a discarded value, which is
  // replaced by null.
  auto v = nlohmann::json::parse(text, nullptr, false);
  return v.is_discarded() ? nlohmann::json() : v;
}

bool engine_included(const nlohmann::json& manifest) { return is_digest_text(member(manifest, "sha256")); }

std::optional<std::string> participant_worker_digest(const nlohmann::json& manifest) {
  const auto& v = member(manifest, "participantSha256");
  if (!is_digest_text(v)) return std::nullopt;
  return v.get<std::string>();
}

// Pairs each path with the manifest member that holds its digest.
std::vector<EngineFile> engine_files(const std::filesystem::path& voice_folder) {
  return {
      {voice_folder / kEngineFile, "sha256"},
      {voice_folder / kSdlFile, "sdlSha256"},
      {voice_folder / kMsquicFile, "msquicSha256"},
  };
}

}  // namespace kv3::voice
