/*
 * Runs an HTTPS server on a loopback port inside the test process, with its own certificate
 * authority. An acceptor thread gives each connection a worker, which answers a CONNECT if one
 * comes first, does the TLS handshake, then reads, records and answers requests until the
 * connection ends. Handlers run on those workers. `mutex_` guards the routes, the recorded
 * requests, the reply count, the open sockets and the stop flag, while `changed_` wakes both the
 * waiting test and the workers holding a connection open.
 */
#include "fake_service.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "auth_broker/service_request.hpp"
#include "config/product.hpp"

namespace kv3::test {

namespace {

std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

[[noreturn]] void die(const std::string& what) {
  throw std::runtime_error("fake service: " + what);
}

struct KeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertDeleter {
  void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyDeleter>;
using Cert = std::unique_ptr<X509, CertDeleter>;

// The context lets OpenSSL derive "hash" and "keyid" values from the two certificates, so the
// subject's public key must be set before this is called. X509_add_ext stores a copy, which is why
// the extension is freed here.
void add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext) die("extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Makes a certificate for `key`, signed by `signer`; a null `issuer` makes it self-signed, with
// its own subject as issuer name. `san` is used only when `ca` is false.
Cert make_cert(EVP_PKEY* key, EVP_PKEY* signer, X509* issuer, const std::string& cn, long serial, bool ca,
               const std::string& san) {
  Cert cert(X509_new());
  // Versions count from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Valid from a day ago, so a clock slightly behind does not reject it.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -24 * 3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7 * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1,
                             0);
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
  X509* iss = issuer ? issuer : cert.get();
  if (ca) {
    add_ext(cert.get(), iss, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(cert.get(), iss, NID_key_usage, "critical,keyCertSign,cRLSign");
    add_ext(cert.get(), iss, NID_subject_key_identifier, "hash");
  } else {
    add_ext(cert.get(), iss, NID_basic_constraints, "critical,CA:FALSE");
    add_ext(cert.get(), iss, NID_key_usage, "critical,digitalSignature");
    add_ext(cert.get(), iss, NID_ext_key_usage, "serverAuth");
    add_ext(cert.get(), iss, NID_subject_alt_name, san);
    // Copies the issuer's subject key identifier, so the CA certificate has to carry its own
    // before a server certificate is made from it.
    add_ext(cert.get(), iss, NID_authority_key_identifier, "keyid");
  }
  // Signing comes last because the signature covers every field and extension set above.
  if (!X509_sign(cert.get(), signer, EVP_sha256())) die("sign");
  return cert;
}

std::string pem_of(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  // `data` points into the BIO's own memory, so the text is copied out before the BIO is freed.
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

const char* reason_of(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

// Reads from a plain socket or a TLS session.
struct Stream {
  int fd = -1;
  SSL* ssl = nullptr;
  std::string buffer;  // read but not yet consumed

  // Frees the session only; closing the socket is left to the worker that owns it.
  ~Stream() {
    if (ssl) SSL_free(ssl);
  }
  // End of stream and errors both come back as -1, so callers only learn that no more bytes will
  // come.
  long read_some(char* out, size_t n) {
    if (ssl) {
      int r = SSL_read(ssl, out, static_cast<int>(n));
      return r > 0 ? r : -1;
    }
    auto r = ::recv(fd, out, n, 0);
    return r > 0 ? r : -1;
  }
  bool fill() {
    char chunk[4096];
    long n = read_some(chunk, sizeof chunk);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<size_t>(n));
    return true;
  }
  // The head up to and without the empty line, or nullopt when the peer left.
  std::optional<std::string> read_head() {
    // Bytes after the empty line stay in `buffer`, where `read_exact` finds the start of the body
    // or the next call finds the next head.
    for (;;) {
      if (auto end = buffer.find("\r\n\r\n"); end != std::string::npos) {
        std::string head = buffer.substr(0, end);
        buffer.erase(0, end + 4);
        return head;
      }
      // Gives up once more than 1 MiB has arrived without an empty line, so a peer cannot make the
      // buffer grow forever.
      if (buffer.size() > 1 << 20 || !fill()) return std::nullopt;
    }
  }
  // Uses buffered bytes first and reads only for the shortfall; a length of 0 returns an empty
  // string without touching the socket.
  std::optional<std::string> read_exact(size_t n) {
    while (buffer.size() < n)
      if (!fill()) return std::nullopt;
    std::string out = buffer.substr(0, n);
    buffer.erase(0, n);
    return out;
  }
  // One send may take only part of the data, so the rest is offered again until nothing is left.
  bool write_all(std::string_view data) {
    while (!data.empty()) {
      long n;
      if (ssl) {
        int r = SSL_write(ssl, data.data(), static_cast<int>(data.size()));
        n = r > 0 ? r : -1;
      } else {
        n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      }
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
};

// Splits the request line at its first and last space: "GET /a?b=1 HTTP/1.1" has them at 3 and 10,
// giving "GET", "/a?b=1" and "HTTP/1.1". With fewer than two spaces there is no result.
std::optional<RecordedRequest> parse_head(const std::string& head) {
  RecordedRequest r;
  size_t line_end = head.find("\r\n");
  std::string first = head.substr(0, line_end);
  auto s1 = first.find(' ');
  auto s2 = first.rfind(' ');
  if (s1 == std::string::npos || s1 == s2) return std::nullopt;
  r.method = first.substr(0, s1);
  r.target = first.substr(s1 + 1, s2 - s1 - 1);
  r.version = first.substr(s2 + 1);
  size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    size_t end = head.find("\r\n", pos);
    // The head comes without its final line break, so the last header ends at the end of the text;
    // `pos` then passes the size and the loop stops.
    if (end == std::string::npos) end = head.size();
    std::string line = head.substr(pos, end - pos);
    // Lines without a colon are skipped. Names keep the case they were sent in, and repeated
    // headers are all kept in order.
    if (auto colon = line.find(':'); colon != std::string::npos) {
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      r.headers.emplace_back(line.substr(0, colon), value);
    }
    pos = end + 2;
  }
  return r;
}

}  // namespace

// Without a "?" the search gives npos, and the whole target is the path.
std::string RecordedRequest::path() const { return target.substr(0, target.find('?')); }

// Ignores case in names; when a header was sent more than once, the first one wins.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  std::string want = lower(std::string(name));
  for (auto& [n, v] : headers)
    if (lower(n) == want) return v;
  return std::nullopt;
}

std::vector<std::string> RecordedRequest::header_names() const {
  std::vector<std::string> out;
  for (auto& h : headers) out.push_back(lower(h.first));
  return out;
}

FakeReply FakeReply::json(int status, const nlohmann::json& value) {
  return text(status, value.dump(), "application/json");
}

FakeReply FakeReply::text(int status, std::string body, std::string content_type) {
  FakeReply r;
  r.status = status;
  r.headers.emplace_back("Content-Type", std::move(content_type));
  r.body = std::move(body);
  return r;
}

FakeReply FakeReply::html(std::string body) { return text(200, std::move(body), "text/html; charset=utf-8"); }

FakeReply FakeReply::redirect(int status, std::string location) {
  FakeReply r;
  r.status = status;
  r.headers.emplace_back("Location", std::move(location));
  return r;
}

// The request is still recorded, but the connection then stays open and silent until the service
// is destroyed, so the client's own deadline has to end the wait.
FakeReply FakeReply::never() {
  FakeReply r;
  r.mode = Mode::NeverAnswer;
  return r;
}

struct FakeService::Tls {
  SSL_CTX* ctx = nullptr;
  ~Tls() {
    if (ctx) SSL_CTX_free(ctx);
  }
};

FakeService::FakeService() : host_(config::service_host()), tls_(std::make_unique<Tls>()) {
  // OpenSSL writes to sockets with write(): a client that hung up must not end the test.
  std::signal(SIGPIPE, SIG_IGN);
  // Test CA and a server certificate for the service host and 127.0.0.1.
  Key ca_key(EVP_EC_gen("P-256"));
  Key server_key(EVP_EC_gen("P-256"));
  if (!ca_key || !server_key) die("key generation");
  Cert ca = make_cert(ca_key.get(), ca_key.get(), nullptr, "KV-3 test CA", 1, true, "");
  Cert server = make_cert(server_key.get(), ca_key.get(), ca.get(), host_, 2, false,
                          "DNS:" + host_ + ",DNS:localhost,IP:127.0.0.1");
  ca_pem_ = pem_of(ca.get());
  cert_pem_ = pem_of(server.get());

  char templ[] = "/tmp/kv3-fake-service-XXXXXX";
  if (!mkdtemp(templ)) die("temporary folder");
  dir_ = templ;
  ca_file_ = dir_ / "ca.pem";
  // The temporary stream closes at the end of this statement, so the file is complete before a
  // client can be given its path.
  std::ofstream(ca_file_) << ca_pem_;

  tls_->ctx = SSL_CTX_new(TLS_server_method());
  // The certificate goes in first so that OpenSSL can check the private key against it. The
  // context takes its own references, so both may be freed when the constructor returns.
  if (!tls_->ctx || SSL_CTX_use_certificate(tls_->ctx, server.get()) != 1 ||
      SSL_CTX_use_PrivateKey(tls_->ctx, server_key.get()) != 1)
    die("TLS context");

  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, which getsockname reads back below; several services
  // can therefore run at once.
  addr.sin_port = 0;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 64) != 0)
    die("listen");
  socklen_t len = sizeof addr;
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Started last, because the thread uses the listening socket and its workers use the TLS
  // context.
  acceptor_ = std::thread([this] { accept_loop(); });
}

FakeService::~FakeService() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    // Shutting a socket down wakes a worker blocked reading it. The descriptor is not closed here,
    // since the worker still uses it and closes it itself.
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  changed_.notify_all();
  ::shutdown(listen_fd_, SHUT_RDWR);
  // The acceptor is joined before the workers are collected, as it is the one that adds to
  // `workers_`.
  acceptor_.join();
  ::close(listen_fd_);
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mutex_);
    workers.swap(workers_);
  }
  // Joined without the lock, because each worker needs `mutex_` to finish.
  for (auto& w : workers) w.join();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::string FakeService::connect_to() const { return host_ + ":443:127.0.0.1:" + std::to_string(port_); }

