#pragma once
// Choosing the game's Game.log in a file dialog and binding it to a profile.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "game_companion/profiles.hpp"
#include "game_companion/snapshot.hpp"
#include "host/app.hpp"

namespace kv3::game_companion {

inline constexpr std::string_view kChooseTitle = "Choose Game.log";
inline constexpr std::string_view kWrongGameLog = "Choose Game.log inside LIVE, PTU or another game channel.";

// A snapshot, or nothing when the player closed the dialog without choosing.
using ConnectAnswer = std::optional<CompanionSnapshot>;

// The dialog's answer checked: a local path, that opens, whose final path
// (links resolved) is a regular file named "game.log" in any ASCII letter case.
// Answers that final path.
Result<std::filesystem::path> check_chosen_game_log(const std::filesystem::path& chosen);

// Blocking: shows the dialog (owned by `parent_label`), waits for the player,
// then binds the checked file under the state lock.
Result<ConnectAnswer> choose_game_log(host::App& app, const ProfileLocation& where, std::string_view handle,
                                      const std::string& parent_label);

// The connect flow of a calling window whose workspace is `slug`: the profile
// checks first (no dialog when they fail), then `choose_game_log` on the
// blocking worker pool.
Result<ConnectAnswer> connect_game_log(host::App& app, std::string_view slug, std::string_view profile_id,
                                       std::string_view handle, const std::string& parent_label);

}  // namespace kv3::game_companion
