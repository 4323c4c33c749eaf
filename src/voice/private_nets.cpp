/*
 * Checks a private radio command and carries it out through the engine. The body validates the
 * arguments, takes the operation guard, confirms that the sheet's workspace has a connected radio
 * and reads the generation. "select" and "untune" then go through a new ticket, while the other
 * actions are a single exchange. The generation ties the steps together: its text is the context a
 * "list" hands out and later actions must give back, and its number goes with the engine request
 * so that a radio that moved on is left alone.
 */
#include "voice/private_nets.hpp"

#include <algorithm>
#include <array>

#include "host/local_pages.hpp"
#include "lib/caller.hpp"
#include "lib/window_kinds.hpp"
#include "voice/engine.hpp"
#include "voice/state.hpp"
#include "voice/ticket.hpp"

namespace kv3::voice {
namespace {

constexpr std::array<std::string_view, 13> kActions = {"list",    "claim",   "create", "invite", "verify",
                                                       "pending", "members", "approve", "remove", "rename",
                                                       "delete",  "select",  "untune"};
// Both limits count bytes and are inclusive: 100 characters of three bytes each make 300 and are
// refused as text.
constexpr size_t kMaxTextBytes = 256;
constexpr size_t kMaxFingerprintBytes = 96;

constexpr std::string_view kUnavailableAction = "This private radio action is unavailable.";
constexpr std::string_view kConnectFirst = "Connect to KV-3 before opening Private Radio.";
constexpr std::string_view kContextChanged = "The radio connection changed. Refresh Private Radio.";

bool known_action(std::string_view action) {
  return std::find(kActions.begin(), kActions.end(), action) != kActions.end();
}

// Exactly "organization" and "profile", each a UUID text in any form.
bool valid_account(const Json& account) {
  // A size of two together with both names found below leaves no room for an extra member.
  if (!account.is_object() || account.size() != 2) return false;
  for (const char* key : {"organization", "profile"}) {
    auto it = account.find(key);
    if (it == account.end() || !it->is_string() || !parse_uuid_text(it->get_ref<const std::string&>())) return false;
  }
  return true;
}

// Rewrites an accepted form as lower-case hyphenated text, so the engine sees one spelling of an
// id. An absent or unreadable id becomes null.
Json hyphenated_or_null(const std::optional<std::string>& id) {
  if (!id) return nullptr;
  auto parsed = parse_uuid_text(*id);
  return parsed ? Json(format_hyphenated_id(*parsed)) : Json(nullptr);
}

template <class T>
Json or_null(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

// Every member is sent on every action, with null for an argument that was not given.
Json participant_request(const PrivateRadioArgs& args) {
  return {{"account", args.account},         {"action", args.action},
          {"fingerprint", or_null(args.fingerprint)}, {"kind", "participant"},
          {"netId", hyphenated_or_null(args.net_id)}, {"revision", or_null(args.revision)},
          {"text", or_null(args.text)}};
}

Result<Json> participant_path(host::App& app, const std::string& slug, const PrivateRadioArgs& args,
                              uint64_t generation, const std::string& context) {
  auto answer = run_engine_exchange(app, generation, participant_request(args));
  if (!answer) return answer.failure();
  Json reply = member_or_null(*answer, "result");
  // Only a list carries the context and workspace; the result of another action goes back
  // unchanged, null included.
  if (args.action != "list") return reply;
  // An engine reply without a result still has to deliver the context, so null becomes an object
  // to hold it.
  if (reply.is_null()) reply = Json::object();
  // A result of another shape goes back as it came: the sheet shows its failure.
  if (reply.is_object()) {
    reply["context"] = context;
    reply["workspace"] = slug;
  }
  return reply;
}

// Moves the running session to a private net, or off it. The ticket is fetched for the current
// scope and session id, the engine switches first, and only then are the ticket and net stored, so
// a failed fetch or exchange leaves the stored ones as they were.
Result<Json> net_switch(host::App& app, const std::string& slug, const PrivateRadioArgs& args, uint64_t generation) {
  auto& st = app.state<State>();
  const bool select = args.action == "select";
  if (select && !args.net_id) return fail("Choose a private net.");
  Scope scope;
  {
    // The scope is copied out in its own block, so the lock is released before the ticket fetch
    // and the engine exchange.
    auto locked = st.scope.lock();
    if (locked.poisoned() || !*locked) return fail("Connect to KV-3 first.");
    scope = **locked;
  }
  std::string session_id;
  {
    auto locked = st.engine_state.lock();
    auto id = locked.poisoned() ? std::nullopt : engine_session_id(*locked);
    if (!id) return fail("Connect to KV-3 first.");
    session_id = *id;
  }
  auto ticket = fetch_radio_ticket(app, {slug, scope, session_id, std::nullopt});
  if (!ticket) return ticket.failure();
  // Only "select" needs participant access in the ticket; "untune" goes on without it.
  if (select && member_or_null(*ticket, "participantAccess").is_null())
    return fail("Private radio is unavailable for this connection.");

  // A null net in the request is how "untune" leaves the private net.
  const Json net = select ? hyphenated_or_null(args.net_id) : Json(nullptr);
  Json request = {{"kind", "participant-select"},
                  {"media", member_or_null(*ticket, "media")},
                  {"netId", net},
                  {"ticket", member_or_null(*ticket, "ticket")}};
  if (auto answer = run_engine_exchange(app, generation, std::move(request)); !answer) return answer.failure();
  // The generation can move on while the engine answers. The ticket then belongs to a connection
  // that has been replaced and must not overwrite the newer state.
  if (st.generation.load() != generation) return fail("Radio connection changed.");
  apply_ticket(st, *ticket, scope);
  auto locked = st.private_net.lock();
  if (locked.poisoned()) return fail("Private radio is unavailable.");
  *locked = select ? parse_uuid_text(*args.net_id) : std::nullopt;
  return Json(nullptr);
}

}  // namespace

Status require_radio_workspace(host::App& app, const std::string& slug) {
  auto& st = app.state<State>();
  auto current = current_radio_workspace(st);
  if (!current) return fail(std::string(kConnectFirst));
  if (*current != slug) return fail("Private Radio belongs to the workspace connected to KV-3.");
  auto state = st.engine_state.lock();
  if (state.poisoned()) return fail("Radio unavailable");
  // Only a JSON true passes; a missing member, 1 or "true" counts as not connected.
  if (member_or_null(*state, "connected") != Json(true)) return fail(std::string(kConnectFirst));
  return {};
}

// Arguments are checked before the guard is taken, so a malformed command fails without touching
// the radio state.
Result<Json> private_radio_body(host::App& app, const std::string& sheet_slug, const PrivateRadioArgs& args) {
  if (!known_action(args.action) || (args.text && args.text->size() > kMaxTextBytes) ||
      (args.fingerprint && args.fingerprint->size() > kMaxFingerprintBytes))
    return fail(std::string(kUnavailableAction));
  if (!args.account.is_null() && !valid_account(args.account)) return fail(std::string(kUnavailableAction));

  auto& st = app.state<State>();
  // Held until the return, so it spans the readiness check, the generation read and the engine
  // exchange.
  OperationGuard operation(st);
  if (auto ready = require_radio_workspace(app, sheet_slug); !ready) return ready.failure();
  const uint64_t generation = st.generation.load();
  const std::string context = std::to_string(generation);
  // A list needs no context because it is what supplies one. If it ran at generation 7 it returned
  // "7"; once the generation is 8, an action that brings "7" is refused, and so is one that brings
  // none.
  if (args.action != "list" && args.context != context) return fail(std::string(kContextChanged));
  if (args.action == "select" || args.action == "untune") return net_switch(app, sheet_slug, args, generation);
  return participant_path(app, sheet_slug, args, generation, context);
}

Result<lib::Reply> private_radio_command(host::App& app, const lib::Call& call) {
  PrivateRadioArgs args{.action = lib::arg_text(call, "action"),
                        .net_id = lib::arg_opt_text(call, "netId"),
                        .text = lib::arg_opt_text(call, "text"),
                        .fingerprint = lib::arg_opt_text(call, "fingerprint"),
                        .account = lib::arg_json(call, "account"),
                        .context = lib::arg_opt_text(call, "context"),
                        .revision = std::nullopt};
  if (auto revision = lib::arg_opt_unsigned(call, "revision")) args.revision = static_cast<uint32_t>(*revision);
  auto reply = private_radio_body(app, call.slug, args);
  if (!reply) return reply.failure();
  return lib::Reply(*reply);
}

}  // namespace kv3::voice
