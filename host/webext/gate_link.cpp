#include "gate_link.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "navigation_gate_protocol.hpp"

namespace host::webext {
namespace {

using Clock = std::chrono::steady_clock;

// The whole ask, however many tries it takes; the navigation waits no longer.
constexpr auto kAskLimit = std::chrono::seconds(15);
constexpr int kMostTries = 4;
// After a connect that failed, the next try waits this long, twice as long
// each time: a UI that cannot take the connection in that moment may a
// little later.
constexpr auto kFirstRest = std::chrono::milliseconds(100);

std::string g_address;  // abstract socket name, without the leading NUL
std::string g_token;
int g_fd = -1;

// What is left until `deadline`, in whole milliseconds, rounded up.
int ms_left(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<decltype(left)>(left, 0, kAskLimit / std::chrono::milliseconds(1)));
}

void disconnect() {
  if (g_fd >= 0) close(g_fd);
  g_fd = -1;
}

// A connect to a listener whose queue is full waits for room, as long as
// the socket's send limit allows (so says unix(7)): at most until `deadline`.
bool connect_gate(Clock::time_point deadline) {
  const int left = ms_left(deadline);
  if (left <= 0 || g_address.size() + 1 > sizeof(sockaddr_un{}.sun_path)) return false;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const timeval limit{left / 1000, (left % 1000) * 1000};
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path + 1, g_address.data(), g_address.size());
  auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + g_address.size());
  if (setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&addr), length) != 0) {
    close(fd);
    return false;
  }
  g_fd = fd;
  return true;
}

bool send_all(const std::string& text, Clock::time_point deadline) {
  size_t sent = 0;
  while (sent < text.size()) {
    ssize_t n = send(g_fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{g_fd, POLLOUT, 0};
      int ready = poll(&p, 1, ms_left(deadline));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return false;
      continue;
    }
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

// One answer line: "A" (allow) or "D" (deny).
std::optional<GateAnswer> read_answer(Clock::time_point deadline) {
  std::string line;
  while (line.find('\n') == std::string::npos) {
    pollfd p{g_fd, POLLIN, 0};
    int ready = poll(&p, 1, ms_left(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    char buffer[16];
    ssize_t n = recv(g_fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    line.append(buffer, static_cast<size_t>(n));
    if (line.size() > 8) return std::nullopt;
  }
  if (line == "A\n") return GateAnswer::Allowed;
  if (line == "D\n") return GateAnswer::Refused;
  return std::nullopt;
}

}  // namespace

void link_to_gate(const char* address, const char* token) {
  g_address = address;
  g_token = token;
}

GateAnswer ask_gate(guint64 page, const std::string& text) {
  const std::string line = g_token + " " + std::to_string(page) + " " + text;
  if (line.size() > navigation_gate::kMostLine) return GateAnswer::Unasked;  // the gate would close on it
  const std::string request = line + "\n";
  const auto deadline = Clock::now() + kAskLimit;
  auto rest = kFirstRest;
  bool connect_failed = false;
  for (int tried = 0; tried < kMostTries && Clock::now() < deadline; ++tried) {
    if (std::exchange(connect_failed, false)) {
      std::this_thread::sleep_until(std::min(Clock::now() + rest, deadline));
      rest *= 2;
    }
    if (g_fd < 0 && !connect_gate(deadline)) {
      connect_failed = true;
      continue;
    }
    // Any failure leaves the connection in an unknown state: a late answer
    // on it would be taken for the next question's.
    if (send_all(request, deadline)) {
      if (auto answer = read_answer(deadline)) return *answer;
    }
    disconnect();
  }
  return GateAnswer::Unasked;
}

}  // namespace host::webext
