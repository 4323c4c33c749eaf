#pragma once
// Requests to the service: one HTTP client with the program's fixed settings
// (HTTPS only, HTTP/1.1, no redirects followed, a total deadline, no headers
// of its own) and the headers that carry the workspace, the saved sign-in's
// bearer token and the radio lease.
//
//   auto client = build_http_client();            // "Connection unavailable"
//   if (!client) return client.failure();
//   auto sent = ServiceRequest(*client, Method::Post, "/api/voice/ticket")
//                   .set_org_slug_header(slug)
//                   .bearer_header(token)
//                   .json_body(body)
//                   .send();
//   if (!sent) { sent.error().timeout ... }
//   sent->status(); sent->read_all(limit) / sent->read_chunk();
//
// Calls block the calling task; never call them on the main thread. The
// bearer token never appears in any error text or diagnostic output.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "kv3/base/clock.hpp"
#include "kv3/base/result.hpp"

namespace kv3::auth_broker {

inline constexpr std::chrono::milliseconds kServiceDeadline{20'000};
inline constexpr std::chrono::milliseconds kMembershipDeadline{8'000};

// Settings behind every client. The release program keeps the defaults; tests
// replace them in-process with `set_service_client_settings` (their fake
// service, its test CA, a manual clock, shorter deadlines). Nothing here is
// read from the environment.
struct ServiceClientSettings {
  std::string origin;  // "https://" + service host, no trailing "/"; empty: the configured service origin
  std::chrono::milliseconds deadline = kServiceDeadline;
  std::chrono::milliseconds membership_deadline = kMembershipDeadline;
  // libcurl CONNECT_TO entries ("host:port:connect-host:connect-port"): the
  // request keeps its host, port 443 and certificate check, the connection
  // goes elsewhere. Set, they also turn off any proxy.
  std::vector<std::string> connect_to;
  // Trust exactly this CA file instead of the system's store.
  std::optional<std::filesystem::path> ca_file;
  std::shared_ptr<Clock> clock;  // null: the system clock
};

ServiceClientSettings service_client_settings();  // with defaults filled in
void set_service_client_settings(ServiceClientSettings settings);

class HttpClient;
using HttpClientPtr = std::shared_ptr<const HttpClient>;

// A new client for one operation, or "Connection unavailable".
Result<HttpClientPtr> build_http_client();

enum class Method { Get, Post, Delete };

struct TransportError {
  bool timeout = false;  // the deadline passed while connecting, sending or receiving
  std::string detail;    // technical text, free of header values
};

// A value or a transport error.
template <class T>
class Transported {
 public:
  Transported(T value) : value_(std::move(value)) {}             // NOLINT(google-explicit-constructor)
  Transported(TransportError error) : error_(std::move(error)) {}  // NOLINT(google-explicit-constructor)
  bool ok() const { return value_.has_value(); }
  explicit operator bool() const { return ok(); }
  T& value() & { return *value_; }
  T&& value() && { return std::move(*value_); }
  const T& value() const& { return *value_; }
  T& operator*() & { return *value_; }
  T&& operator*() && { return std::move(*value_); }
  const T& operator*() const& { return *value_; }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }
  const TransportError& error() const { return error_; }

 private:
  std::optional<T> value_;
  TransportError error_;
};

struct Transfer;  // the connection behind a response

class ServiceResponse {
 public:
  explicit ServiceResponse(std::unique_ptr<Transfer> transfer);
  ServiceResponse(ServiceResponse&&) noexcept;
  ServiceResponse& operator=(ServiceResponse&&) noexcept;
  ~ServiceResponse();  // drops the connection; an unread body is never read

  int status() const;
  // Response headers in arrival order, names as the server wrote them.
  const std::vector<std::pair<std::string, std::string>>& headers() const;
  std::optional<std::string> header(std::string_view name) const;  // case-insensitive

  // The next piece of the body as it arrives; nullopt at its end. Fails like
  // `send`, also when the deadline passes while the body trickles in.
  Transported<std::optional<std::string>> read_chunk();
  // The whole body; more than `limit` bytes fail (detail "body too large").
  Transported<std::string> read_all(size_t limit = 4 * 1024 * 1024);

 private:
  std::unique_ptr<Transfer> transfer_;
};

class ServiceRequest {
 public:
  // The address is the client's service origin followed by `path` (which
  // begins with "/"), nothing added.
  ServiceRequest(HttpClientPtr client, Method method, std::string_view path);
  // The same with a whole address (tests; a misconfigured origin).
  static ServiceRequest to_address(HttpClientPtr client, Method method, std::string address);

  // Header operations never fail on the spot: a value holding a byte below
  // 0x20 other than tab, or 0x7F, marks the request failed and `send` then
  // reports a transport error without connecting.
  ServiceRequest& set_org_slug_header(std::string_view slug);    // "x-org-slug"
  ServiceRequest& bearer_header(std::string_view token);         // "authorization: Bearer …", sensitive
  ServiceRequest& add_radio_lease_header(std::string_view lease);  // "x-ulmix-radio-lease"
  ServiceRequest& header(std::string_view lower_case_name, std::string_view value, bool sensitive = false);
  // Compact JSON body; "content-type: application/json" unless one is set.
  ServiceRequest& json_body(const nlohmann::json& value);
  ServiceRequest& json_body(const nlohmann::ordered_json& value);
  // Replaces the client's deadline for this request only.
  ServiceRequest& deadline(std::chrono::milliseconds total);

  // Connects, sends and waits for the response head (status and headers).
  Transported<ServiceResponse> send();

  struct Header {
    std::string name;
    std::string value;
    bool sensitive = false;
  };

 private:
  ServiceRequest() = default;
  HttpClientPtr client_;
  Method method_ = Method::Get;
  std::string address_;
  std::vector<Header> headers_;
  std::optional<std::string> body_;
  std::optional<std::chrono::milliseconds> deadline_;
  bool invalid_header_ = false;
};

// The membership check's process-wide client: built on first use; the
// outcome of that build, client or message, is kept for the process.
Result<HttpClientPtr> shared_http_client();
// Forgets that outcome (tests only: each test starts with no shared client).
void reset_shared_http_client_for_tests();

}  // namespace kv3::auth_broker
