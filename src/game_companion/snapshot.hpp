#pragma once
// The copy of a game profile that companion commands answer with, and its two
// JSON forms: the page text (declared key order) and the value for the paired
// link (keys in byte order).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "game_companion/state.hpp"

namespace kv3::game_companion {

inline constexpr std::string_view kDifferentAccount =
    "This log belongs to a different game account. No unlocks are added to this collection.";

struct CompanionSnapshot {
  bool configured = false;
  bool enabled = false;
  std::optional<std::string> channel;
  std::optional<std::string> handle;
  std::string expected_handle;
  std::string state;
  std::optional<std::string> message;
  std::vector<Entry> blueprints;
  std::vector<std::string> watchlist;
  std::vector<Entry> recent;
  std::optional<std::string> shard;
  std::optional<std::string> session_started_at;
  std::optional<std::string> session_ended_at;
  std::vector<game_context::GameEvent> recent_events;
  std::optional<uint64_t> last_read_at;
  bool catching_up = false;
  std::vector<BlueprintSuggestion> suggestions;
  std::optional<game_context::Location> position;
  game_context::GameContext context;
  std::vector<Trade> trades;
  Json workbook = nullptr;
  uint64_t workbook_revision = 0;
  uint64_t revision = 0;
};

// Called with the state lock held; changes nothing.
CompanionSnapshot build_snapshot(const GameProfile& profile, std::string_view expected_handle);
// Appends the page form.
void write_companion_snapshot(const CompanionSnapshot& snapshot, std::string& out);
std::string companion_snapshot_text(const CompanionSnapshot& snapshot);
// The two written forms of a place: the position form (null when none) and
// the place form of a context fact (null when none).
void write_position(std::string& out, const std::optional<game_context::Location>& position);
void write_place(std::string& out, const std::optional<game_context::ContextFact>& place);
// The name of the folder that holds a Game.log, as text; none without one.
std::optional<std::string> channel_of(const std::optional<std::filesystem::path>& game_log);
// The value for the paired link.
Result<Json> serialize_companion_snapshot(const CompanionSnapshot& snapshot);

}  // namespace kv3::game_companion
