/*
 * Takes the radio down for one workspace and leaves it alone when another one holds it. The
 * generations are raised first, so that requests under way and the old engine's reader see they
 * are outdated; then the engine is stopped, waiting requests are failed, windows are told, and the
 * stored session is emptied.
 */
#include <string_view>

#include "lib/caller.hpp"
#include "lib/window_kinds.hpp"
#include "voice/engine.hpp"
#include "voice/events.hpp"
#include "voice/state.hpp"

namespace kv3::voice {
namespace {

// Skips a poisoned field so that the remaining steps still run.
template <class T, class V>
void set_field(Guarded<T>& field, V value) {
  auto locked = field.lock();
  if (!locked.poisoned()) *locked = std::move(value);
}

void close_sheet_windows(host::App& app, const std::string& slug) {
  for (const auto& window : app.windows()) {
    auto opener = lib::label_rest(window->label(), lib::WindowKind::PrivateSheet);
    if (!opener) continue;
    auto named = lib::workspace_slug_of_label(*opener);
    if (!named || *named != slug) continue;
    app.post_to_main([window] { (void)window->close(); });
  }
}

}  // namespace

void disconnect_voice(host::App& app, const std::string& slug) {
  auto& st = app.state<State>();
  if (auto current = current_radio_workspace(st); current && *current != slug) return;

  st.generation.fetch_add(1);
  set_field(st.private_net, std::nullopt);
  st.engine_generation.fetch_add(1);
  // Waits on the clock (the session task's tick) notice the new generation now.
  app.clock()->notify();

  // Killed before the slot is locked, since a worker stuck writing to the engine holds that lock
  // until the write fails.
  kill_current_engine(st);
  {
    auto slot = st.engine.lock();
    if (!slot.poisoned()) stop_radio_engine_child(*slot);
  }
  set_field(st.engine_process, nullptr);
  answer_all_pending(st, "Radio disconnected.");
  dispatch_voice_event(app, Json{{"kind", "disconnected"}});
  close_sheet_windows(app, slug);

  set_field(st.ticket, std::nullopt);
  set_field(st.ticket_answer, Json());
  set_field(st.scope, std::nullopt);
  set_field(st.workspace, std::nullopt);
  set_field(st.engine_state, Json());
}

}  // namespace kv3::voice
