// The game companion's IPC commands: each decodes its call, finds the calling
// workspace and hands the rest to the bodies, then writes the page reply.
#include "game_companion/commands.hpp"
#include "game_companion/connect.hpp"
#include "game_companion/radio_location.hpp"
#include "game_companion/session_logs.hpp"
#include "lib/caller.hpp"

namespace kv3::game_companion {

namespace {

// Our writers keep the declared key order; the reply keeps it too.
lib::Reply page_json(const std::string& text) { return lib::Reply::parse(text); }

// Shared by the status, change and connect commands, so a snapshot has the same form in all three
// replies.
lib::Reply snapshot_reply(const CompanionSnapshot& snapshot) { return page_json(companion_snapshot_text(snapshot)); }

}  // namespace

// A missing `since` stays empty, which makes the body build a snapshot, and a missing
// `readLocation` means the clipboard is left alone.
Result<lib::Reply> game_status_command(host::App& app, const lib::Call& call) {
  const std::string& slug = call.slug;
  auto answer = game_status_body(app, slug, lib::arg_text(call, "profileId"), lib::arg_text(call, "handle"),
                                 lib::arg_opt_unsigned(call, "since"),
                                 lib::arg_opt_bool(call, "readLocation").value_or(false));
  if (!answer) return answer.failure();
  // Two levels are tested: the outer result says whether the pass worked, the inner optional
  // whether there is news. The page gets null when its revision is current.
  if (!*answer) return lib::Reply(nullptr);
  return snapshot_reply(**answer);
}

Result<lib::Reply> game_change_command(host::App& app, const lib::Call& call) {
  const std::string& slug = call.slug;
  // Held in a local because the body receives a view of this text. An absent name stays absent
  // instead of becoming empty, since the actions answer the two cases with different messages.
  auto name = lib::arg_opt_text(call, "name");
  auto answer = game_change_body(app, slug, lib::arg_text(call, "profileId"), lib::arg_text(call, "handle"),
                                 lib::arg_text(call, "action"),
                                 name ? std::optional<std::string_view>(*name) : std::nullopt,
                                 lib::arg_opt_bool(call, "value"));
  if (!answer) return answer.failure();
  return snapshot_reply(*answer);
}

// The calling window's label goes along so that the dialog can be owned by that window.
Result<lib::Reply> game_connect_command(host::App& app, const lib::Call& call) {
  const std::string& slug = call.slug;
  auto answer = connect_game_log(app, slug, lib::arg_text(call, "profileId"), lib::arg_text(call, "handle"),
                                 call.window_label);
  if (!answer) return answer.failure();
  // Null tells the page that the player closed the dialog, which it can tell apart from a failure.
  if (!*answer) return lib::Reply(nullptr);
  return snapshot_reply(**answer);
}

Result<lib::Reply> game_session_logs_command(host::App& app, const lib::Call& call) {
  const std::string& slug = call.slug;
  // All three fields are optional and passed on as they came; the body decides what an absent one
  // means. Its result is already a reply, so nothing is converted here.
  SessionLogRequest request{lib::arg_opt_text(call, "file"), lib::arg_opt_unsigned(call, "offset"),
                            lib::arg_opt_unsigned(call, "size")};
  return game_session_logs_body(app, slug, lib::arg_text(call, "profileId"), lib::arg_text(call, "handle"), request);
}

Result<lib::Reply> radio_location_status_command(host::App& app, const lib::Call& call) {
  // The body receives the whole call instead of just the slug. `arm` is read as a required
  // argument, unlike the optional flags of the status command.
  auto location = radio_location_status_body(app, call, lib::arg_text(call, "profileId"),
                                             lib::arg_text(call, "handle"), lib::arg_bool(call, "arm"));
  if (!location) return location.failure();
  return page_json(write_radio_location(*location));
}

Result<lib::Reply> radio_location_connect_command(host::App& app, const lib::Call& call) {
  // Uses the same writer as the status command, so the page can read both replies alike. There is
  // no empty answer to test for.
  auto location = radio_location_connect_body(app, call, lib::arg_text(call, "profileId"),
                                              lib::arg_text(call, "handle"));
  if (!location) return location.failure();
  return page_json(write_radio_location(*location));
}

}  // namespace kv3::game_companion
