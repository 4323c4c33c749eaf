#pragma once
// The HTTPS GET the updater needs: the endpoint's small answer, and the update
// file streamed in pieces with a size limit.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kv3/base/result.hpp"

namespace kv3::updater {

struct HttpGet {
  std::string url;                 // https only; redirects are not followed
  uint64_t max_bytes = 0;          // a longer body fails the request
  std::chrono::milliseconds deadline{20'000};  // for the whole request, on the program's clock
  // Each piece of a 200 answer's body as it arrives, with the announced
  // length when known. Without it the body is collected into the reply.
  std::function<void(std::string_view piece, std::optional<uint64_t> total)> on_data;
};

struct HttpReply {
  long status = 0;
  std::string body;  // empty when on_data took the pieces, or for another status than 200
};

class Http {
 public:
  virtual ~Http() = default;
  // A failure means no complete answer (no connection, TLS refused, deadline, too long).
  virtual Result<HttpReply> get(const HttpGet& request) = 0;
};

// GETs through the service client (its TLS settings, deadlines and clock).
std::shared_ptr<Http> service_http();

}  // namespace kv3::updater
