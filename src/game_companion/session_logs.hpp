#pragma once
// The game's logs beside a profile's Game.log: the current log and the backups
// of earlier sessions in "logbackups", listed and read in pieces. Nothing is
// read outside those two folders, and a requested log is only ever found by
// its name in the listing.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "game_companion/profiles.hpp"
#include "host/app.hpp"

namespace kv3::game_companion {

inline constexpr uint64_t kMaxSessionLogBytes = 16'000'000;
inline constexpr uint64_t kSessionLogChunk = 2'000'000;
inline constexpr size_t kMaxBackups = 40;
inline constexpr size_t kMaxBackupNameBytes = 160;

struct SessionLogEntry {
  std::string name;
  uint64_t bytes = 0;
  uint64_t modified = 0;  // Unix seconds, 0 for times up to the epoch
  bool current = false;
  std::filesystem::path path;
};

struct SessionLogRequest {
  std::optional<std::string> file;
  std::optional<uint64_t> offset;
  std::optional<uint64_t> size;
};

// The path can be resolved, its resolved parent is `folder` (already
// canonical) and its resolved name is the path's own name.
bool resolves_directly_inside(const std::filesystem::path& path, const std::filesystem::path& folder);

// Game.log first (when present), then at most 40 backups, newest first. What
// cannot be read is left out.
std::vector<SessionLogEntry> list_session_logs(const std::filesystem::path& game_log);

// Blocking. The listing, and a piece of one listed log when `file` is given:
// {"channel", "logs"[, "chunk", "size"]}.
Result<nlohmann::ordered_json> read_session_log(State& state, const ProfileLocation& where,
                                                const SessionLogRequest& request);

// For a calling window whose workspace is `slug`: the profile checks, then
// `read_session_log` on the blocking worker pool.
Result<nlohmann::ordered_json> game_session_logs_body(host::App& app, std::string_view slug,
                                                      std::string_view profile_id, std::string_view handle,
                                                      const SessionLogRequest& request);

}  // namespace kv3::game_companion
