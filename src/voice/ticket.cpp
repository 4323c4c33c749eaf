/*
 * Requests a radio ticket and reduces the outcome to either a checked answer or a failure text.
 * The request body is built from the manifest and scope, sent with the saved sign-in, and the
 * reply is read under a size limit before its status is judged. Some failure texts are codes that
 * the session task compares literally to choose its next attempt, so changing one changes the
 * retry behaviour.
 */
#include "voice/ticket.hpp"

#include "auth_broker/saved_sign_in.hpp"
#include "auth_broker/service_request.hpp"
#include "kv3/base/json_strict.hpp"
#include "kv3/base/url.hpp"
#include "voice/state.hpp"

namespace kv3::voice {
namespace {

constexpr const char* kInvalidResponse = "Invalid radio response";

}  // namespace

Json ticket_request_body(const Json& manifest, const TicketRequest& request) {
  Json body = scope_to_json(request.scope);
  body["sessionId"] = request.session_id;
  Json features = {"duplex-v1", "community-v1"};
  // Announced only when the manifest yields a participant worker digest.
  if (participant_worker_digest(manifest)) features.push_back("participant-enrollment-v1");
  body["clientFeatures"] = features;
  return body;
}

// The status decides first; the body's code only refines 403, 409 and 503. A body that is not
// strict JSON, or has no text code, gets the status's general failure. So 409 with "lease-expired"
// gives "voice-lease-expired", which makes the session task retry without its lease, while any
// other 409 gives "voice-service-unavailable".
std::string ticket_failure(int status, std::string_view body) {
  std::optional<std::string> code;
  if (auto parsed = parse_json_strict(body); parsed && parsed->is_object()) {
    auto it = parsed->find("code");
    if (it != parsed->end() && it->is_string()) code = it->get<std::string>();
  }
  switch (status) {
    case 401:
      return "voice-sign-in-expired";
    case 403:
      return code == "RADIO_SELECTION_CHANGED" ? "voice-selection-changed" : "voice-access-denied";
    case 404:
      return "voice-access-denied";
    case 409:
      return code == "lease-expired" ? "voice-lease-expired" : "voice-service-unavailable";
    case 429:
      return "voice-rate-limited";
    case 503:
      if (code == "MANAGED_MEDIA_UNAVAILABLE")
        return "Managed organization nets are temporarily unavailable. Ask your workspace admin to check Software "
               "Update.";
      return "voice-service-unavailable";
    default:
      return "voice-service-unavailable";
  }
}

Status check_ticket_answer(const Json& answer, const std::string& session_id) {
  if (!answer.is_object()) return fail("Radio authorization mismatch");
  auto session = answer.find("sessionId");
  // The answer must name the session that asked, so a ticket issued for another session is
  // refused.
  if (session == answer.end() || !session->is_string() || session->get_ref<const std::string&>() != session_id)
    return fail("Radio authorization mismatch");

  auto origin = answer.find("origin");
  if (origin == answer.end() || !origin->is_string()) return fail("Radio unavailable");
  auto url = parse_url(origin->get_ref<const std::string&>());
  if (!url) return fail("Radio unavailable");
  // Accepts a bare https origin only: a non-empty host and the path "/", without user name,
  // password, query or fragment. The port is not restricted.
  if (url->scheme != "https" || !url->host || url->host->empty() || !url->username.empty() ||
      !url->password.empty() || url->query || url->fragment || url->path != "/")
    return fail("Invalid radio service address");

  auto ticket = answer.find("ticket");
  // The limit is inclusive: 10000 bytes pass, 10001 fail.
  if (ticket == answer.end() || !ticket->is_string() || ticket->get_ref<const std::string&>().size() > kMaxTicketBytes)
    return fail("Invalid radio authorization");
  return {};
}

Result<Json> fetch_radio_ticket(host::App& app, const TicketRequest& request) {
  Json body = ticket_request_body(parse_manifest(app.state<State>().config.manifest), request);
  auto saved = auth_broker::load_saved_sign_in(app, request.workspace);
  if (!saved) return saved.failure();
  // Loading worked but no sign-in is saved. This shares the text of a 401, so callers handle both
  // alike.
  if (!*saved) return fail("voice-sign-in-expired");
  auto client = auth_broker::build_http_client();
  if (!client) return client.failure();

  auto sent = auth_broker::ServiceRequest(*client, auth_broker::Method::Post, "/api/voice/ticket")
                  .set_org_slug_header(request.workspace)
                  .add_radio_lease_header(request.lease.value_or("initial"))
                  .bearer_header((*saved)->token)
                  .json_body(body)
                  .send();
  if (!sent) return fail("The radio service could not be reached.");
  std::string bytes;
  for (;;) {
    auto chunk = sent->read_chunk();
    if (!chunk) return fail("Radio unavailable");
    // An empty chunk value marks the end of the body, unlike a failed read above.
    if (!*chunk) break;
    // Checked before appending, so the buffer never exceeds the limit: with 32000 bytes held, a
    // chunk of 1000 is refused. Error bodies are bound by it too.
    if (bytes.size() + (*chunk)->size() > kMaxTicketResponseBytes) return fail(kInvalidResponse);
    bytes += **chunk;
  }
  int status = sent->status();
  // Judged only after the whole body is read, because ticket_failure needs the code inside it.
  if (status < 200 || status > 299) return fail(ticket_failure(status, bytes));
  auto answer = parse_json_strict(bytes);
  if (!answer) return fail(kInvalidResponse);
  if (auto checked = check_ticket_answer(*answer, request.session_id); !checked) return checked.failure();
  return std::move(*answer);
}

}  // namespace kv3::voice
