#pragma once
// Identifying a game profile, placing its collection file and opening it.
#include <filesystem>
#include <string>
#include <string_view>

#include "game_companion/state.hpp"
#include "kv3/base/result.hpp"

namespace kv3::game_companion {

// Trimmed, lower-cased (full Unicode), inner white-space runs joined by one space.
std::string normalize_handle(std::string_view text);
bool handles_match(std::string_view a, std::string_view b);

struct ProfileLocation {
  ProfileKey key;
  std::filesystem::path file;  // the collection file
};

// `slug` is the calling workspace, already checked by the caller check;
// `local_data` the per-user local application-data folder (empty: unknown).
Result<ProfileLocation> profile_key_and_path(const std::filesystem::path& local_data, std::string_view slug,
                                             std::string_view profile_id, std::string_view handle);
// The collection file's name: the normalised handle and ".json". A handle
// without spaces (every real game handle) gives its lower-cased self; one with
// spaces keeps a single space between words, which no space-free handle can
// produce, so names and profiles match one to one.
std::string collection_file_name(std::string_view handle);

// Called with the state lock held. Finds or creates the profile and loads its
// collection once.
Result<GameProfile*> open_profile(Profiles& profiles, const ProfileKey& key, const std::filesystem::path& file);

// Takes the state lock; a lock left unusable answers the companion's message.
inline constexpr std::string_view kUnavailable = "Game connection unavailable.";

// Forgets what was learned from the log. `account` also clears the
// server-change mark and the inventory countdown (a different account signed
// in) and keeps the log handle; otherwise the handle goes too (the log was
// reset or rebound).
enum class Forget { Account, Log };
void forget_log_state(GameProfile& profile, Forget what);

}  // namespace kv3::game_companion
