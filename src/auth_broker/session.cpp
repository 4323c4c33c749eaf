/*
 * Confirms a saved sign-in with the service and turns the answer into the record for the page.
 * `restore_session` loads the credential, posts its token and has `read_session` check the shape
 * of the answer, then checks the contents against the workspace itself. Only a 401 or 403 leads to
 * removal of the saved entry; the other failures leave it for a later attempt. The text and the
 * JSON value of a session come from one builder, so their field order agrees.
 */
#include "auth_broker/session.hpp"

#include "auth_broker/requests.hpp"
#include "auth_broker/saved_sign_in.hpp"
#include "auth_broker/service_request.hpp"
#include "lib/caller.hpp"
#include "kv3/base/json_strict.hpp"
#include "lib/workspace_links.hpp"

namespace kv3::auth_broker {

namespace {
constexpr std::string_view kSessionPath = "/api/auth/zadider/session";
}

// The profile is taken whatever its type; `restore_session` checks it later.
std::optional<Session> read_session(std::string_view text) {
  auto parsed = parse_ordered_json_strict(text);
  if (!parsed) return std::nullopt;
  const OrderedJson& v = *parsed;
  // These point into `parsed`, so they are valid only while it lives; the returned Session holds
  // copies.
  const OrderedJson *tenant, *token, *target, *expires, *profile;
  if (v.is_array()) {
    if (v.size() != 5) return std::nullopt;
    tenant = &v[0], token = &v[1], target = &v[2], expires = &v[3], profile = &v[4];
  } else if (v.is_object()) {
    auto field = [&](const char* key) -> const OrderedJson* {
      auto it = v.find(key);
      return it == v.end() ? nullptr : &*it;
    };
    tenant = field("tenant"), token = field("token"), target = field("target"), expires = field("expiresAt"),
    profile = field("profile");
    if (!tenant || !token || !target || !expires || !profile) return std::nullopt;
  } else {
    return std::nullopt;
  }
  if (!tenant->is_string() || !token->is_string() || !target->is_string() || !expires->is_string())
    return std::nullopt;
  return Session{tenant->get<std::string>(), token->get<std::string>(), target->get<std::string>(),
                 expires->get<std::string>(), *profile};
}

namespace {
OrderedJson ordered(const Session& s) {
  OrderedJson j;
  j["tenant"] = s.tenant;
  j["token"] = s.token;
  j["target"] = s.target;
  j["expiresAt"] = s.expires_at;
  j["profile"] = s.profile;
  return j;
}
}  // namespace

// `dump` throws on text that is not valid UTF-8, which becomes the failure here.
Result<std::string> session_json_text(const Session& session) {
  try {
    return ordered(session).dump();
  } catch (const std::exception&) {
    return fail("Invalid session");
  }
}

nlohmann::ordered_json session_json(const Session& session) { return ordered(session); }

Result<std::optional<Session>> restore_session(host::App& app, const std::string& slug) {
  auto loaded = load_saved_sign_in(app, slug);
  if (!loaded) return loaded.failure();
  if (!*loaded) return std::optional<Session>();
  const Credential saved = **loaded;

  auto client = build_http_client();
  if (!client) return client.failure();
  auto sent = ServiceRequest(*client, Method::Post, kSessionPath)
                  .set_org_slug_header(slug)
                  .bearer_header(saved.token)
                  .send();
  if (!sent) return fail("Unable to connect. Your saved sign-in has not changed.");

  const int status = sent->status();
  if (status == 401 || status == 403) {
    // The links end first, whether or not the removal works. Its outcome is ignored because the
    // user has to sign in again either way.
    lib::end_workspace_links(app, slug);
    // Only the sign-in whose token was refused goes; one saved meanwhile stays.
    (void)await_blocking<bool>(app, [&app, slug, token = saved.token]() -> Result<bool> {
      if (auto removed = remove_saved_sign_in_if(app, slug, token); !removed) return removed.failure();
      return true;
    });
    return fail("Sign in again to open this workspace.");
  }
  // Other statuses, such as 302 or 500, say nothing final about the token, so the saved entry
  // stays.
  if (status < 200 || status > 299) return fail("The workspace is temporarily unavailable.");

  auto body = sent->read_all();
  if (!body) return fail("Invalid workspace response");
  auto session = read_session(*body);
  if (!session) return fail("Invalid workspace response");

  // `contains` must come before the index: on a non-const JSON object, ["id"] would insert a null
  // for a missing key.
  const bool profile_ok =
      session->profile.is_object() && session->profile.contains("id") && session->profile["id"].is_string();
  if (session->tenant != slug || !is_session_token(session->token) || !lib::validate_workspace_target(slug, session->target) ||
      !profile_ok)
    return fail("The sign-in did not match this workspace.");
  // The answer's target only has to be valid for the workspace; the caller gets the saved target
  // together with the token from the answer.
  session->target = saved.target;
  return std::optional<Session>(std::move(*session));
}

host::WindowPtr webview_window_by_label(host::App& app, const std::string& label) {
  auto window = app.get_window(label);
  if (window && window->label() != label) return nullptr;
  return window;
}

Status show_window(host::Window& window) { return window.show(); }
Status focus_window(host::Window& window) { return window.set_focus(); }

}  // namespace kv3::auth_broker
