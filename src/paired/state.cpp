#include "paired/state.hpp"

namespace kv3::paired {

namespace {

// The owner a state variant belongs to, or none for Idle.
const std::string* owner_of(const PairingState& s) {
  if (auto* p = std::get_if<PendingPairing>(&s)) return &p->owner;
  if (auto* h = std::get_if<Hosting>(&s)) return &h->owner_slug;
  if (auto* l = std::get_if<PairedLink>(&s)) return &l->owner;
  return nullptr;
}

}  // namespace

void end_workspace_pairing(host::App& app, const std::string& slug) {
  app.note_call("end_workspace_pairing " + slug);
  auto& paired = app.state<State>();
  auto lock = paired.state.lock();
  if (lock.poisoned()) return;
  const std::string* owner = owner_of(*lock);
  if (!owner || *owner != slug) return;
  if (auto* link = std::get_if<PairedLink>(&*lock)) link->alive->store(false);
  paired.generation.fetch_add(1);
  *lock = Idle{};
}

void end_hosting_if_current(State& state, uint64_t generation) {
  auto lock = state.state.lock();
  if (lock.poisoned() || state.generation.load() != generation) return;
  state.generation.fetch_add(1);
  *lock = Idle{};
}

}  // namespace kv3::paired
