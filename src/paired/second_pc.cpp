/*
 * Runs the second PC's side of a pairing: joining with an invitation, passing a window's
 * operations to the gaming PC, and keeping the link alive. companion_pair_body builds a
 * PairedLink, confirms it with the gaming PC and installs it under the generation of its guard,
 * then starts paired_keepalive for that generation. companion_route_body and the keep-alive work
 * on copies of the installed link, so the state lock is free while a request runs. A changed
 * generation tells a pending pairing or a running keep-alive to stop.
 */
#include "paired/second_pc.hpp"

#include <optional>

#include "kv3/base/uuid.hpp"
#include "lib/caller.hpp"
#include "paired/hosting.hpp"
#include "paired/invitation.hpp"
#include "paired/request.hpp"

namespace kv3::paired {

namespace {

using Json = nlohmann::json;

constexpr size_t kSessionSecretBytes = 64;

bool is_true(const Json& object, const char* key) {
  // Only a JSON true counts; the number 1 or the text "true" does not.
  auto it = object.is_object() ? object.find(key) : object.end();
  return it != object.end() && *it == true;
}

// The radio of this PC is connected here, or in use by another workspace.
bool radio_busy(const Json& status) {
  auto state = status.is_object() ? status.find("state") : status.end();
  return (state != status.end() && is_true(*state, "connected")) || is_true(status, "inUseElsewhere");
}

// The session secret in the gaming PC's answer to "pair", or none.
std::optional<std::string> session_secret_of(const Json& value) {
  auto secret = value.is_object() ? value.find("secret") : value.end();
  if (secret == value.end() || !secret->is_string() || secret->get_ref<const std::string&>().size() != kSessionSecretBytes)
    return std::nullopt;
  return secret->get<std::string>();
}

// The link of workspace `slug` (a copy), none when it has none; or a message.
Result<std::optional<PairedLink>> link_of(State& paired, const std::string& slug) {
  auto lock = paired.state.lock();
  if (lock.poisoned()) return fail(std::string(kCompanionUnavailable));
  auto* link = std::get_if<PairedLink>(&*lock);
  // A link held for another workspace is reported as none, not as an error.
  if (!link || link->owner != slug) return std::optional<PairedLink>();
  return std::optional<PairedLink>(*link);
}

}  // namespace

Result<lib::Reply> companion_pair_body(host::App& app, const lib::Call& call) {
  auto& paired = app.state<State>();
  auto window = lib::calling_window(app, call);
  if (!window) return window.failure();
  auto owner = lib::calling_workspace_slug(**window);
  if (!owner) return owner.failure();
  auto invitation = decode_invitation(lib::arg_text(call, "invitation"));
  if (!invitation) return invitation.failure();
  // Comes after decoding, so a bad code fails before a pending pairing is begun.
  auto guard = begin_pending_pairing(paired, *owner);
  if (!guard) return guard.failure();

  lib::Call radio_call = call;
  radio_call.command = "voice_status";
  radio_call.slug = *owner;
  radio_call.window = *window;
  // Asked before the proof is minted, so a busy radio costs no membership call.
  auto radio = link_settings(app).radio_status(app, radio_call);
  if (!radio) return radio.failure();
  if (radio_busy(*radio)) return fail(std::string(kRadioInUse));

  auto answer =
      host_settings(app).membership(app, *owner, Json{{"action", "mint"}, {"challenge", invitation->challenge}});
  if (!answer) return answer.failure();
  auto member = member_identity(*answer);
  if (!member) return member.failure();
  auto proof = answer->find("proof");
  if (proof == answer->end() || !proof->is_string()) return fail(std::string(kProofUnavailable));

  PairedLink link;
  link.owner = *owner;
  link.profile_id = member->profile_id;
  link.handle = member->handle;
  link.device = invitation->device;
  link.invitation = *invitation;
  link.source_id = new_uuid();
  // The session starts with the invitation's secret and the proof just minted, so the pair request
  // below can reuse that proof while it is under 20 seconds old.
  link.session->with([&](PairedSession& s) {
    s.secret = invitation->secret;
    s.proof = proof->get<std::string>();
    s.proof_minted_at = app.clock()->now();
  });
  // Last point at which a cancelled pairing can stop without a request having gone to the gaming
  // PC.
  if (paired.generation.load() != guard->generation()) return fail(std::string(kPairingCancelled));

  auto confirmed = paired_request(app, link, "pair", nullptr);
  if (!confirmed) return confirmed.failure();
  auto secret = session_secret_of(*confirmed);
  if (!secret) return fail(std::string(kPairingResponseInvalid));
  {
    auto session = link.session->lock();
    if (session.poisoned()) return fail("Companion busy");
    // Replaces the invitation's secret before the link is installed, so routed requests start with
    // the secret from the answer.
    session->secret = *secret;
  }

  // The window is asked again because it may have moved to another workspace during the requests
  // above.
  auto still_owner = lib::calling_workspace_slug(app, call);
  if (!still_owner || *still_owner != *owner || !set_paired_if_current(*guard, link)) {
    // The gaming PC has confirmed a pairing that ends here.
    send_disconnect(app, link);
    return fail(std::string(kPairingCancelled));
  }
  app.tasks().spawn([&app, generation = guard->generation()] { paired_keepalive(app, generation); });
  // The answer is known to be an object, since a secret was found in it.
  auto device = confirmed->find("device");
  return lib::Reply(Json{{"device", device == confirmed->end() ? Json(nullptr) : *device}, {"paired", true}});
}

Result<lib::Reply> companion_route_body(host::App& app, const lib::Call& call) {
  auto slug = lib::calling_workspace_slug(app, call);
  if (!slug) return slug.failure();
  auto link = link_of(app.state<State>(), *slug);
  if (!link) return link.failure();
  // With no link here nothing is sent, and the caller learns that from remote.
  if (!*link) return lib::Reply(Json{{"remote", false}});
  auto value = paired_request(app, **link, lib::arg_text(call, "operation"), lib::arg_json(call, "args"));
  if (!value) return value.failure();
  return lib::Reply(
      Json{{"device", (*link)->device}, {"remote", true}, {"sourceId", (*link)->source_id}, {"value", *value}});
}

void paired_keepalive(host::App& app, uint64_t generation) {
  auto& paired = app.state<State>();
  auto clock = app.clock();
  for (;;) {
    {
      // Woken early when the link ends, so the task never outlives it by long.
      host::TaskWait waiting;
      clock->wait_until(clock->now() + kKeepAlivePeriod, [&] { return paired.generation.load() != generation; });
    }
    std::optional<PairedLink> link;
    {
      auto lock = paired.state.lock();
      if (lock.poisoned() || paired.generation.load() != generation) return;
      auto* current = std::get_if<PairedLink>(&*lock);
      if (!current) return;
      // Copied so that the lock is released before the ping, whose failure does not end the loop.
      link = *current;
    }
    (void)paired_request(app, *link, "ping", nullptr);
  }
}

void send_disconnect(host::App& app, const PairedLink& link) {
  // The task keeps its own copy of link, as the caller's may be gone by the time it runs.
  app.tasks().spawn([&app, link] { (void)paired_request(app, link, "disconnect", nullptr); });
}

}  // namespace kv3::paired
