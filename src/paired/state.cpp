/*
 * Moves the pairing record between its states under the state's lock, using the generation to tell
 * one pairing from the next. A pairing starts from Idle with a new generation, and becomes a link
 * only if that generation is still current. Ending a pairing advances the number, so work begun
 * under the old one finds itself outdated and leaves the newer state alone.
 */
#include "paired/state.hpp"

namespace kv3::paired {

namespace {

// The owner a state variant belongs to, or none for Idle.
const std::string* owner_of(const PairingState& s) {
  // The result points into the variant: use it only under the lock and before the state is
  // replaced.
  if (auto* p = std::get_if<PendingPairing>(&s)) return &p->owner;
  if (auto* h = std::get_if<Hosting>(&s)) return &h->owner_slug;
  if (auto* l = std::get_if<PairedLink>(&s)) return &l->owner;
  return nullptr;
}

}  // namespace

void end_workspace_pairing(host::App& app, const std::string& slug) {
  auto& paired = app.state<State>();
  {
    auto lock = paired.state.lock();
    if (lock.poisoned()) return;
    const std::string* owner = owner_of(*lock);
    if (!owner || *owner != slug) return;
    // Copies of the link share this flag, so they learn of the end although the record itself is
    // gone.
    if (auto* link = std::get_if<PairedLink>(&*lock)) link->alive->store(false);
    paired.generation.fetch_add(1);
    *lock = Idle{};
  }
  // A link's keep-alive waits on the clock for the generation to change.
  app.clock()->notify();
}

PendingPairingGuard::~PendingPairingGuard() {
  // A moved-from guard has no state and must not undo the pairing its successor holds.
  if (!state_) return;
  auto lock = state_->state.lock();
  if (lock.poisoned()) return;
  // After `set_paired_if_current` the generation is unchanged but the state is a PairedLink, which
  // stays.
  if (state_->generation.load() == generation_ && std::holds_alternative<PendingPairing>(*lock)) *lock = Idle{};
}

Result<PendingPairingGuard> begin_pending_pairing(State& state, const std::string& owner) {
  auto lock = state.state.lock();
  if (lock.poisoned()) return fail(std::string(kCompanionUnavailable));
  if (!std::holds_alternative<Idle>(*lock)) return fail(std::string(kPairingUnderWay));
  // `fetch_add` returns the old value: from 4, the stored generation and the guard's are both 5.
  uint64_t generation = state.generation.fetch_add(1) + 1;
  *lock = PendingPairing{owner};
  return PendingPairingGuard(state, generation);
}

Result<void> set_paired_if_current(const PendingPairingGuard& guard, PairedLink link) {
  auto lock = guard.state().state.lock();
  if (lock.poisoned()) return fail(std::string(kCompanionUnavailable));
  if (guard.state().generation.load() != guard.generation()) return fail(std::string(kPairingCancelled));
  *lock = std::move(link);
  return {};
}

void end_hosting_if_current(State& state, uint64_t generation) {
  auto lock = state.state.lock();
  if (lock.poisoned() || state.generation.load() != generation) return;
  state.generation.fetch_add(1);
  *lock = Idle{};
}

}  // namespace kv3::paired
