/*
 * Sends one HTTPS request over libcurl and hands the response back piece by piece under one total
 * deadline. Settings are copied into an immutable client when it is built; a request collects
 * headers and a body, and `send` turns them into a Transfer that owns the libcurl handles. `pump`
 * drives the Transfer: `send` runs it until the response head is in, then `read_chunk` runs it
 * again for more of the body. The callbacks fill the Transfer on the calling thread, so it has no
 * lock, while two mutexes guard the process-wide settings and the shared client.
 */
#include "auth_broker/service_request.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <mutex>

#include "config/product.hpp"
#include "kv3/base/text.hpp"

namespace kv3::auth_broker {

namespace {

constexpr std::string_view kUnavailable = "Connection unavailable";
// Received body bytes held before the transfer pauses until the caller reads.
constexpr size_t kPauseAt = 256 * 1024;
// Longest real wait between two looks at the (possibly manual) clock.
constexpr long kPollSliceMs = 50;

// Guards `settings_slot`; hold it around every access to the slot.
std::mutex& settings_mutex() {
  static std::mutex m;
  return m;
}
ServiceClientSettings& settings_slot() {
  static ServiceClientSettings s;
  return s;
}

// Works on a copy, so the stored settings keep their empty fields and each reading fills them
// again.
ServiceClientSettings filled(ServiceClientSettings s) {
  if (s.origin.empty()) s.origin = config::service_origin();
  if (!s.clock) s.clock = system_clock();
  return s;
}

// The static runs the check once, even when threads race for it, and the outcome holds for the
// process: a failed `curl_global_init` is not tried again. A libcurl without TLS or without the
// https protocol counts as not ready.
bool curl_ready() {
  static const bool ok = [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return false;
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    if (!info || !(info->features & CURL_VERSION_SSL)) return false;
    for (const char* const* p = info->protocols; p && *p; ++p)
      if (std::string_view(*p) == "https") return true;
    return false;
  }();
  return ok;
}

// A CR or LF inside a value would end the header line early and let the rest pass as further
// headers. The cast matters where char is signed: bytes from 0x80 up would be negative there,
// compare below 0x20 and be refused.
bool valid_header_value(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return (c < 0x20 && c != '\t') || c == 0x7F;
  });
}


std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

}  // namespace

// A snapshot of the settings, so settings replaced later do not reach a client already built. It
// holds no connection: each `send` creates its own handles.
class HttpClient {
 public:
  explicit HttpClient(ServiceClientSettings settings) : settings(std::move(settings)) {}
  const ServiceClientSettings settings;
};

ServiceClientSettings service_client_settings() {
  std::lock_guard lock(settings_mutex());
  return filled(settings_slot());
}

void set_service_client_settings(ServiceClientSettings settings) {
  std::lock_guard lock(settings_mutex());
  settings_slot() = std::move(settings);
}

Result<HttpClientPtr> build_http_client() {
  if (!curl_ready()) return fail(std::string(kUnavailable));
  auto settings = service_client_settings();
  // A missing CA file fails here, before a request is made. The error_code overload gives false on
  // a file system error instead of throwing.
  if (settings.ca_file) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(*settings.ca_file, ec)) return fail(std::string(kUnavailable));
  }
  return HttpClientPtr(std::make_shared<const HttpClient>(std::move(settings)));
}

namespace {
std::mutex shared_mutex;
// Empty means not tried yet; a stored failure means tried and failed. Guarded by `shared_mutex`.
std::optional<Result<HttpClientPtr>> shared_outcome;
}  // namespace

Result<HttpClientPtr> shared_http_client() {
  // Exactly one caller builds; the others wait on the mutex and reuse the outcome.
  std::lock_guard lock(shared_mutex);
  if (!shared_outcome) shared_outcome.emplace(build_http_client());
  return *shared_outcome;
}

void reset_shared_http_client_for_tests() {
  std::lock_guard lock(shared_mutex);
  shared_outcome.reset();
}

// ---------------------------------------------------------------------------

struct Transfer {
  // libcurl keeps raw pointers to this object and its buffers, so it must stay at one address: it
  // lives behind a unique_ptr, and passing it from `send` to ServiceResponse moves only the
  // pointer.
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  curl_slist* connect_to = nullptr;
  std::string request_body;
  std::shared_ptr<Clock> clock;
  Clock::Steady::time_point deadline{};

