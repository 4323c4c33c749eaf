#include "paired/commands.hpp"

#include <optional>

#include "lib/caller.hpp"
#include "paired/request.hpp"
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
  auto& paired = app.state<State>();
  std::optional<PairedLink> link;
  {
    auto lock = paired.state.lock();
    if (lock.poisoned()) return fail(std::string(kCompanionUnavailable));
    if (auto* current = std::get_if<PairedLink>(&*lock); current && current->owner == call.slug) link = *current;
  }
  // Idle before the gaming PC hears of it; "disconnect" still goes out on the ended link.
  end_workspace_pairing(app, call.slug);
  if (link) (void)paired_request(app, *link, "disconnect", nullptr);
  return lib::Reply(nullptr);
}

}  // namespace kv3::paired
