#pragma once
// Turns complete Game.log lines into the profile's account, game session and
// position, then hands each line of the expected account to the event parser.
#include <string_view>

#include "game_companion/state.hpp"

namespace kv3::game_companion {

// `text` holds complete lines, each ended by a line feed; a line that is not
// UTF-8 is read with replacement characters.
void parse_log_lines(GameProfile& profile, std::string_view text, std::string_view expected_handle);
// The same for text held in two pieces (`first` empty or ending in a line
// feed), so a caller need not join them.
void parse_log_lines(GameProfile& profile, std::string_view first, std::string_view rest,
                     std::string_view expected_handle);

}  // namespace kv3::game_companion
