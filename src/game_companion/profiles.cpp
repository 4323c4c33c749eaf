/*
 * Reduces a game handle to one normalised form and builds both the profile key and the collection
 * file name from it, so spellings that normalise alike reach the same profile and file. Callers
 * first get the key and path, which also creates the folder, then open the profile with them under
 * the state lock. The first successful open loads the saved collection; clearing what the log
 * taught is a separate step that leaves that collection alone.
 */
#include "game_companion/profiles.hpp"

#include <system_error>

#include <unicode/uchar.h>

#include "game_context/text.hpp"
#include "kv3/base/files.hpp"
#include "kv3/base/uuid.hpp"

namespace kv3::game_companion {

namespace fs = std::filesystem;
using game_context::decode_utf8_at;

std::string normalize_handle(std::string_view text) {
  std::string lower = game_context::lower_unicode(text);
  std::string out;
  out.reserve(lower.size());
  // A white-space run is only remembered here and written as one space before the next kept
  // character, so leading and trailing runs vanish: "  Foo   Bar " becomes "foo bar".
  bool pending_space = false;
  size_t i = 0;
  while (i < lower.size()) {
    size_t start = i;
    auto c = decode_utf8_at(lower, i);
    if (!c) {  // not UTF-8: keep the byte as it is
      i = start + 1;
      if (pending_space && !out.empty()) out += ' ';
      pending_space = false;
      out += lower[start];
      continue;
    }
    if (u_isUWhiteSpace(static_cast<UChar32>(*c))) {
      pending_space = true;
      continue;
    }
    if (pending_space && !out.empty()) out += ' ';
    pending_space = false;
    out.append(lower, start, i - start);
  }
  return out;
}

bool handles_match(std::string_view a, std::string_view b) { return normalize_handle(a) == normalize_handle(b); }

std::string collection_file_name(std::string_view handle) { return normalize_handle(handle) + ".json"; }

Result<ProfileLocation> profile_key_and_path(const fs::path& local_data, std::string_view slug,
                                             std::string_view profile_id, std::string_view handle) {
  if (profile_id.size() != 36 || !is_uuid_text(profile_id) || !game_context::is_handle_text(handle))
    return fail("A profile with an RSI handle is required.");
  if (local_data.empty()) return fail("Local storage unavailable.");
  fs::path folder = local_data / "game-companion" / std::string(slug) / std::string(profile_id);
  std::error_code ec;
  fs::create_directories(folder, ec);
  // An existing folder is no error for create_directories, so the outcome is judged by the error
  // code and by what now stands at the path.
  if (ec || !fs::is_directory(folder, ec)) return fail("Local collection storage unavailable.");
  ProfileKey key = std::string(slug) + ":" + std::string(profile_id) + ":" + normalize_handle(handle);
  return ProfileLocation{std::move(key), folder / collection_file_name(handle)};
}

Result<GameProfile*> open_profile(Profiles& profiles, const ProfileKey& key, const fs::path& file) {
  auto it = profiles.find(key);
  if (it == profiles.end()) {
    // The limit applies only when a new key would be added; a profile already in the map opens
    // even when the map is full.
    if (profiles.size() >= kMaxProfiles)
      return fail("Close other game connections before opening another profile.");
    it = profiles.emplace(key, GameProfile{}).first;
  }
  GameProfile& profile = it->second;
  if (!profile.loaded) {
    auto read = read_saved_file(file, kMaxCollectionBytes);
    if (read.ok()) {
      auto decoded = decode_collection(*read.bytes);
      // Returning before `loaded` is set makes the next call read the file again.
      if (!decoded) return fail("Saved collection is unreadable. It has been kept.");
      profile.collection = std::move(*decoded);
    } else if (read.failure->kind == ReadError::TooLarge) {
      return fail("Saved collection is too large.");
    } else if (read.failure->kind != ReadError::NotFound) {
      return fail("Saved collection unavailable.");
    }
    // A file that was not found also gets here, and the profile keeps its default collection.
    profile.loaded = true;
    profile.reading.catching_up = true;
  }
  return &profile;
}

void forget_log_state(GameProfile& p, Forget what) {
  if (what == Forget::Log) p.log_handle.reset();
  p.shard.reset();
  p.session_started_at.reset();
  p.session_ended_at.reset();
  p.recent_events.clear();
  p.recent_unlocks.clear();
  p.position.reset();
  // Both values are set aside because the whole inference is replaced next; only Forget::Log puts
  // them back.
  bool server_change = p.inference.server_change;
  int countdown = p.inference.inventory_countdown;
  p.inference = PositionInference{};
  if (what == Forget::Log) {
    p.inference.server_change = server_change;
    p.inference.inventory_countdown = countdown;
  }
  p.clipboard.forget();
  p.context = game_context::GameContext{};
}

}  // namespace kv3::game_companion
