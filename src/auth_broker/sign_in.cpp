/*
 * Runs a browser sign-in from the workspace's sign-in address to a session handed to its page.
 * `zadider_sign_in_task` keeps the work off the main thread and reports a failure;
 * `zadider_sign_in` checks the address, registers the request, opens the browser, waits for its
 * return, exchanges the receipt, saves, restores and hands over, in that order. The entry in
 * `open_requests` ties the steps together: cancelling erases it, and the flow ends quietly once it
 * finds the entry gone. RequestCleanup takes the entry out however a registered flow ends.
 */
#include "auth_broker/sign_in.hpp"

#include <cstdio>

#include "auth_broker/commands.hpp"
#include "auth_broker/events.hpp"
#include "auth_broker/requests.hpp"
#include "auth_broker/return_server.hpp"
#include "auth_broker/saved_sign_in.hpp"
#include "auth_broker/service_request.hpp"
#include "auth_broker/session.hpp"
#include "kv3/base/crypto.hpp"
#include "kv3/base/json_strict.hpp"
#include "kv3/base/url.hpp"
#include "kv3/base/uuid.hpp"
#include "lib/caller.hpp"
#include "lib/window_kinds.hpp"
#include "lib/workspace_links.hpp"

namespace kv3::auth_broker {

namespace {

constexpr std::string_view kAuthorizePath = "/api/auth/weq/authorize";
constexpr std::string_view kExchangePath = "/api/auth/weq/exchange";
constexpr std::string_view kStartHere = "Start sign-in from this workspace.";

std::string uuid_hex() {
  std::string u = new_uuid();
  std::erase(u, '-');
  return u;
}

// With a repeated name the first value counts here, while `has_pair` accepts a match anywhere: in
// "provider=weq&provider=brask" this gives weq, and `has_pair` still finds brask.
std::optional<std::string> first_value(const std::vector<std::pair<std::string, std::string>>& pairs,
                                       std::string_view name) {
  for (auto& [n, v] : pairs)
    if (n == name) return v;
  return std::nullopt;
}

bool has_pair(const std::vector<std::pair<std::string, std::string>>& pairs, std::string_view name,
              std::string_view value) {
  for (auto& [n, v] : pairs)
    if (n == name && v == value) return true;
  return false;
}

// The service's answer to the exchange.
struct Return {
  std::string tenant, token, target;
};

// Extra keys in an object are ignored, but an array must have exactly three elements, in the order
// tenant, token, target.
std::optional<Return> read_return(std::string_view text) {
  auto parsed = parse_json_strict(text);
  if (!parsed) return std::nullopt;
  const Json& v = *parsed;
  const Json *tenant, *token, *target;
  if (v.is_array()) {
    if (v.size() != 3) return std::nullopt;
    tenant = &v[0], token = &v[1], target = &v[2];
  } else if (v.is_object()) {
    auto field = [&](const char* key) -> const Json* {
      auto it = v.find(key);
      return it == v.end() ? nullptr : &*it;
    };
    tenant = field("tenant"), token = field("token"), target = field("target");
    if (!tenant || !token || !target) return std::nullopt;
  } else {
    return std::nullopt;
  }
  if (!tenant->is_string() || !token->is_string() || !target->is_string()) return std::nullopt;
  return Return{tenant->get<std::string>(), token->get<std::string>(), target->get<std::string>()};
}

// The authorize address as received with the request id and challenge
// appended to its query, after the pairs it already has.
std::string browser_address(const std::string& address, const SignInValues& values) {
  // The fragment is set aside first, because text added after '#' would not belong to the query.
  // "/a?x=1#f" becomes "/a?x=1&zadider_request=…&zadider_challenge=…#f"; an address without '?'
  // gets one.
  std::string base = address, fragment;
  if (auto hash = base.find('#'); hash != std::string::npos) {
    fragment = base.substr(hash);
    base.resize(hash);
  }
  if (base.find('?') == std::string::npos) base += '?';
  else if (base.back() != '?' && base.back() != '&') base += '&';
  base += "zadider_request=" + form_encode(values.request_id) + "&zadider_challenge=" + form_encode(values.challenge);
  return base + fragment;
}

// Removes this sign-in's entries from both maps however the flow ends.
class RequestCleanup {
 public:
  RequestCleanup(BrokerState& state, std::string slug, std::string id)
      : state_(state), slug_(std::move(slug)), id_(std::move(id)) {}
  ~RequestCleanup() {
    // The locks are taken in the same order as in `cancel_zadider_sign_in`; the reverse order
    // could deadlock. Comparing the id keeps a newer request for the same slug, started after a
    // cancel, from being erased.
    auto open = state_.open_requests.lock();
    if (auto it = open->find(slug_); it != open->end() && it->second == id_) open->erase(it);
    auto finishing = state_.finishing_requests.lock();
    if (auto it = finishing->find(slug_); it != finishing->end() && it->second == id_) finishing->erase(it);
  }

