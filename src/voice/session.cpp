/*
 * Keeps a joined radio authorized for as long as its generation stays current. A blocking loop
 * waits on the clock, copies the engine's last reported state and, until the refresh deadline
 * passes, at most syncs participants. Once it passes, a refresh fetches a new ticket and sends the
 * engine a renew or connect request. The outcome of each refresh sets the next deadline. The
 * generation is compared again after the waits, because the radio may have been left or joined
 * anew meanwhile.
 */
#include "voice/session.hpp"

#include "voice/connect.hpp"
#include "voice/engine.hpp"
#include "voice/events.hpp"
#include "voice/state.hpp"
#include "voice/ticket.hpp"

namespace kv3::voice {
namespace {

using Steady = Clock::Steady;

// "netIds" stays null when the answer has no "nets" array, but is an empty array when no listed
// net qualifies. Nets "a" with canTransmit true and "b" with false give ["a"].
Json renew_request(const Json& answer) {
  Json net_ids;
  if (auto nets = member_or_null(answer, "nets"); nets.is_array()) {
    net_ids = Json::array();
    for (const auto& net : nets) {
      if (!net.is_object() || member_or_null(net, "canTransmit") != Json(true)) continue;
      if (auto id = member_or_null(net, "id"); id.is_string()) net_ids.push_back(id);
    }
  }
  return Json{{"kind", "renew"},
              {"action", "authorization-change"},
              {"ticket", member_or_null(answer, "ticket")},
              {"media", member_or_null(answer, "media")},
              {"netIds", net_ids}};
}

// The scope of the last attempt: no activity, no frequency, no nets.
Scope cleared(Scope scope) {
  scope.source.reset();
  scope.source_id.reset();
  scope.frequency_hundredths.reset();
  // An empty list, not an absent one, because absent members are sent as null. organization_only
  // keeps its value.
  scope.net_ids = std::vector<std::string>{};
  return scope;
}

class SessionTask {
 public:
  SessionTask(host::App& app, SessionInputs inputs)
      : app_(app), st_(app.state<State>()), clock_(app.clock()), in_(std::move(inputs)) {}

  void run() {
    refresh_deadline_ = clock_->now() + kRefreshPeriod;
    for (;;) {
      if (!current()) return;
      // Taken before the parked callback runs, so time spent there counts towards the tick.
      auto next_tick = clock_->now() + kSessionTick;
      if (st_.config.session_parked) st_.config.session_parked();
      // The wait can end early on a generation change, hence the second check before any work.
      clock_->wait_until(next_tick, [&] { return !current(); });
      if (!current()) return;

      Json snapshot;
      {
        auto state = st_.engine_state.lock();
        // With a poisoned lock the snapshot stays null and reads as not connected.
        if (!state.poisoned()) snapshot = *state;
      }
      bool connected = member_or_null(snapshot, "connected") == Json(true);
      // A lost connection brings the refresh to one tick from now: a loss seen at 10 s is
      // refreshed at 12 s, not at 20 s. Clearing watching_ makes this happen once per loss;
      // otherwise each tick would push the deadline on and it would never be reached.
      if (!connected && watching_) {
        refresh_deadline_ = clock_->now() + kSessionTick;
        watching_ = false;
      }
      if (connected) watching_ = true;

      if (clock_->now() < refresh_deadline_) {
        ++ticks_;
        // Only ticks without a refresh are counted, so a sync goes out about every 4 s. Its result
        // is dropped, since a later tick sends another.
        if (connected && ticks_ % 2 == 0 && private_net_selected())
          (void)run_engine_exchange(app_, in_.generation, Json{{"kind", "participant-sync"}});
        continue;
      }
      if (!refresh(connected, snapshot)) return;
    }
  }

 private:
  bool current() const { return st_.generation.load() == in_.generation; }

  bool private_net_selected() {
    auto net = st_.private_net.lock();
    return !net.poisoned() && net->has_value();
  }

  // Counts from the moment of the call, so a slow request or exchange does not shorten the delay.
  void retry_in(std::chrono::seconds delay) { refresh_deadline_ = clock_->now() + delay; }