void FakeService::use_for_service_requests(std::shared_ptr<Clock> clock,
                                           std::optional<std::chrono::milliseconds> deadline) const {
  auth_broker::ServiceClientSettings s;
  s.origin = origin();
  s.connect_to = {connect_to()};
  s.ca_file = ca_file_;
  s.clock = std::move(clock);
  // Without a deadline given, the settings keep their default.
  if (deadline) s.deadline = *deadline;
  auth_broker::set_service_client_settings(std::move(s));
}

// A second route for the same method and path replaces the first. Requests are matched without
// their query, so `path` must not contain one.
void FakeService::route(const std::string& method, const std::string& path, Handler handler) {
  std::lock_guard lock(mutex_);
  routes_[{method, path}] = std::move(handler);
}

void FakeService::route(const std::string& method, const std::string& path, FakeReply reply) {
  route(method, path, [reply](const RecordedRequest&) { return reply; });
}

void FakeService::fallback(Handler handler) {
  std::lock_guard lock(mutex_);
  fallback_ = std::move(handler);
}

std::vector<RecordedRequest> FakeService::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<RecordedRequest> FakeService::requests_to(const std::string& path) const {
  std::vector<RecordedRequest> out;
  for (auto& r : requests())
    if (r.path() == path) out.push_back(r);
  return out;
}

