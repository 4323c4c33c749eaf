#pragma once
// The game companion's shared state: the open game profiles, each with its
// collection and everything learned from its Game.log and the clipboard.
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "game_companion/collection.hpp"
#include "game_context/context.hpp"
#include "game_context/locations.hpp"
#include "game_coordinates/coordinates.hpp"
#include "kv3/base/clock.hpp"
#include "kv3/base/guarded.hpp"
#include "platform/clipboard.hpp"

namespace kv3::game_companion {

using game_context::Place;

// Slug, ":", profile id, ":", normalised handle.
using ProfileKey = std::string;

inline constexpr size_t kMaxProfiles = 24;
inline constexpr size_t kMaxPendingChars = 16384;
inline constexpr size_t kHeadBytes = 256;
inline constexpr size_t kTailBytes = 128;
inline constexpr size_t kReadChunk = 1 << 20;
inline constexpr size_t kMaxLearnedLandings = 256;

struct BlueprintSuggestion {
  std::string id, kind, item_class;
  std::optional<std::string> item_uuid;
  uint64_t quantity = 0;
  std::optional<double> amount;
  uint64_t observed_at = 0;
  std::optional<std::string> location;
  bool operator==(const BlueprintSuggestion&) const = default;
};

// How far the stored last-write time can be trusted. A write moves the
// file's time before its size, so a pass can see a newer time with the old
// size in the middle of an append, and a read can take bytes written after
// the time was measured.
enum class WriteTime : uint8_t {
  Settled,    // the time belongs to the bytes read
  ReadAhead,  // the last read took bytes written after the time was measured
  Suspect,    // the last pass saw the same size with a newer time and no new bytes
};

// Where the reading of the bound Game.log stands.
struct LogReading {
  uint64_t offset = 0;
  std::string head;  // first bytes of the file, at most 256
  std::string tail;  // last bytes before the offset, at most 128
  std::optional<int64_t> last_write;  // nanoseconds since the epoch
  WriteTime write_time = WriteTime::Settled;
  std::string pending;  // text after the last line feed, at most 16,384 characters
  bool catching_up = false;
  std::optional<uint64_t> last_read_at;
  std::optional<std::string> message;
};

// What the log line parser keeps between lines to place the player.
struct PositionInference {
  std::optional<std::pair<std::string, std::string>> pending_quantum;  // target, destination point
  std::optional<Place> pending_inventory;
  std::optional<std::string> last_known_system;
  uint64_t landing_id = 0;
  std::optional<std::string> landing_time;
  std::map<uint64_t, Place> learned_landings;
  bool server_change = false;
  int inventory_countdown = 0;
};

struct GameProfile {
  Saved collection;
  bool loaded = false;
  std::filesystem::path collection_path;
  std::string expected_handle;
  uint64_t revision = 0;
  LogReading reading;
  std::optional<std::string> log_handle;
  std::optional<std::string> shard;
  std::optional<std::string> session_started_at;
  std::optional<std::string> session_ended_at;
  std::optional<game_context::Location> position;
  PositionInference inference;
  game_context::GameContext context;
  game_context::EventQueue recent_events;
  std::vector<Entry> recent_unlocks;
  std::vector<BlueprintSuggestion> suggestions;
  game_coordinates::ClipboardWatch clipboard;
};

using Profiles = std::map<ProfileKey, GameProfile>;

struct State {
  // The real clock and the X11 clipboard.
  State();
  State(std::shared_ptr<Clock> clock, std::shared_ptr<platform::Clipboard> clipboard);

  std::shared_ptr<Clock> clock;
  std::shared_ptr<platform::Clipboard> clipboard;
  // One lock over every profile; a holder that failed leaves it unusable.
  Guarded<Profiles> profiles;
};

}  // namespace kv3::game_companion
