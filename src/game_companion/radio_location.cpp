/*
 * Narrows a full companion snapshot down to what the radio page needs and writes that as JSON.
 * Both commands, the status read and the connect dialog, get a snapshot from the shared companion
 * code and pass it through the same narrowing step, so the rule for when places are shown lives in
 * one spot. A status read can first arm the profile, which makes its clipboard state start afresh
 * before the snapshot is taken.
 */
#include "game_companion/radio_location.hpp"

#include "game_companion/commands.hpp"
#include "game_companion/connect.hpp"
#include "lib/caller.hpp"

namespace kv3::game_companion {

// The snapshot is moved from, so callers must not use it afterwards. The test reads `out.state`
// because `s.state` has already been moved away. A profile that is "watching" but still catching
// up gets neither place.
RadioLocation companion_location_for_radio(CompanionSnapshot&& s) {
  RadioLocation out{s.configured, std::move(s.state), s.catching_up, std::nullopt, std::nullopt};
  if (out.state == "watching" && !out.catching_up) {
    out.position = std::move(s.position);
    out.inventory = std::move(s.context.inventory_location);
  }
  return out;
}

std::string write_radio_location(const std::optional<RadioLocation>& location) {
  if (!location) return "null";
  std::string out = "{\"configured\":";
  out += location->configured ? "true" : "false";
  out += ",\"state\":";
  append_json_string(out, location->state);
  out += ",\"catchingUp\":";
  out += location->catching_up ? "true" : "false";
  out += ",\"position\":";
  write_position(out, location->position);
  out += ",\"inventory\":";
  write_place(out, location->inventory);
  out += '}';
  return out;
}

Result<RadioLocation> radio_location_status_body(host::App& app, const lib::Call& call, std::string_view profile_id,
                                                 std::string_view handle, bool arm) {
  const std::string& slug = call.slug;
  if (arm) {
    auto where = profile_key_and_path(app.paths().local_data, slug, profile_id, handle);
    if (!where) return where.failure();
    // The guard lives only in this block, so this lock is released before the status pass below
    // begins.
    auto profiles = app.state<State>().profiles.lock();
    if (profiles.poisoned()) return fail(std::string(kUnavailable));
    // A profile not opened yet is opened by the read below.
    if (auto it = profiles->find(where->key); it != profiles->end()) it->second.clipboard.forget();
  }
  auto answer = game_status_body(app, slug, profile_id, handle, std::nullopt, true);
  if (!answer) return answer.failure();
  // Without `since` the pass always describes the profile.
  if (!*answer) return fail(std::string(kUnavailable));
  return companion_location_for_radio(std::move(**answer));
}

Result<std::optional<RadioLocation>> radio_location_connect_body(host::App& app, const lib::Call& call,
                                                                 std::string_view profile_id,
                                                                 std::string_view handle) {
  auto answer = connect_game_log(app, call.slug, profile_id, handle, call.window_label);
  if (!answer) return answer.failure();
  // An empty answer is a success without a location, which `write_radio_location` turns into
  // "null".
  if (!*answer) return std::optional<RadioLocation>{};
  return std::optional<RadioLocation>{companion_location_for_radio(std::move(**answer))};
}

}  // namespace kv3::game_companion
