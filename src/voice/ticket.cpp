#include "voice/ticket.hpp"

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
  if (participant_worker_digest(manifest)) features.push_back("participant-enrollment-v1");
  body["clientFeatures"] = features;
  return body;
}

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
  if (session == answer.end() || !session->is_string() || session->get_ref<const std::string&>() != session_id)
    return fail("Radio authorization mismatch");

  auto origin = answer.find("origin");
  if (origin == answer.end() || !origin->is_string()) return fail("Radio unavailable");
  auto url = parse_url(origin->get_ref<const std::string&>());
  if (!url) return fail("Radio unavailable");
  if (url->scheme != "https" || !url->host || url->host->empty() || !url->username.empty() ||
      !url->password.empty() || url->query || url->fragment || url->path != "/")
    return fail("Invalid radio service address");

  auto ticket = answer.find("ticket");
  if (ticket == answer.end() || !ticket->is_string() || ticket->get_ref<const std::string&>().size() > kMaxTicketBytes)
    return fail("Invalid radio authorization");
  return {};
}

}  // namespace kv3::voice
