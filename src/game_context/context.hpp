#pragma once
// What the Game.log readers learn about the player: the game context, the
// queue of recent game events and the shared location record.
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace kv3::game_context {

struct Coordinates {
  double x = 0, y = 0, z = 0;
  bool operator==(const Coordinates&) const = default;
};

// The shared location record.
struct Location {
  std::string label;
  std::optional<std::string> system;
  std::string observed_at;
  std::string source;
  bool inferred = false;
  std::optional<Coordinates> coordinates;
  bool operator==(const Location&) const = default;
};

struct ContextFact {
  std::string label;
  std::string observed_at;
  std::string source;
  std::optional<std::string> system;
  bool operator==(const ContextFact&) const = default;
};

struct Contract {
  std::string name;
  std::string status;
  std::string observed_at;
  bool operator==(const Contract&) const = default;
};

inline constexpr size_t kMaxContracts = 100;

struct GameContext {
  std::optional<ContextFact> inventory_location;
  std::optional<ContextFact> aboard;
  std::optional<ContextFact> piloting;
  std::optional<std::string> player_geid;
  std::optional<std::string> armistice_entered_at;
  std::optional<std::string> jurisdiction;
  std::map<std::string, Contract> contracts;
  uint64_t revision = 0;
  bool operator==(const GameContext&) const = default;
};

struct GameEvent {
  std::string kind;
  std::string label;
  std::string observed_at;
  std::string source;
  std::optional<std::string> status;
  bool operator==(const GameEvent&) const = default;
};

using EventQueue = std::deque<GameEvent>;
inline constexpr size_t kMaxRecentEvents = 200;
inline constexpr size_t kDuplicateWindow = 12;

// Adds an event unless one of the 12 newest has the same kind, label, time and
// status (the source is not compared); drops the oldest beyond 200.
void record_game_event(EventQueue& queue, std::string_view kind, std::string_view label, std::string_view observed_at,
                       std::string_view source, std::optional<std::string_view> status);

}  // namespace kv3::game_context
