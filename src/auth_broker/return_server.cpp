/*
 * Listens on a loopback port for the browser's return and extracts the receipt from its request.
 * The accept loop handles one connection at a time: serve reads a request head within limits,
 * check_head compares it with this sign-in, and the browser gets a short text answer either way. A
 * connection without the right request is answered and closed, and the wait goes on until a
 * receipt comes, the request is withdrawn, the time is up or accepting fails. Time limits use the
 * app's clock, while the polls sleep in real time, so waits are cut into short slices.
 */
#include "auth_broker/return_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "auth_broker/requests.hpp"
#include "kv3/base/text.hpp"
#include "platform/credential_store.hpp"

namespace kv3::auth_broker {

namespace {

using namespace std::chrono_literals;

constexpr auto kWholeWait = 600s;
constexpr auto kAcceptPause = 100ms;
constexpr auto kConnectionTime = 1s;
constexpr size_t kReadSize = 1024;
// Compared after each read, so up to 9,216 bytes (8,192 and one more read of 1,024) can be held
// before the connection is refused.
constexpr size_t kMaxReceived = 8192;
constexpr auto kSendTimeout = 1000ms;
constexpr size_t kReceiptLength = 43;
// Longest real wait between two looks at the (possibly manual) clock.
constexpr auto kClockSlice = 50ms;

constexpr std::string_view kOkBody = "Return to the desktop app to finish signing in.";
constexpr std::string_view kNotFoundBody = "This sign-in return is unavailable.";

// Every refusal gets the same 404, whichever check failed. Content-Length is taken from the chosen
// body, so the texts can change freely.
std::string answer(bool ok) {
  std::string_view body = ok ? kOkBody : kNotFoundBody;
  std::string out = ok ? "HTTP/1.1 200 OK\r\n" : "HTTP/1.1 404 Not Found\r\n";
  out +=
      "Content-Type: text/plain; charset=utf-8\r\n"
      "Cache-Control: no-store\r\n"
      "Referrer-Policy: no-referrer\r\n"
      "X-Content-Type-Options: nosniff\r\n"
      "Content-Security-Policy: default-src 'none'; frame-ancestors 'none'\r\n"
      "Connection: close\r\n"
      "Content-Length: ";
  out += std::to_string(body.size());
  out += "\r\n\r\n";
  out += body;
  return out;
}


bool receipt_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Empty pieces are kept, so "a  b" split at one space gives three parts; check_head relies on this
// to refuse doubled spaces. The parts are views into the text and must not outlive it.
std::vector<std::string_view> split(std::string_view text, std::string_view separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    auto at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + separator.size());
  }
}

// The receipt when `head` is exactly this sign-in's return request.
std::optional<std::string> check_head(std::string_view head, std::string_view expected_host,
                                      std::string_view request_id) {
  if (!platform::is_utf8(head)) return std::nullopt;
  auto lines = split(head, "\r\n");
  std::string_view request_line = lines.front();
  if (!request_line.starts_with("GET ")) return std::nullopt;
  auto parts = split(request_line.substr(4), " ");
  // After "GET " exactly a target and a version must remain, as in "/path HTTP/1.1".
  if (parts.size() != 2) return std::nullopt;
  std::string_view target = parts[0];
  if (parts[1] != "HTTP/1.1" && parts[1] != "HTTP/1.0") return std::nullopt;

  // The loop goes through all header lines even after a match, because a second host line makes
  // the request ambiguous and refuses it.
  std::optional<std::string_view> host_line;
  for (size_t i = 1; i < lines.size(); ++i) {
    auto colon = lines[i].find(':');
    if (colon == std::string_view::npos || !equals_ascii_nocase(lines[i].substr(0, colon), "host")) continue;
    if (host_line) return std::nullopt;  // a second host line
    host_line = lines[i];
  }
  // The whole line is compared, not just its value, so exactly one space must follow the colon;
  // letter case does not matter.
  if (!host_line || !equals_ascii_nocase(*host_line, expected_host)) return std::nullopt;

  std::string prefix = std::string(kReturnPathPrefix) + std::string(request_id) + "/";
  // The exact length rules out a query string or further path after the receipt. With a request id
  // of 10 characters the prefix has 33, so the target must have 76.
  if (target.size() != prefix.size() + kReceiptLength || !target.starts_with(prefix)) return std::nullopt;
  std::string_view receipt = target.substr(prefix.size());
  for (char c : receipt)
    if (!receipt_char(c)) return std::nullopt;
  return std::string(receipt);
}