 private:
  BrokerState& state_;
  std::string slug_, id_;
};

// A Failed end makes the task send a notice with this message; a Quiet end sends none.
SignInEnd failed(std::string_view message) { return {SignInEnd::Kind::Failed, std::string(message)}; }
SignInEnd quiet() { return {SignInEnd::Kind::Quiet, {}}; }

}  // namespace

std::string_view provider_name(Provider provider) { return provider == Provider::Brask ? "Brask" : "WEQ"; }

// Splits before decoding, so an encoded %26 or %3D stays inside its name or value. Order and
// duplicates are kept and empty pieces dropped: "a=1&&b&c=x=y" gives (a, 1), (b, empty) and (c,
// x=y). An address that does not parse gives no pairs.
std::vector<std::pair<std::string, std::string>> query_pairs(std::string_view address) {
  std::vector<std::pair<std::string, std::string>> pairs;
  auto url = parse_url(address);
  if (!url || !url->query) return pairs;
  std::string_view query = *url->query;
  while (true) {
    auto amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    if (!piece.empty()) {
      auto eq = piece.find('=');
      if (eq == std::string_view::npos) pairs.emplace_back(form_decode(piece), "");
      else pairs.emplace_back(form_decode(piece.substr(0, eq)), form_decode(piece.substr(eq + 1)));
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return pairs;
}

Provider choose_provider(std::string_view address) {
  return has_pair(query_pairs(address), "provider", "brask") ? Provider::Brask : Provider::Weq;
}

// The port goes into the id as four hex digits, 8080 as "1f90", so the id has 4 + 4 + 56 = 64
// characters. Two UUIDs without dashes supply 64 digits, of which 56 are used.
SignInValues make_sign_in_values(uint16_t port) {
  char port_hex[5];
  std::snprintf(port_hex, sizeof port_hex, "%04x", port);
  SignInValues v;
  v.request_id = "d702" + std::string(port_hex) + (uuid_hex() + uuid_hex()).substr(0, 56);
  v.proof = uuid_hex() + uuid_hex();
  // Hashes the proof's text, not the bytes its hex digits spell. The browser address carries only
  // the challenge; the proof is sent later, in the exchange.
  auto digest = sha256(v.proof);
  v.challenge = base64url_encode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
  return v;
}

// Blocks on the browser, the service and the credential store, so it must not run on the main
// thread.
SignInEnd zadider_sign_in(host::App& app, const std::string& slug, const std::string& address, Provider provider) {
  BrokerState& state = broker(app);

  // The sign-in address: where the sign-in comes from and what it is for.
  auto url = parse_url(address);
  if (!url || !lib::is_service_origin(*url) || url->path != kAuthorizePath) return failed(kStartHere);
  auto pairs = query_pairs(address);
  // An address without "org" counts as "qdr".
  if (first_value(pairs, "org").value_or("qdr") != slug) return failed(kStartHere);
  // Brask is accepted for this one combination; other Brask addresses are refused below, before
  // links are ended or a request is registered.
  const bool public_radio = provider == Provider::Brask && slug == "qdr-corp" && has_pair(pairs, "radio", "true");
  const std::string public_path = has_pair(pairs, "help", "true") ? "/org/qdr-corp/distress" : "/org/qdr-corp/kv-3";
  if (provider == Provider::Brask && !public_radio) return failed("Brask is unavailable for this workspace.");
  const std::string product = public_radio ? "KV-3" : "ULMIX";

  // Ending the workspace's links: whatever happens next, its pairing and radio end.
  lib::end_workspace_links(app, slug);

  // The open request: the return listener, the request values, one request per workspace.
  auto listener = LoopbackListener::open();
  if (!listener) return failed(listener.error());
  // The listener has to be open first, since its port becomes part of the request id.
  const SignInValues values = make_sign_in_values(listener->port());
  // Test and insert share one hold of the lock, so two sign-ins starting together cannot both
  // register. The second leaves the first one's entry alone.
  const bool inserted = state.open_requests.with([&](auto& open) {
    if (open.count(slug)) return false;
    open[slug] = values.request_id;
    return true;
  });
  if (!inserted) return failed("Finish the open sign-in request, or cancel it first.");
  RequestCleanup cleanup(state, slug, values.request_id);
  // Asked again after slow steps, because a cancel may have erased the entry meanwhile.
  auto still_open = [&] { return sign_in_request_is_open(app, slug, values.request_id); };

  // The saved sign-in: one that cannot be read stops every new sign-in.
  if (auto loaded = load_saved_sign_in(app, slug); !loaded) return failed(loaded.error());
  if (!still_open()) return quiet();

  // The system browser.
  const std::string browser = browser_address(address, values);
  if (!app.call_on_main([&] { return app.opener().open_url(browser); }))
    return failed("Your browser could not be opened.");
  notify_zadider_auth(app, slug, "waiting",
                      "Sign in with " + std::string(provider_name(provider)) + " in your browser, then choose Open " +
                          product + ".",
                      provider_name(provider));

  // The browser's return.
  auto owned = std::make_shared<LoopbackListener>(std::move(*listener));
  // The shared_ptr keeps the lambda copyable. The task moves the listener out, so it must run only
  // once.
  auto returned = await_blocking<ReturnOutcome>(
      app,
      [&app, slug, id = values.request_id, owned]() -> Result<ReturnOutcome> {
        return sign_in_return_server(app, slug, id, std::move(*owned));
      },
      "Local sign-in was interrupted.");
  // Past these checks, `returned->text` is the receipt for the exchange.
  if (!returned) return failed(returned.error());
  if (returned->kind == ReturnOutcome::Kind::Failed) return failed(returned->text);
  if (returned->kind == ReturnOutcome::Kind::Withdrawn) return quiet();
  if (!still_open()) return quiet();

  // The exchange: request id, proof and receipt for the sign-in.
  auto client = build_http_client();
  if (!client) return failed(client.error());
  nlohmann::json body = {{"id", values.request_id},
                         {"kind", "zadider"},
                         {"proof", values.proof},
                         {"receipt", returned->text},
                         {"tenant", slug}};
  // No bearer header yet: the token comes with this answer. The workspace is named by "tenant" in
  // the body.
  auto sent = ServiceRequest(*client, Method::Post, kExchangePath).json_body(body).send();
  if (!sent) return failed("The workspace could not finish signing in.");
  if (sent->status() < 200 || sent->status() > 299)
    return failed("Sign-in could not be completed. Start again from " + product + ".");
  auto text = sent->read_all();
  if (!text) return failed("Invalid sign-in response");
  auto answer = read_return(*text);
  if (!answer) return failed("Invalid sign-in response");

  // The answer must fit this workspace.
  if (answer->tenant != slug || !is_session_token(answer->token) || !lib::validate_workspace_target(slug, answer->target))
    return failed("The sign-in did not match this workspace.");
  // Only the path is compared: "/org/qdr-corp/kv-3?x=1" is cut to "/org/qdr-corp/kv-3". Without a
  // '?', `find` gives npos and `substr` keeps the whole target.
  if (public_radio && answer->target.substr(0, answer->target.find('?')) != public_path)
    return failed("The sign-in did not match public radio.");
  if (!still_open()) return quiet();

  // Save, then restore with the service.
  auto saved = spawn_save_sign_in(app, slug, values.request_id, answer->token, answer->target);
  if (!saved) return failed(saved.error());
  // A cancel can still come between the check above and the save; the result is then false and
  // nothing was written.
  if (!*saved) return quiet();
  if (!still_open()) return quiet();
  auto restored = restore_session(app, slug);
  if (!restored) return failed(restored.error());
  // An empty result means that no saved entry was found, although one was just written.
  if (!*restored) return failed("Sign-in unavailable");
  if (!still_open()) return quiet();

  // The hand-over of the session to the workspace page. The caller check and the
  // evaluation run in one main-thread dispatch, so the page cannot move on
  // in between.
  const Session session = std::move(**restored);
  auto handed = app.call_on_main([&]() -> Status {
    auto window = webview_window_by_label(app, lib::workspace_label(slug));
    if (!window) return {};  // closed: the page finds the saved sign-in when it asks
    auto caller = lib::calling_workspace_slug(*window);
    if (!caller) return caller.failure();
    // The page may belong to another workspace by now, and this session must not reach it.
    if (*caller != slug) return fail("Workspace changed during sign-in");
    auto json = session_json_text(session);
    if (!json) return json.failure();
    // Once the script has been accepted, failing to show or focus the window no longer fails the
    // sign-in.
    if (!window->eval(session_handover_script(*json))) return fail("Workspace unavailable");
    (void)show_window(*window);
    (void)focus_window(*window);
    return {};
  });
  if (!handed) return failed(handed.error());

  notify_zadider_auth(app, slug, "complete", "Opening your workspace…", provider_name(provider));
  return {SignInEnd::Kind::Done, {}};
}

void zadider_sign_in_task(host::App& app, const std::string& slug, const std::string& label,
                          const std::string& sign_in_url) {
  // On the main thread it spawns itself as a task and returns at once. The strings are captured by
  // value because the caller's may be gone by then; `app` is captured by reference and must
  // outlive the task.
  if (app.on_main_thread()) {
    app.tasks().spawn([&app, slug, label, sign_in_url] { zadider_sign_in_task(app, slug, label, sign_in_url); });
    return;
  }
  const Provider provider = choose_provider(sign_in_url);
  SignInEnd end;
  // An escaping exception would skip the notice below, so it becomes an ordinary failure. The
  // provider is chosen outside the block because the notice needs it.
  try {
    end = zadider_sign_in(app, slug, sign_in_url, provider);
  } catch (const std::exception&) {
    end = failed("Local sign-in was interrupted.");
  }
  // Done has already sent "complete" by this point.
  if (end.kind == SignInEnd::Kind::Failed) notify_zadider_auth(app, slug, "failed", end.message, provider_name(provider));
}

Result<lib::Reply> cancel_zadider_sign_in(host::App& app, const lib::Call& call) {
  const std::string& slug = call.slug;
  BrokerState& state = broker(app);
  {
    // `open_requests` stays locked across the check and the erase. The save step holds the same
    // lock, so a cancel either comes first and stops the save, or waits for it and is refused
    // while the request is marked as finishing.
    auto open = state.open_requests.lock();
    {
      auto finishing = state.finishing_requests.lock();
      if (finishing->count(slug)) return fail("Sign-in is finishing. Please wait.");
    }
    // With nothing open this does nothing, and the cancel still succeeds.
    open->erase(slug);
  }
  // Sent after both locks are released, so the notice does not hold up other users of the maps.
  notify_zadider_auth(app, slug, "cancelled", "Sign-in cancelled.", "ULMIX");
  return lib::Reply(nullptr);
}

}  // namespace kv3::auth_broker
