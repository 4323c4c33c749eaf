/*
 * Carries replies from the engine to waiting senders and stores what a ticket answer means for the
 * radio. A sender blocks on the shared clock until a reply is set or its deadline passes. The JSON
 * readers turn missing or mistyped members into null or nothing, so callers need no shape checks
 * first. A poisoned lock is treated as having no value, and writes to it are skipped.
 */
#include "voice/state.hpp"

#include "voice/engine.hpp"

namespace kv3::voice {

void ReplyChannel::answer(Reply reply) {
  {
    std::lock_guard lock(mutex_);
    if (reply_) return;
    reply_ = std::move(reply);
  }
  // Notifies after releasing the mutex, which the woken waiter needs in order to check answered().
  clock_->notify();
}

bool ReplyChannel::answered() {
  std::lock_guard lock(mutex_);
  return reply_.has_value();
}

std::optional<Reply> ReplyChannel::await_until(Clock::Steady::time_point deadline) {
  host::TaskWait waiting;
  clock_->wait_until(deadline, [&] { return answered(); });
  std::lock_guard lock(mutex_);
  // Read whatever ended the wait, so a reply arriving right at the deadline still counts.
  return reply_;
}

State::~State() { shut_down_engine(*this); }

std::optional<std::string> current_radio_workspace(State& state) {
  auto workspace = state.workspace.lock();
  if (workspace.poisoned()) return std::nullopt;
  return *workspace;
}

Json member_or_null(const Json& object, const char* name) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(name);
  return it == object.end() ? Json(nullptr) : *it;
}

std::optional<std::string> engine_session_id(const Json& engine_state) {
  if (!engine_state.is_object()) return std::nullopt;
  auto it = engine_state.find("sessionId");
  if (it == engine_state.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

void apply_ticket(State& state, const Json& answer, const Scope& requested) {
  auto member = [&](const char* name) {
    if (!answer.is_object()) return Json();
    auto it = answer.find(name);
    return it == answer.end() ? Json() : *it;
  };
  auto managed = member("managedMediaUnavailable");
  // A missing or non-boolean member clears the flag set by an earlier answer.
  state.managed_media_unavailable.store(managed.is_boolean() && managed.get<bool>());

  Scope effective = requested;
  if (auto offered = deserialize_scope(member("scope")); offered && is_valid_scope(*offered)) effective = *offered;
  {
    auto scope = state.scope.lock();
    if (!scope.poisoned()) *scope = effective;
  }
  auto ticket_text = member("ticket");
  {
    auto ticket = state.ticket.lock();
    if (!ticket.poisoned())
      *ticket = ticket_text.is_string() ? std::optional<std::string>(ticket_text.get<std::string>()) : std::nullopt;
  }
  // The locks are taken one after another, not together, so a reader can briefly see the new scope
  // beside the old ticket.
  auto kept = state.ticket_answer.lock();
  if (!kept.poisoned()) *kept = answer;
}

}  // namespace kv3::voice
