#include "gate_link.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

namespace host::webext {
namespace {

constexpr int kAnswerTimeoutMs = 15000;

std::string g_address;  // abstract socket name, without the leading NUL
std::string g_token;
int g_fd = -1;

void disconnect() {
  if (g_fd >= 0) close(g_fd);
  g_fd = -1;
}

bool connect_gate() {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (g_address.size() + 1 > sizeof(addr.sun_path)) {
    close(fd);
    return false;
  }
  std::memcpy(addr.sun_path + 1, g_address.data(), g_address.size());
  auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + g_address.size());
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), length) != 0) {
    close(fd);
    return false;
  }
  g_fd = fd;
  return true;
}

bool send_all(const std::string& text) {
  size_t sent = 0;
  while (sent < text.size()) {
    ssize_t n = send(g_fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

// One answer line: "A" (allow) or "D" (deny).
std::optional<bool> read_answer() {
  std::string line;
  while (line.find('\n') == std::string::npos) {
    pollfd p{g_fd, POLLIN, 0};
    int ready = poll(&p, 1, kAnswerTimeoutMs);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    char buffer[16];
    ssize_t n = recv(g_fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    line.append(buffer, static_cast<size_t>(n));
    if (line.size() > 8) return std::nullopt;
  }
  if (line == "A\n") return true;
  if (line == "D\n") return false;
  return std::nullopt;
}

}  // namespace

void link_to_gate(const char* address, const char* token) {
  g_address = address;
  g_token = token;
}

std::optional<bool> ask_gate(guint64 page, const std::string& text) {
  const std::string request = g_token + " " + std::to_string(page) + " " + text + "\n";
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (g_fd < 0 && !connect_gate()) return std::nullopt;
    if (send_all(request)) {
      if (auto answer = read_answer()) return answer;
    }
    disconnect();
  }
  return std::nullopt;
}

}  // namespace host::webext
