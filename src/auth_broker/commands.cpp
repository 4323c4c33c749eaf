/*
 * Resumes or ends a workspace's sign-in and asks the service about membership for a companion
 * pairing. Both commands work on the sign-in kept for the call's slug and consult the broker's
 * open requests: resume gives way to a browser sign-in under way, and forget withdraws it. Forget
 * clears the local state first and tells the service last, with the token it took out of the
 * store. The membership check only reads the saved sign-in and turns the service's answer into
 * JSON or a message.
 */
#include "auth_broker/commands.hpp"

#include "auth_broker/requests.hpp"
#include "auth_broker/saved_sign_in.hpp"
#include "auth_broker/service_request.hpp"
#include "auth_broker/session.hpp"
#include "kv3/base/json_strict.hpp"
#include "lib/caller.hpp"
#include "lib/workspace_links.hpp"

namespace kv3::auth_broker {

namespace {
// The answer can be out of date once it returns, because the map is held just for the lookup;
// resume_zadider_session therefore asks before and after its slow step.
bool has_open_request(host::App& app, const std::string& slug) {
  return broker(app).open_requests.with([&](auto& open) { return open.count(slug) != 0; });
}
}  // namespace

Result<lib::Reply> resume_zadider_session(host::App& app, const lib::Call& call) {
  const std::string& slug = call.slug;
  if (has_open_request(app, slug)) return lib::Reply(nullptr);
  auto restored = restore_session(app, slug);
  // A browser sign-in that started meanwhile wins: whatever came back is dropped.
  if (has_open_request(app, slug)) return lib::Reply(nullptr);
  // Three outcomes are left: a failure with its message, an empty result that becomes null, or a
  // session. The second look comes before this, so even a failed restore is dropped when a browser
  // sign-in is open.
  if (!restored) return restored.failure();
  if (!*restored) return lib::Reply(nullptr);
  return session_json(**restored);
}

Result<lib::Reply> forget_zadider_session(host::App& app, const lib::Call& call) {
  const std::string& slug = call.slug;
  BrokerState& state = broker(app);
  // This must come before the take below. save_sign_in_for_request holds this map while it writes,
  // so a save under way finishes first and its sign-in is then taken; a later one finds no entry
  // and writes nothing.
  state.open_requests.with([&](auto& open) { open.erase(slug); });
  state.finishing_requests.with([&](auto& finishing) { finishing.erase(slug); });
  lib::end_workspace_links(app, slug);

  // Loading and removing are one step under the store lock, and the removed credential comes back
  // because its token is still needed for the call to the service.
  auto taken = await_blocking<Loaded>(app, [&app, s = slug] { return take_saved_sign_in(app, s); });
  if (!taken) return taken.failure();
  if (!*taken) return lib::Reply(nullptr);

  auto client = build_http_client();
  if (!client) return client.failure();
  // Tell the service; the local sign-out stands whatever it answers.
  (void)ServiceRequest(*client, Method::Delete, "/api/auth/zadider/session")
      .set_org_slug_header(slug)
      .bearer_header((*taken)->token)
      .send();
  return lib::Reply(nullptr);
}

Result<Json> check_companion_membership(host::App& app, const std::string& slug, const Json& request_body) {
  constexpr size_t kMaxAnswer = 16'000;
  const std::string unavailable = "Companion identity unavailable";

  auto loaded = load_saved_sign_in(app, slug);
  if (!loaded) return loaded.failure();
  if (!*loaded) return fail("Sign in independently on both ULMIX Zadider computers.");
  auto client = shared_http_client();
  if (!client) return client.failure();

  auto sent = ServiceRequest(*client, Method::Post, "/api/game-companion/pairing")
                  .deadline(service_client_settings().membership_deadline)
                  .set_org_slug_header(slug)
                  .bearer_header((*loaded)->token)
                  .json_body(request_body)
                  .send();
  if (!sent) {
    if (sent.error().timeout) return fail("ULMIX took too long to check companion membership. Try again.");
    return fail("ULMIX could not check companion membership. Check this PC’s internet connection and try again.");
  }
  std::string buffer;
  for (;;) {
    auto chunk = sent->read_chunk();
    if (!chunk) return fail(unavailable);
    if (!chunk.value()) break;
    // Checked before appending, so the buffer stays within the limit: 15,000 bytes held and a
    // chunk of 1,000 pass, a chunk of 1,001 is refused.
    if (buffer.size() + chunk.value()->size() > kMaxAnswer) return fail("Invalid companion identity response");
    buffer += *chunk.value();
  }
  // Any JSON value (a repeated key keeps the later member); at most 16,000
  // bytes cannot nest deeper than this.
  StrictJsonOptions options;
  options.refuse_repeated_keys = false;
  options.max_depth = static_cast<int>(kMaxAnswer);
  auto value = parse_json_strict(buffer, options);
  if (!value) return fail(unavailable);
  // The status is looked at after parsing, so a 2xx answer whose body is not JSON has already
  // failed as unavailable.
  if (sent->status() >= 200 && sent->status() <= 299) return *value;
  if (value->is_object()) {
    // For other statuses a string member "error" becomes the message as the service wrote it; a
    // missing or non-string one falls through to the general message.
    auto error = value->find("error");
    if (error != value->end() && error->is_string()) return fail(error->get<std::string>());
  }
  return fail(unavailable);
}

}  // namespace kv3::auth_broker
