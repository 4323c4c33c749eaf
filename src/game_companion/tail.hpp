#pragma once
// Reads what the game added to its Game.log since the last pass, at most
// 1 MiB at a time, and notices when the file was rewritten or replaced.
#include <cstddef>
#include <string_view>

#include "game_companion/state.hpp"
#include "kv3/base/clock.hpp"

namespace kv3::game_companion {

inline constexpr std::string_view kWaitingForLog = "Waiting for Game.log. Start the selected game channel.";

// The caller holds the state lock.
void read_new_log_lines(GameProfile& profile, std::string_view expected_handle, const Clock& clock);

// Forgets the reading and what was derived from it, to read the log again
// from its first byte. The caller holds the state lock.
void start_reading_over(GameProfile& profile);

// The first `limit` characters (Unicode scalar values) of a UTF-8 text.
std::string take_text_within_limit(std::string_view text, size_t limit);

}  // namespace kv3::game_companion
