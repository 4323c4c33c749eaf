/*
 * Sends one operation to the gaming PC and keeps the link's proof and status up to date around it.
 * paired_request takes the request lock, checks that the link is alive, gets a proof from
 * current_proof, runs the exchange on a blocking worker and hands the outcome to record_outcome
 * before unwrapping it. The session and status locks are taken briefly within that, and
 * current_proof does not hold the session lock while a proof is minted.
 */
#include "paired/request.hpp"

#include <mutex>

#include "lib/blocking.hpp"
#include "paired/exchange.hpp"
#include "paired/hosting.hpp"
#include "paired/time.hpp"
#include "voice/commands.hpp"

namespace kv3::paired {

namespace {

using Json = nlohmann::json;

bool same_text(const Json& answer, const char* key, const std::string& expected) {
  auto it = answer.is_object() ? answer.find(key) : answer.end();
  return it != answer.end() && it->is_string() && it->get_ref<const std::string&>() == expected;
}

// The session's proof while it is young enough, else a newly minted one.
Result<std::string> current_proof(host::App& app, const PairedLink& link, Clock& clock) {
  {
    auto session = link.session->lock();
    if (session.poisoned()) return fail("Companion busy");
    if (session->proof_minted_at && clock.now() - *session->proof_minted_at < kProofLifetime) return session->proof;
  }
  auto answer =
      host_settings(app).membership(app, link.owner, Json{{"action", "mint"}, {"challenge", link.invitation.challenge}});
  if (!answer) return answer.failure();
  // A new proof counts only for the member who paired; another profile or handle ends the request
  // before the stored proof is touched.
  if (!same_text(*answer, "profileId", link.profile_id) || !same_text(*answer, "handle", link.handle))
    return fail(std::string(kMemberChanged));
  auto proof = answer->find("proof");
  if (proof == answer->end() || !proof->is_string()) return fail(std::string(kProofUnavailable));
  auto session = link.session->lock();
  if (session.poisoned()) return fail("Companion busy");
  session->proof = proof->get<std::string>();
  session->proof_minted_at = clock.now();
  return session->proof;
}

void record_outcome(const PairedLink& link, Clock& clock, std::string_view operation, const Result<Json>& answer) {
  // The link's own end is no failure of the link.
  if (!answer && answer.error() == kPairingEnded) return;
  auto status = link.status->lock();
  if (status.poisoned()) return;
  if (!answer) {
    status->last_error = answer.error();
    return;
  }
  // A refused operation leaves the status as it was, although the exchange went through; a refused
  // ping is recorded as the link's last error.
  auto error = answer->find("error");
  if (error == answer->end() || error->is_null()) {
    status->last_exchange = clock.now();
    status->last_exchange_time = unix_seconds(clock);
    status->last_error.reset();
  } else if (operation == "ping") {
    status->last_error = error->is_string() ? std::optional(error->get<std::string>()) : std::nullopt;
  }
}

}  // namespace

LinkSettings link_settings(host::App& app) {
  LinkSettings s = app.state<State>().link_settings.snapshot();
  if (!s.policy) s.policy = private_lan_policy;
  if (!s.radio_status) s.radio_status = voice::voice_status_body;
  return s;
}

Result<Json> paired_request(host::App& app, const PairedLink& link, std::string_view operation, const Json& args) {
  auto clock = app.clock();
  std::unique_lock request(*link.request_lock, std::defer_lock);
  if (operation == "ping") {
    if (!request.try_lock()) return nullptr;
    auto status = link.status->lock();
    if (status.poisoned()) return fail("Companion status unavailable");
    // A last exchange 4 seconds ago drops the ping; one 10 seconds ago lets it through.
    if (status->last_exchange && clock->now() - *status->last_exchange < kPingQuiet) return nullptr;
  } else {
    host::TaskWait waiting;
    request.lock();
  }
  // Tested after the lock is held, since the link can end while the request waits. A disconnect
  // passes because it may be sent for a link that has already ended.
  if (!link.alive->load() && operation != "disconnect") return fail(std::string(kPairingEnded));

  // Wrapped in a lambda so that a proof failure also reaches record_outcome.
  Result<Json> answer = [&]() -> Result<Json> {
    auto proof = current_proof(app, link, *clock);
    if (!proof) return proof.failure();
    LinkSettings settings = link_settings(app);
    // The closure owns copies of its inputs, while session and alive are reached through the
    // link's pointers and stay shared with other copies of it.
    return lib::await_blocking<Json>(
        app,
        [link, proof = *proof, operation = std::string(operation), args, settings] {
          return paired_exchange(link.invitation, proof, operation, args, *link.session, *link.alive, settings);
        },
        "Paired connection interrupted.");
  }();
  record_outcome(link, *clock, operation, answer);

  if (!answer) return answer.failure();
  auto error = answer->find("error");
  if (error != answer->end() && error->is_string()) return fail(error->get<std::string>());
  auto value = answer->find("value");
  return value == answer->end() ? Json(nullptr) : *value;
}

}  // namespace kv3::paired