  // Status of the head being parsed; it is copied to `status` when that head ends and is not an
  // interim one.
  int candidate_status = 0;
  int status = 0;
  std::vector<std::pair<std::string, std::string>> response_headers;
  bool head_done = false;
  bool finished = false;
  CURLcode result = CURLE_OK;
  std::string pending;
  bool paused = false;
  char error_text[CURL_ERROR_SIZE] = {};

  // The easy handle leaves the multi handle before either is cleaned up, and the lists go last
  // because libcurl does not copy them. Handles are null when `send` gave up early.
  ~Transfer() {
    if (multi && easy) curl_multi_remove_handle(multi, easy);
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
    curl_slist_free_all(headers);
    curl_slist_free_all(connect_to);
  }

  // Called by libcurl for each complete header line, including the status line and the closing
  // empty line. It returns the full length even for a line it cannot use, since another value
  // makes libcurl abort the transfer.
  static size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t length = size * count;
    std::string_view line(data, length);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
      // A new response head (an interim 1xx comes before the final one).
      t->response_headers.clear();
      t->candidate_status = 0;
      auto space = line.find(' ');
      // Needs three characters after the space: in "HTTP/1.1 200" the space is at 8 and the size
      // is 12, so the digits at 9 to 11 build 2, 20, 200. A non-digit leaves the candidate at 0,
      // and the empty line then does not complete the head.
      if (space != std::string_view::npos && line.size() >= space + 4) {
        int code = 0;
        for (size_t i = space + 1; i < space + 4; ++i) {
          char c = line[i];
          if (c < '0' || c > '9') return length;
          code = code * 10 + (c - '0');
        }
        t->candidate_status = code;
      }
    } else if (line.empty()) {
      if (t->candidate_status >= 200) {
        t->status = t->candidate_status;
        t->head_done = true;
      }
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
      t->response_headers.emplace_back(std::string(line.substr(0, colon)),
                                       std::string(trim(line.substr(colon + 1))));
    }
    return length;
  }

  // The size is checked before appending, so `pending` can pass the mark by one piece: at 262,143
  // bytes a 16,384-byte piece is still taken, giving 278,527, and the next one pauses. libcurl
  // keeps the refused piece and delivers it again once the transfer is resumed.
  static size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    if (t->pending.size() >= kPauseAt) {
      t->paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    t->pending.append(data, size * count);
    return size * count;
  }

  TransportError failure() const {
    TransportError e;
    e.timeout = result == CURLE_OPERATION_TIMEDOUT;
    e.detail = error_text[0] ? std::string(error_text) : std::string(curl_easy_strerror(result));
    return e;
  }

  // Drives the transfer until `ready()` holds or it finishes; fails when the
  // deadline passes first.
  template <class Ready>
  std::optional<TransportError> pump(Ready ready) {
    // Returning without an error means that `ready()` holds or that the transfer has finished,
    // well or badly; the caller must check which. `ready()` is tested before the clock, so data
    // already received wins over a deadline that passed meanwhile.
    for (;;) {
      if (ready() || finished) return std::nullopt;
      auto now = clock->now();
      if (now >= deadline) return TransportError{true, "the request's deadline passed"};
      int running = 0;
      if (CURLMcode mc = curl_multi_perform(multi, &running); mc != CURLM_OK)
        return TransportError{false, curl_multi_strerror(mc)};
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
        if (msg->msg == CURLMSG_DONE) {
          finished = true;
          result = msg->data.result;
        }
      }
      if (ready() || finished) continue;
      // The time left, held between 1 and 50 ms: 20,000 left waits 50, 12 waits 12, 0 waits 1.
      // Socket activity ends the wait early.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock->now()).count();
      int wait = static_cast<int>(std::clamp<long>(left, 1, kPollSliceMs));
      curl_multi_poll(multi, nullptr, 0, wait, nullptr);
    }
  }
};

// ---------------------------------------------------------------------------

