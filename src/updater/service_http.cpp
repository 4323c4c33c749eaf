/*
 * Implements the updater's Http interface on the service client. Each get builds a client, sends
 * one request, and either collects a 200 body into the reply or hands it on piece by piece, within
 * the request's size limit. Another status is returned without its body, and is not a failure.
 */
#include <charconv>

#include "auth_broker/service_request.hpp"
#include "updater/http.hpp"

namespace kv3::updater {
namespace {

std::optional<uint64_t> announced_length(const auth_broker::ServiceResponse& response) {
  auto text = response.header("content-length");
  if (!text) return std::nullopt;
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), n);
  // The whole header must be a number that fits: "123abc", an empty value or an overflow counts as
  // unknown length.
  if (ec != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return n;
}

class ServiceHttp : public Http {
 public:
  Result<HttpReply> get(const HttpGet& request) override {
    auto client = auth_broker::build_http_client();
    if (!client) return client.failure();
    auto sent = auth_broker::ServiceRequest::to_address(*client, auth_broker::Method::Get, request.url)
                    .deadline(request.deadline)
                    .send();
    if (!sent) return fail("No answer: " + sent.error().detail);
    HttpReply reply{sent->status(), {}};
    if (reply.status != 200) return reply;
    if (!request.on_data) {
      auto body = sent->read_all(request.max_bytes);
      if (!body) return fail("No whole answer: " + body.error().detail);
      reply.body = std::move(*body);
      return reply;
    }
    const auto total = announced_length(*sent);
    // Refuses early when the announced length is already too large; the count below still applies,
    // as the header may be absent.
    if (total && *total > request.max_bytes) return fail("The download is larger than allowed.");
    uint64_t received = 0;
    while (true) {
      auto piece = sent->read_chunk();
      if (!piece) return fail("The download broke off: " + piece.error().detail);
      if (!piece->has_value()) break;
      received += (*piece)->size();
      // Tested before the piece is handed on. With a limit of 100, pieces of 60 and 50 fail at 110
      // and on_data sees only the first, so a caller must discard what it received when get fails.
      if (received > request.max_bytes) return fail("The download is larger than allowed.");
      request.on_data(**piece, total);
    }
    return reply;
  }
};

}  // namespace

std::shared_ptr<Http> service_http() { return std::make_shared<ServiceHttp>(); }

}  // namespace kv3::updater
