#include "paired/state.hpp"

#include <pthread.h>

#include <system_error>
#include <thread>

#include "auth_broker/commands.hpp"
#include "paired/address.hpp"

namespace kv3::paired {

namespace {

// The owner a state variant belongs to, or none for Idle.
const std::string* owner_of(const PairingState& s) {
  if (auto* p = std::get_if<PendingPairing>(&s)) return &p->owner;
  if (auto* h = std::get_if<Hosting>(&s)) return &h->owner_slug;
  if (auto* l = std::get_if<PairedLink>(&s)) return &l->owner;
  return nullptr;
}

bool start_named_thread(const char* name, std::function<void()> body) {
  try {
    std::thread([name, body = std::move(body)] {
      // Linux keeps at most 15 bytes of a thread name.
      std::string short_name = std::string(name).substr(0, 15);
      pthread_setname_np(pthread_self(), short_name.c_str());
      body();
    }).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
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

HostSettings host_settings(host::App& app) {
  HostSettings s = app.state<State>().settings.snapshot();
  if (!s.address_policy) s.address_policy = lan_address_policy;
  if (!s.membership) s.membership = auth_broker::check_companion_membership;
  if (!s.start_thread) s.start_thread = start_named_thread;
  return s;
}

}  // namespace kv3::paired
