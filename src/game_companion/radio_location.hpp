#pragma once
// The radio page's view of its game profile: the connection state and the two
// places a radio needs, given only while the player is being watched.
#include <optional>
#include <string>

#include "game_companion/snapshot.hpp"
#include "lib/caller.hpp"
#include "lib/command.hpp"

namespace kv3::game_companion {

using lib::kOpenRadio;

struct RadioLocation {
  bool configured = false;
  std::string state;
  bool catching_up = false;
  std::optional<game_context::Location> position;
  std::optional<game_context::ContextFact> inventory;
};

RadioLocation companion_location_for_radio(CompanionSnapshot&& snapshot);
// Compact JSON in the record's key order; "null" for none.
std::string write_radio_location(const std::optional<RadioLocation>& location);

// The two commands' work after their arguments were decoded.
Result<RadioLocation> radio_location_status_body(host::App& app, const lib::Call& call, std::string_view profile_id,
                                                 std::string_view handle, bool arm);
// None when the player closed the dialog without choosing.
Result<std::optional<RadioLocation>> radio_location_connect_body(host::App& app, const lib::Call& call,
                                                                 std::string_view profile_id, std::string_view handle);

}  // namespace kv3::game_companion
