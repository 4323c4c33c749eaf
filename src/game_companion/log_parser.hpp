#pragma once
// Turns complete Game.log lines into the profile's account, game session and
// position, then hands each line of the expected account to the event parser.
#include <string_view>

#include "game_companion/state.hpp"

namespace kv3::game_companion {

// `text` holds complete lines, each ended by a line feed.
void parse_log_lines(GameProfile& profile, std::string_view text, std::string_view expected_handle);

}  // namespace kv3::game_companion