ServiceResponse::ServiceResponse(std::unique_ptr<Transfer> transfer) : transfer_(std::move(transfer)) {}
// Defaulted here because unique_ptr needs the full Transfer type to delete one, and the header
// only declares it. A moved-from response has no Transfer, so its accessors must not be called.
ServiceResponse::ServiceResponse(ServiceResponse&&) noexcept = default;
ServiceResponse& ServiceResponse::operator=(ServiceResponse&&) noexcept = default;
ServiceResponse::~ServiceResponse() = default;

int ServiceResponse::status() const { return transfer_->status; }

const std::vector<std::pair<std::string, std::string>>& ServiceResponse::headers() const {
  return transfer_->response_headers;
}

std::optional<std::string> ServiceResponse::header(std::string_view name) const {
  for (auto& [n, v] : transfer_->response_headers)
    if (equals_ascii_nocase(n, name)) return v;
  return std::nullopt;
}

// Buffered bytes are handed out first, even when the transfer has since failed; the error follows
// on the next call. Between calls nothing drives the connection.
Transported<std::optional<std::string>> ServiceResponse::read_chunk() {
  Transfer& t = *transfer_;
  if (t.pending.empty() && !t.finished) {
    if (auto err = t.pump([&] { return !t.pending.empty(); })) return *err;
  }
  if (!t.pending.empty()) {
    std::string chunk = std::move(t.pending);
    t.pending.clear();
    // `curl_easy_pause` may deliver the held piece from within the call. `pending` must be empty
    // by then, or `on_body` would pause again, and `paused` is reset first so that a new pause set
    // during the call is not overwritten.
    if (t.paused) {
      t.paused = false;
      curl_easy_pause(t.easy, CURLPAUSE_CONT);
    }
    return std::optional<std::string>(std::move(chunk));
  }
  if (t.result != CURLE_OK) return t.failure();
  return std::optional<std::string>();
}

Transported<std::string> ServiceResponse::read_all(size_t limit) {
  std::string body;
  for (;;) {
    auto chunk = read_chunk();
    if (!chunk) return chunk.error();
    if (!chunk.value()) return body;
    // `body` never exceeds `limit`, so the subtraction cannot wrap: with a limit of 10 and 8 bytes
    // held, a 3-byte chunk is more than the 2 left and fails.
    if (chunk.value()->size() > limit - body.size()) return TransportError{false, "body too large"};
    body += *chunk.value();
  }
}

// ---------------------------------------------------------------------------

ServiceRequest::ServiceRequest(HttpClientPtr client, Method method, std::string_view path)
    : client_(std::move(client)), method_(method) {
  address_ = client_->settings.origin;
  address_ += path;
}

ServiceRequest ServiceRequest::to_address(HttpClientPtr client, Method method, std::string address) {
  ServiceRequest r;
  r.client_ = std::move(client);
  r.method_ = method;
  r.address_ = std::move(address);
  return r;
}

// The flag stays set once raised. Earlier names are not looked at, so adding a name twice sends
// two lines.
ServiceRequest& ServiceRequest::header(std::string_view name, std::string_view value, bool sensitive) {
  if (!valid_header_value(value)) invalid_header_ = true;
  headers_.push_back({std::string(name), std::string(value), sensitive});
  return *this;
}

ServiceRequest& ServiceRequest::set_org_slug_header(std::string_view slug) { return header("x-org-slug", slug); }

ServiceRequest& ServiceRequest::bearer_header(std::string_view token) {
  std::string value = "Bearer ";
  value += token;
  return header("authorization", value, true);
}

ServiceRequest& ServiceRequest::add_radio_lease_header(std::string_view lease) {
  return header("x-ulmix-radio-lease", lease);
}

namespace {
template <class J>
std::optional<std::string> compact(const J& value) {
  try {
    return value.dump();
  } catch (const std::exception&) {
    return std::nullopt;  // a text that is not UTF-8
  }
}
}  // namespace

// A value that cannot be written raises the same flag as a bad header, so `send` fails instead of
// posting an empty body. The content type is looked up among the headers added so far: add a
// different one before this call, or both are sent.
ServiceRequest& ServiceRequest::json_body(const nlohmann::json& value) {
  body_ = compact(value);
  if (!body_) invalid_header_ = true;
  bool has_type = std::any_of(headers_.begin(), headers_.end(), [](auto& h) { return h.name == "content-type"; });
  if (!has_type) header("content-type", "application/json");
  return *this;
}