  // Returns false when the task ends.
  bool refresh(bool connected, const Json& snapshot) {
    // Held through the ticket request and the engine exchange, so no other holder of the operation
    // lock can run between them.
    OperationGuard operation(st_);
    Scope scope = in_.join_scope;
    {
      auto held = st_.scope.lock();
      if (!held.poisoned() && *held) scope = **held;
    }
    std::optional<std::string> lease;
    {
      auto ticket = st_.ticket.lock();
      if (!ticket.poisoned()) lease = *ticket;
    }

    // Attempt 1 sends the scope with the held lease, 2 the same scope without a lease, 3 the
    // cleared scope without a lease. The number only rises, so there are at most three requests.
    // An expired lease followed by a denial goes 1, 2, 3, while a denial on attempt 1 ends the
    // task.
    int attempt = 1;
    Scope used = scope;
    Result<Json> answer = fail("");
    for (;;) {
      used = attempt == 3 ? cleared(scope) : scope;
      answer = fetch_radio_ticket(app_, {in_.slug, used, in_.session_id, attempt == 1 ? lease : std::nullopt});
      if (answer) break;
      const std::string& code = answer.error();
      int next = 0;
      if (attempt == 1 && code == "voice-lease-expired") next = 2;
      else if (attempt < 3 && code == "voice-selection-changed") next = 3;
      else if (attempt == 2 && code == "voice-access-denied") next = 3;
      if (next != 0) {
        attempt = next;
        continue;
      }
      if (code == "voice-sign-in-expired" || code == "voice-access-denied") {
        // disconnect_voice goes by slug, not generation, so a superseded task must not reach it:
        // it could end a newer radio of the same workspace.
        if (current()) {
          dispatch_voice_event(app_, Json{{"kind", "authorization-unavailable"}, {"reason", code}});
          disconnect_voice(app_, in_.slug);
        }
        return false;
      }
      retry_in(kRetryAfterFailure);
      dispatch_voice_event(app_, Json{{"kind", "reconnecting"}});
      return true;
    }

    // The generation changed during the fetch, so the answer is neither stored nor sent. Returning
    // true suffices, as run() checks the generation before its next round.
    if (!current()) {
      retry_in(kRetryAfterFailure);
      dispatch_voice_event(app_, Json{{"kind", "reconnecting"}});
      return true;
    }

    Json request;
    if (connected) {
      request = renew_request(*answer);
    } else {
      auto settings = member_or_null(snapshot, "settings");
      // Tells a "settings" member that is null from one that is absent; only the latter passes no
      // settings at all.
      bool has_settings = snapshot.is_object() && snapshot.contains("settings");
      request = build_connect_request(app_, *answer, has_settings ? std::optional<Json>(settings) : std::nullopt);
    }
    auto reply = run_engine_exchange(app_, in_.generation, std::move(request));
    if (reply) {
      // Stored only after the engine accepted it, so a failed exchange leaves the earlier lease
      // for the next refresh. Passing the scope actually used keeps a cleared scope cleared when
      // the answer offers no valid one.
      if (current()) apply_ticket(st_, *answer, used);
      retry_in(kRefreshPeriod);
    } else if (reply.error() == "voice-relay-full" || reply.error() == "voice-organization-full") {
      retry_in(kRetryAfterCapacity);
      dispatch_voice_event(app_, Json{{"kind", "reconnecting"}, {"reason", reply.error()}});
    } else {
      retry_in(kRetryAfterFailure);
      dispatch_voice_event(app_, Json{{"kind", "reconnecting"}, {"reason", nullptr}});
    }
    return true;
  }

  host::App& app_;
  State& st_;
  std::shared_ptr<Clock> clock_;
  SessionInputs in_;
  Steady::time_point refresh_deadline_;
  // Starts true, so an engine not connected at the first tick already counts as a loss.
  bool watching_ = true;
  uint64_t ticks_ = 0;
};

}  // namespace

void voice_session_task(host::App& app, SessionInputs inputs) { SessionTask(app, std::move(inputs)).run(); }

// The task keeps a reference to app, which must outlive it, but owns its inputs.
void start_voice_session_task(host::App& app, SessionInputs inputs) {
  // It waits on the clock between ticks: a blocking task, not a short one.
  app.tasks().spawn_blocking([&app, inputs = std::move(inputs)]() mutable { voice_session_task(app, std::move(inputs)); });
}

}  // namespace kv3::voice
