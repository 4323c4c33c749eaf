#include "kv3/base/uuid.hpp"
#include "lib/caller.hpp"
#include "voice/audio_settings.hpp"
#include "voice/commands.hpp"
#include "voice/connect.hpp"
#include "voice/engine.hpp"
#include "voice/session.hpp"
#include "voice/state.hpp"
#include "voice/ticket.hpp"

namespace kv3::voice {

Result<Json> voice_join_body(host::App& app, const lib::Call& call, const Scope& scope) {
  auto& st = app.state<State>();
  OperationGuard operation(st);

  auto slug = lib::calling_workspace_slug(app, call);
  if (!slug) return slug.failure();
  if (!is_valid_scope(scope)) return fail("Choose an activity or organization radio.");
  if (auto current = current_radio_workspace(st); current && *current != *slug)
    return fail("Leave the other organization's radio before joining this one.");
  {
    auto state = st.engine_state.lock();
    if (state.poisoned()) return fail("Radio unavailable");
    if (state->is_object() && state->value("transmitting", Json()) == Json(true))
      return fail("Finish your transmission before switching radio sessions.");
  }

  // Settings too large for any connect request fail the join before a ticket
  // is spent on it.
  auto settings = read_audio_settings(app);
  if (auto fits = check_connect_request_fits(app, Json(), settings); !fits) return fits.failure();

  uint64_t generation = st.generation.load();
  std::string session_id = new_uuid();
  auto answer = fetch_radio_ticket(app, {*slug, scope, session_id, std::nullopt});
  if (!answer) return answer.failure();

  // Anything that ended or took over the radio while the ticket was fetched
  // moved the generation on.
  if (!st.generation.compare_exchange_strong(generation, generation + 1))
    return fail("Radio connection cancelled.");
  uint64_t claimed = generation + 1;
  app.clock()->notify();  // the session task of the session this one replaces ends now
  {
    auto workspace = st.workspace.lock();
    if (workspace.poisoned()) return fail("Radio unavailable");
    *workspace = *slug;
  }
  apply_ticket(st, *answer, scope);

  auto request = build_connect_request(app, *answer, settings);
  auto reply = run_engine_exchange(app, claimed, std::move(request));
  if (!reply) {
    disconnect_voice(app, *slug);
    return reply.failure();
  }
  start_voice_session_task(app, {*slug, session_id, scope, claimed});
  return reply;
}

}  // namespace kv3::voice