size_t FakeService::request_count() const {
  std::lock_guard lock(mutex_);
  return requests_.size();
}

// Requests are counted before they are answered, so true does not mean that the client has its
// reply; `wait_for_replies` is for that.
bool FakeService::wait_for_requests(size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return requests_.size() >= n; });
}

// Counts a reply once its write was tried, even if it failed, and a stalled one once its first
// part was sent. Connections closed without an answer or never answered add nothing.
bool FakeService::wait_for_replies(size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return replies_ >= n; });
}

void FakeService::accept_loop() {
  for (;;) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      continue;
    }
    int number = ++connections_;
    std::lock_guard lock(mutex_);
    // Checked again under the lock: the destructor may already have gone through `open_fds_`, and
    // a socket added after that would never be shut down, leaving its worker blocked and the join
    // waiting.
    if (stopping_) {
      ::close(fd);
      return;
    }
    open_fds_.insert(fd);
    workers_.emplace_back([this, fd, number] { serve(fd, number); });
  }
}

void FakeService::hold_until_stopped() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return stopping_; });
}

// The handler is copied under the lock but called without it, so it may itself call `requests` or
// `route`, and a slow one does not hold up other connections.
FakeReply FakeService::answer(const RecordedRequest& request) {
  Handler handler;
  {
    std::lock_guard lock(mutex_);
    if (auto it = routes_.find({request.method, request.path()}); it != routes_.end()) handler = it->second;
    else handler = fallback_;
  }
  if (!handler) return FakeReply::text(404, "not found");
  return handler(request);
}

