/*
 * Carries out the radio commands of a window: control, scope change, status and leave, plus the
 * thin wrappers that decode arguments and hand over to the bodies. A body first compares the
 * caller's workspace with the one whose radio is joined, then talks to the engine or reads the
 * shared state. Shared fields sit behind their own locks, which are held for a copy or an
 * assignment and not across an engine exchange. The scope change also relies on the generation
 * counter to notice a disconnect that happens while it waits.
 */
#include "voice/commands.hpp"

#include <algorithm>
#include <string_view>

#include "lib/caller.hpp"
#include "voice/audio_settings.hpp"
#include "voice/engine.hpp"
#include "voice/state.hpp"
#include "voice/ticket.hpp"

namespace kv3::voice {
namespace {

// One row for each control a window may send, with the conditions voice_control_body applies to
// it.
struct ControlKind {
  std::string_view kind;
  bool needs_radio;        // only while this workspace's radio is joined
  bool saves_settings;     // the engine's answer carries the audio settings
  bool focus_to_transmit;  // "enabled": true needs the keyboard focus
};

// Also the list of permitted kinds: a kind without a row is refused before the engine is involved,
// so a new control needs a row here.
constexpr ControlKind kControls[] = {
    {"ptt", true, false, true},
    {"mute", true, false, false},
    {"select", true, false, false},
    {"deafen", true, false, false},
    {"status", true, false, false},
    {"net-audio", true, false, false},
    {"relay-probe", true, false, false},
    {"media-probe", true, false, false},
    {"speaker-mute", true, false, false},
    {"channel-roster", true, false, false},
    {"receive-preset", true, true, false},
    {"settings", false, true, false},
    {"devices", false, false, false},
    {"audio-check", false, false, false},
    {"diagnostics", false, false, false},
    {"controllers", false, false, false},
    {"binding-capture", false, false, false},
    {"binding-cancel", false, false, false},
};

// The match is exact, including letter case. The pointer refers to the constant table and stays
// valid; null means an unknown kind.
const ControlKind* find_control(std::string_view kind) {
  auto it = std::find_if(std::begin(kControls), std::end(kControls), [&](const auto& c) { return c.kind == kind; });
  return it == std::end(kControls) ? nullptr : it;
}

// A missing window and a failed focus query both count as not focused.
bool window_has_focus(host::App& app, const std::string& label) {
  auto window = app.get_window(label);
  if (!window) return false;
  auto focused = window->is_focused();
  return focused && *focused;
}

Result<lib::Reply> as_reply(Result<Json> result) {
  if (!result) return result.failure();
  return lib::Reply(*result);
}

Result<Scope> scope_argument(const lib::Call& call) { return deserialize_scope(lib::arg_json(call, "scope")); }

// Empties a guarded field, or reports a poisoned lock and leaves the value as it was.
template <class T>
Status clear_field(Guarded<T>& field, T empty) {
  auto locked = field.lock();
  if (locked.poisoned()) return fail("Radio unavailable");
  *locked = std::move(empty);
  return {};
}

}  // namespace

Result<Json> voice_control_body(host::App& app, const lib::Call& call, const Json& command) {
  auto& st = app.state<State>();
  const std::string& slug = call.slug;
  auto kind = member_or_null(command, "kind");
  if (!kind.is_string()) return fail("Invalid radio control");
  const ControlKind* control = find_control(kind.get_ref<const std::string&>());
  if (!control) return fail("This radio control is unavailable.");

  // No joined radio also differs from the slug. With nothing joined "ptt" is refused but "devices"
  // goes through; with another workspace joined both are refused, each with its own message.
  auto current = current_radio_workspace(st);
  if (current != slug) {
    if (control->needs_radio) return fail("Join this workspace's radio first.");
    if (current) return fail("This radio belongs to another workspace.");
  }
  // Only switching on needs the focus. Switching off passes without it, so a transmission can
  // still be ended after the window has lost the focus.
  if (control->focus_to_transmit && member_or_null(command, "enabled") == Json(true) &&
      !window_has_focus(app, call.window_label))
    return fail("Focus KV-3 to use its on-screen push-to-talk.");

  // No expected generation is given, because some controls are allowed without a joined radio.
  auto reply = run_engine_exchange(app, std::nullopt, command);
  if (!reply) return reply;
  if (control->saves_settings) {
    // An answer without settings saves nothing and is still returned; a failed save replaces the
    // answer with its own failure.
    if (auto settings = settings_in_answer(*reply))
      if (auto saved = save_audio_settings(app, *settings); !saved) return saved.failure();
  }
  return reply;
}

Result<Json> voice_update_scope_body(host::App& app, const lib::Call& call, const Scope& scope) {
  auto& st = app.state<State>();
  const std::string& slug = call.slug;
  // Held to the end, across the ticket request and the engine exchange, so that a join, which
  // takes the same lock, cannot change the session halfway.
  OperationGuard operation(st);
  if (!is_valid_scope(scope) || current_radio_workspace(st) != slug) return fail("Join this workspace's radio first.");

  // Copied out so that the lock is free again before the ticket is fetched.
  Scope held;
  {
    auto locked = st.scope.lock();
    if (locked.poisoned()) return fail("Radio unavailable");
    if (!*locked) return fail("Join a radio first.");
    held = **locked;
  }
  // The source and its id must stay the same; only the other parts of a scope may change within a
  // running session.
  if (scope.source != held.source || scope.source_id != held.source_id)
    return fail("Join the new activity's radio to change activities.");

  std::string session_id;
  {
    auto state = st.engine_state.lock();
    if (state.poisoned()) return fail("Radio unavailable");
    auto id = engine_session_id(*state);
    if (!id) return fail("Join a radio first.");
    session_id = *id;
  }

  // Read before the slow steps. A disconnect adds one, so if it was 7 here and is 8 later, the
  // radio this request was made for is gone.
  uint64_t generation = st.generation.load();
  auto answer = fetch_radio_ticket(app, {slug, scope, session_id, std::nullopt});
  if (!answer) return answer.failure();
  Json request = {{"kind", "renew"},
                  {"action", "scope-change"},
                  {"media", member_or_null(*answer, "media")},
                  {"ticket", member_or_null(*answer, "ticket")}};
  auto reply = run_engine_exchange(app, generation, std::move(request));
  if (!reply) return reply;
  // The engine exchange compares the generation only before it writes. Without this second look, a
  // disconnect during the wait for the reply would have its cleared fields filled again by
  // apply_ticket.
  if (st.generation.load() != generation) return fail("Radio request cancelled.");
  apply_ticket(st, *answer, scope);
  return reply;
}

Result<Json> voice_status_body(host::App& app, const lib::Call& call) {
  auto& st = app.state<State>();
  const std::string& slug = call.slug;
  auto current = current_radio_workspace(st);
  // With no radio joined, both this and `elsewhere` are false.
  bool mine = current == slug;
  bool elsewhere = current && !mine;
  auto preferences = read_audio_settings(app);
  auto manifest = parse_manifest(st.config.manifest);

  // Both start as JSON null and stay so unless the radio is this workspace's, which keeps another
  // workspace's state out of the answer.
  Json state, scope;
  if (mine) {
    {
      auto locked = st.engine_state.lock();
      if (locked.poisoned()) return fail("Radio unavailable");
      state = *locked;
    }
    auto locked = st.scope.lock();
    if (locked.poisoned()) return fail("Radio unavailable");
    if (*locked) scope = scope_to_json(**locked);
  }
  auto features = member_or_null(manifest, "features");
  // Tells a missing member from one that is null: missing gives an empty array, present is passed
  // on as it is.
  bool has_features = manifest.is_object() && manifest.contains("features");
  return Json{{"available", engine_included(manifest)},
              {"engineVersion", member_or_null(manifest, "version")},
              {"features", has_features ? features : Json::array()},
              {"inUseElsewhere", elsewhere},
              {"managedMediaUnavailable", mine && st.managed_media_unavailable.load()},
              {"preferences", preferences ? *preferences : Json()},
              {"protocol", member_or_null(manifest, "protocol")},
              {"scope", scope},
              {"state", state}};
}

Result<Json> voice_leave_body(host::App& app, const lib::Call& call) {
  auto& st = app.state<State>();
  const std::string& slug = call.slug;
  if (auto current = current_radio_workspace(st); current && *current != slug)
    return fail("This radio belongs to another workspace.");
  disconnect_voice(app, slug);
  // disconnect_voice has already reset these fields but passes over a poisoned lock without a
  // word. Clearing them again turns that case into a failure the caller sees.
  if (auto s = clear_field(st.workspace, std::optional<std::string>()); !s) return s.failure();
  if (auto s = clear_field(st.engine_state, Json()); !s) return s.failure();
  if (auto s = clear_field(st.scope, std::optional<Scope>()); !s) return s.failure();
  return Json();
}

Result<lib::Reply> voice_join_command(host::App& app, const lib::Call& call) {
  auto scope = scope_argument(call);
  if (!scope) return scope.failure();
  return as_reply(voice_join_body(app, call, *scope));
}

Result<lib::Reply> voice_control_command(host::App& app, const lib::Call& call) {
  return as_reply(voice_control_body(app, call, lib::arg_json(call, "command")));
}

Result<lib::Reply> voice_update_scope_command(host::App& app, const lib::Call& call) {
  auto scope = scope_argument(call);
  if (!scope) return scope.failure();
  return as_reply(voice_update_scope_body(app, call, *scope));
}

Result<lib::Reply> voice_status_command(host::App& app, const lib::Call& call) {
  return as_reply(voice_status_body(app, call));
}

Result<lib::Reply> voice_leave_command(host::App& app, const lib::Call& call) {
  return as_reply(voice_leave_body(app, call));
}

}  // namespace kv3::voice
