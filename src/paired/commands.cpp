#include "paired/commands.hpp"

#include "lib/caller.hpp"
#include "paired/state.hpp"

namespace kv3::paired {

static_assert(!kPairingAvailable, "this edition has no pairing paths");

Result<lib::Reply> pairing_refused_command(host::App& app, const lib::Call& call) {
  // No caller check and no state touched: the refusal is the whole answer.
  auto window = lib::calling_window(app, call);
  if (!window) return window.failure();
  return fail(std::string(kPairingRefusal));
}

Result<lib::Reply> companion_stop_command(host::App& app, const lib::Call& call) {
  if (app.state<State>().state.lock().poisoned()) return fail("Companion unavailable");
  // With pairing off no link can exist, so there is nothing to tell another PC.
  end_workspace_pairing(app, call.slug);
  return lib::Reply(nullptr);
}

}  // namespace kv3::paired
