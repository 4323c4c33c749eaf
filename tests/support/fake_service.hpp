#pragma once
// A stand-in for the service: HTTPS on 127.0.0.1 with a throw-away test CA
// made when the service starts. Its certificate names the configured service
// host, so a client keeps the real origin (https, that host, port 443) and is
// only routed here: libcurl through CONNECT_TO (`use_for_service_requests`),
// a web view through a proxy (the service also answers "CONNECT host:443" on
// the same port and then speaks TLS on that connection).
//
// Every request is recorded with its headers (in order, names as sent) and
// body. Answers are scripted per method and path; unscripted requests get 404.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "kv3/base/clock.hpp"

namespace kv3::test {

struct RecordedRequest {
  std::string method;
  std::string target;  // as sent: path and query
  std::string version;
  std::vector<std::pair<std::string, std::string>> headers;  // in order, names as sent
  std::string body;
  int connection = 0;  // number of the connection it came on (1, 2, ...)

  std::string path() const;                                     // target without the query
  std::optional<std::string> header(std::string_view name) const;  // case-insensitive, first
  std::vector<std::string> header_names() const;                // lower-cased, in order
};

struct FakeReply {
  enum class Mode {
    Normal,
    NeverAnswer,        // read the request, then hold the connection open without a byte
    StallBody,          // send the head and `stall_after` body bytes, then hold
    CloseWithoutAnswer, // read the request and close
  };
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // Content-Length is added
  std::string body;
  Mode mode = Mode::Normal;
  size_t stall_after = 0;

  static FakeReply json(int status, const nlohmann::json& value);
  static FakeReply text(int status, std::string body, std::string content_type = "text/plain; charset=utf-8");
  static FakeReply html(std::string body);
  static FakeReply redirect(int status, std::string location);
  static FakeReply never();
};

class FakeService {
 public:
  using Handler = std::function<FakeReply(const RecordedRequest&)>;

  FakeService();
  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  uint16_t port() const { return port_; }
  const std::string& host() const { return host_; }  // the service host the certificate names
  std::string origin() const { return "https://" + host_; }
  const std::filesystem::path& ca_file() const { return ca_file_; }  // PEM of the test CA
  const std::string& ca_pem() const { return ca_pem_; }
  const std::string& certificate_pem() const { return cert_pem_; }  // the server's own certificate
  // "host:443:127.0.0.1:port"
  std::string connect_to() const;

  // Routes the program's service requests here (service client settings,
  // in-process). `clock` drives the request deadlines; null: the real clock.
  void use_for_service_requests(std::shared_ptr<Clock> clock = nullptr,
                                std::optional<std::chrono::milliseconds> deadline = std::nullopt) const;

  // Scripted answers for one method and path (query ignored); the newest
  // route for a pair wins. `fallback` answers what no route matches.
  void route(const std::string& method, const std::string& path, Handler handler);
  void route(const std::string& method, const std::string& path, FakeReply reply);
  void fallback(Handler handler);

  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests_to(const std::string& path) const;
  size_t request_count() const;
  int connections() const { return connections_.load(); }  // TCP connections accepted
  // Blocks (real time, up to `limit`) until at least n requests were recorded.
  bool wait_for_requests(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(60)) const;
  // Blocks until n replies were written completely (head and body as scripted).
  bool wait_for_replies(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(60)) const;

 private:
  void accept_loop();
  void serve(int fd, int number);
  FakeReply answer(const RecordedRequest& request);
  void hold_until_stopped();

  std::string host_;
  uint16_t port_ = 0;
  int listen_fd_ = -1;
  std::filesystem::path dir_;
  std::filesystem::path ca_file_;
  std::string ca_pem_, cert_pem_;
  struct Tls;
  std::unique_ptr<Tls> tls_;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<RecordedRequest> requests_;
  size_t replies_ = 0;
  std::map<std::pair<std::string, std::string>, Handler> routes_;
  Handler fallback_;
  std::set<int> open_fds_;
  bool stopping_ = false;
  std::atomic<int> connections_{0};
  std::thread acceptor_;
  std::vector<std::thread> workers_;
};

}  // namespace kv3::test