void FakeService::serve(int fd, int number) {
  Stream stream;
  stream.fd = fd;
  // Erasing and closing happen under one lock, so the destructor cannot shut down a descriptor
  // number that was closed and already reused.
  auto finish = [&] {
    std::lock_guard lock(mutex_);
    open_fds_.erase(fd);
    ::close(fd);
  };

  // A web view routed through us as its proxy asks for a tunnel first.
  char peek[8] = {};
  // Peeking leaves the bytes in the socket, where OpenSSL needs them if this is a TLS handshake.
  // "CONNECT " is exactly 8 characters, and MSG_WAITALL waits for all of them.
  auto peeked = ::recv(fd, peek, sizeof peek, MSG_PEEK | MSG_WAITALL);
  if (peeked == 8 && std::string_view(peek, 8) == "CONNECT ") {
    // `ssl` is still null, so this exchange is in plain text. The client must wait for the 200
    // before its handshake, since bytes read ahead into `buffer` would not reach OpenSSL.
    if (!stream.read_head() ||
        !stream.write_all("HTTP/1.1 200 Connection established\r\n\r\n")) {
      finish();
      return;
    }
  }
  stream.ssl = SSL_new(tls_->ctx);
  SSL_set_fd(stream.ssl, fd);
  if (SSL_accept(stream.ssl) != 1) {
    finish();
    return;
  }

  for (;;) {
    auto head = stream.read_head();
    if (!head) break;
    auto request = parse_head(*head);
    if (!request) break;
    request->connection = number;
    // A body is read only when its length is announced; otherwise `body` stays empty.
    if (auto length = request->header("content-length")) {
      auto body = stream.read_exact(static_cast<size_t>(std::strtoull(length->c_str(), nullptr, 10)));
      if (!body) break;
      request->body = *body;
    }
    {
      std::lock_guard lock(mutex_);
      // Recorded before the answer is chosen, so a handler that calls `requests` finds its own
      // request there.
      requests_.push_back(*request);
    }
    changed_.notify_all();

    FakeReply reply = answer(*request);
    if (reply.mode == FakeReply::Mode::NeverAnswer) {
      hold_until_stopped();
      break;
    }
    if (reply.mode == FakeReply::Mode::CloseWithoutAnswer) break;

    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason_of(reply.status) + "\r\n";
    for (auto& [n, v] : reply.headers) out += n + ": " + v + "\r\n";
    out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n\r\n";
    if (reply.mode == FakeReply::Mode::StallBody) {
      // The header above announces the full length: for a body of 100 bytes and `stall_after` 10,
      // the client gets 10 and keeps waiting for 90.
      out += reply.body.substr(0, reply.stall_after);
      stream.write_all(out);
      {
        std::lock_guard lock(mutex_);
        ++replies_;
      }
      changed_.notify_all();
      hold_until_stopped();
      break;
    }
    out += reply.body;
    bool written = stream.write_all(out);
    {
      std::lock_guard lock(mutex_);
      ++replies_;
    }
    changed_.notify_all();
    if (!written) break;
    // Without "close" the connection serves further requests, which all carry the same connection
    // number.
    if (auto c = request->header("connection"); c && lower(*c) == "close") break;
  }
  // Sends the TLS close notice, so it has to come before the socket is closed.
  SSL_shutdown(stream.ssl);
  finish();
}

}  // namespace kv3::test
