#pragma once
// Radio tickets: the service's permission for one workspace, scope and radio
// session, fetched with the workspace's saved sign-in.
#include <optional>
#include <string>

#include "host/app.hpp"
#include "voice/scope.hpp"

namespace kv3::voice {

inline constexpr size_t kMaxTicketResponseBytes = 32768;
inline constexpr size_t kMaxTicketBytes = 10000;

struct TicketRequest {
  std::string workspace;
  Scope scope;
  std::string session_id;
  std::optional<std::string> lease;  // none: "initial"
};

// The request body: the scope's five members, "sessionId" and "clientFeatures".
Json ticket_request_body(const Json& manifest, const TicketRequest& request);
// The failure of an error answer, from its status and the body's "code".
std::string ticket_failure(int status, std::string_view body);
// Checks a success answer's "sessionId", "origin" and "ticket".
Status check_ticket_answer(const Json& answer, const std::string& session_id);

// Asks the service for a ticket; the answer object whole, or the message.
Result<Json> fetch_radio_ticket(host::App& app, const TicketRequest& request);

}  // namespace kv3::voice