// Writes the keys in insertion order, where the overload above writes them sorted.
ServiceRequest& ServiceRequest::json_body(const nlohmann::ordered_json& value) {
  body_ = compact(value);
  if (!body_) invalid_header_ = true;
  bool has_type = std::any_of(headers_.begin(), headers_.end(), [](auto& h) { return h.name == "content-type"; });
  if (!has_type) header("content-type", "application/json");
  return *this;
}

ServiceRequest& ServiceRequest::deadline(std::chrono::milliseconds total) {
  deadline_ = total;
  return *this;
}

// A complete final response head counts as success, a 404 or 500 too. On an early return the
// unique_ptr releases what was set up so far.
Transported<ServiceResponse> ServiceRequest::send() {
  if (invalid_header_) return TransportError{false, "a header value is not valid"};
  if (address_.size() < 8 || !equals_ascii_nocase(std::string_view(address_).substr(0, 8), "https://"))
    return TransportError{false, "the address is not https"};
  const ServiceClientSettings& s = client_->settings;

  auto t = std::make_unique<Transfer>();
  t->clock = s.clock;
  // Fixed once as a point in time: connecting, the head and every later `read_chunk` draw on the
  // same budget, including the caller's own time between reads.
  t->deadline = s.clock->now() + deadline_.value_or(s.deadline);
  t->multi = curl_multi_init();
  t->easy = curl_easy_init();
  if (!t->multi || !t->easy) return TransportError{false, "no transfer handle"};
  CURL* e = t->easy;

  curl_easy_setopt(e, CURLOPT_URL, address_.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  // A 3xx answer reaches the caller as an ordinary status.
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  // Without this, a proxy's own 200 head would pass through `on_header` and set `head_done` before
  // the service has answered.
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->error_text);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
  if (s.ca_file) curl_easy_setopt(e, CURLOPT_CAINFO, s.ca_file->c_str());
  if (!s.connect_to.empty()) {
    for (auto& entry : s.connect_to) t->connect_to = curl_slist_append(t->connect_to, entry.c_str());
    curl_easy_setopt(e, CURLOPT_CONNECT_TO, t->connect_to);
    curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
  }

  // Copied into the Transfer because CURLOPT_POSTFIELDS stores only the pointer, and the response
  // can outlive this request object.
  t->request_body = body_.value_or("");
  switch (method_) {
    case Method::Get:
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
      break;
    case Method::Post:
      curl_easy_setopt(e, CURLOPT_POST, 1L);
      // A POST without a body has size 0 and a pointer to an empty string; with a null pointer
      // libcurl would ask a read callback for data.
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->request_body.size()));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, t->request_body.c_str());
      break;
    case Method::Delete:
      // Replaces only the method word; the POSTFIELDS options below are what make the request
      // carry a body.
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, "DELETE");
      if (body_) {
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->request_body.size()));
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, t->request_body.c_str());
      }
      break;
  }

  // Our headers in the order they were added; then switch off what libcurl
  // would add by itself ("Accept: */*", "Expect", a form content type).
  bool has_type = false;
  for (auto& h : headers_) {
    std::string line = h.name + ": " + h.value;
    t->headers = curl_slist_append(t->headers, line.c_str());
    if (h.name == "content-type") has_type = true;
  }
  // A name with nothing after the colon tells libcurl to leave that header out.
  t->headers = curl_slist_append(t->headers, "Accept:");
  t->headers = curl_slist_append(t->headers, "Expect:");
  if (!has_type) t->headers = curl_slist_append(t->headers, "Content-Type:");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->headers);

  if (curl_multi_add_handle(t->multi, e) != CURLM_OK) return TransportError{false, "transfer could not start"};
  Transfer& tr = *t;
  if (auto err = tr.pump([&] { return tr.head_done; })) return *err;
  // `pump` also returns without an error when the transfer ends before a final head has arrived.
  if (!tr.head_done) {
    if (tr.result != CURLE_OK) return tr.failure();
    return TransportError{false, "no response"};
  }
  return ServiceResponse(std::move(t));
}

}  // namespace kv3::auth_broker
