/*
 * Drops the hosted pairing when it belongs to the given workspace; another workspace's stays.
 */
#include "paired/state.hpp"

namespace kv3::paired {

void end_workspace_pairing(host::App& app, const std::string& slug) {
  app.note_call("end_workspace_pairing " + slug);
  app.state<State>().pairing.with([&](std::optional<Pairing>& p) {
    if (p && p->slug == slug) p.reset();
  });
}

}  // namespace kv3::paired