// Serves one accepted connection completely; the receipt when it carried
// this sign-in's return.
std::optional<std::string> serve(int fd, Clock& clock, std::string_view expected_host, std::string_view request_id,
                                 const std::function<void()>& accepted) {
  // Set before the hook runs, so time that passes on the clock during the hook counts against the
  // connection.
  const auto deadline = clock.now() + kConnectionTime;
  if (accepted) accepted();
  std::string received;
  std::optional<std::string> head;
  for (;;) {
    auto left = deadline - clock.now();
    if (left <= Clock::Steady::duration::zero()) break;
    // Rounded up, since 0.4 ms cut down to 0 would make poll return at once and the loop spin.
    // With 300 ms left the wait is 50 ms, after which the clock is read again.
    auto wait = std::min(std::chrono::ceil<std::chrono::milliseconds>(left), kClockSlice);
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(wait.count()));
    if (ready < 0 && errno != EINTR) break;
    // A time-out or an interrupted poll just leads back to the deadline check.
    if (ready <= 0) continue;
    char buffer[kReadSize];
    auto n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
    if (n <= 0) break;  // failure or end of stream
    received.append(buffer, static_cast<size_t>(n));
    if (received.size() > kMaxReceived) break;
    if (received.size() >= 4) {
      // The whole buffer is searched each time, because the blank line may be split across two
      // reads. What follows it is ignored.
      if (auto end = received.find("\r\n\r\n"); end != std::string::npos) {
        head = received.substr(0, end);
        break;
      }
    }
  }

  std::optional<std::string> receipt;
  if (head) receipt = check_head(*head, expected_host, request_id);

  // Answer with a blocking send bounded by the send time-out; failures are ignored.
  int flags = ::fcntl(fd, F_GETFL);
  // The socket was accepted non-blocking; without this, a full send buffer would end the answer
  // early instead of waiting.
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  timeval tv{};
  // Just whole seconds are passed on. A time-out below one second would become 0, which means no
  // limit for this option.
  tv.tv_sec = std::chrono::duration_cast<std::chrono::seconds>(kSendTimeout).count();
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  std::string out = answer(receipt.has_value());
  size_t sent = 0;
  while (sent < out.size()) {
    // A send may take part of the text, so the loop goes on from there. MSG_NOSIGNAL turns a
    // closed peer into an error instead of a SIGPIPE that could end the process.
    auto n = ::send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  ::close(fd);
  return receipt;
}

}  // namespace

Result<LoopbackListener> LoopbackListener::open() {
  const std::string message = "Could not open a local sign-in connection.";
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(message);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system pick a free port; getsockname below reads back which one.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  int flags = -1;
  // The order matters: each step needs the one before it, and the first failure skips the rest.
  // The descriptor has no owner yet, so it is closed by hand.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, SOMAXCONN) != 0 ||
      (flags = ::fcntl(fd, F_GETFL)) < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    return fail(message);
  }
  return LoopbackListener(fd, ntohs(addr.sin_port));
}

LoopbackListener::LoopbackListener(LoopbackListener&& other) noexcept : fd_(other.fd_), port_(other.port_) {
  // The moved-from object must give up the descriptor, or its destructor would close the one now
  // in use here.
  other.fd_ = -1;
}

LoopbackListener& LoopbackListener::operator=(LoopbackListener&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = other.fd_;
    port_ = other.port_;
    other.fd_ = -1;
  }
  return *this;
}

LoopbackListener::~LoopbackListener() { close(); }

// Can be called repeatedly: -1 marks a closed listener, so a descriptor number the system has
// since reused is not closed by mistake.
void LoopbackListener::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

ReturnOutcome sign_in_return_server(host::App& app, const std::string& slug, const std::string& request_id,
                                    LoopbackListener listener) {
  BrokerState& state = broker(app);
  auto clock_ptr = app.clock();
  Clock& clock = *clock_ptr;

  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (listener.fd() < 0 || ::getsockname(listener.fd(), reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      addr.sin_family != AF_INET)
    return {ReturnOutcome::Kind::Failed, "Local sign-in is unavailable."};
  char ip[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &addr.sin_addr, ip, sizeof ip);
  const std::string expected_host = "Host: " + std::string(ip) + ":" + std::to_string(ntohs(addr.sin_port));
  const auto deadline = clock.now() + kWholeWait;

  for (;;) {
    // Asked again inside to tell the two endings apart: a request that is still open has timed
    // out, while one that is gone ends as withdrawn without a message, even after the deadline.
    if (clock.now() >= deadline || !sign_in_request_is_open(app, slug, request_id)) {
      if (sign_in_request_is_open(app, slug, request_id))
        return {ReturnOutcome::Kind::Failed, "Sign-in timed out. Start again from the desktop app."};
      return {ReturnOutcome::Kind::Withdrawn, ""};
    }
    // On Linux an accepted socket does not inherit the listener's non-blocking mode, so it is
    // asked for here; serve needs it for its timed reads.
    int fd = ::accept4(listener.fd(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      // None of these concerns the listener itself; ECONNABORTED means that a peer left before it
      // was accepted.
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) {
        // Nothing waiting: pause, but come back as soon as a connection arrives.
        pollfd p{listener.fd(), POLLIN, 0};
        ::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kAcceptPause).count()));
        continue;
      }
      return {ReturnOutcome::Kind::Failed, "Local sign-in was interrupted."};
    }
    if (auto receipt = serve(fd, clock, expected_host, request_id, state.on_return_connection))
      return {ReturnOutcome::Kind::Receipt, std::move(*receipt)};
  }
}

}  // namespace kv3::auth_broker
