/*
 * Plays the browser's half of an HTTP exchange over IPv4 sockets. A test takes the request id and
 * challenge out of a browser address, builds the GET text from them, and has `exchange` connect,
 * send it and collect the answer until the peer closes. The functions share no state: the
 * descriptor is handed from one to the next, and who closes it depends on how the read ended.
 */
#include "loopback_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

namespace kv3::test {

int connect_loopback(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // The kernel may take only part of the bytes, hence the loop. MSG_NOSIGNAL makes a send to a
    // closed peer return an error; SIGPIPE would end the test process.
    auto n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool peer_read_everything(int fd, std::chrono::milliseconds limit) {
  sockaddr_in self{}, peer{};
  socklen_t size = sizeof self;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &size) != 0) return false;
  size = sizeof peer;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) != 0) return false;
  // The peer's socket: its local address is our remote one and the other way round.
  char wanted[32];
  std::snprintf(wanted, sizeof wanted, "%08X:%04X %08X:%04X", peer.sin_addr.s_addr, ntohs(peer.sin_port),
                self.sin_addr.s_addr, ntohs(self.sin_port));
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream table("/proc/net/tcp");
    std::string line;
    while (std::getline(table, line)) {
      const auto at = line.find(wanted);
      if (at == std::string::npos) continue;
      // After the addresses: the state, then "tx_queue:rx_queue" in hex.
      std::istringstream rest(line.substr(at + std::string_view(wanted).size()));
      std::string state, queues;
      rest >> state >> queues;
      const auto colon = queues.find(':');
      // The part after the colon counts received bytes not yet read: 0000001A means 26 are still
      // waiting, so the table is read again.
      if (colon != std::string::npos && std::stoul(queues.substr(colon + 1), nullptr, 16) == 0) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

std::optional<std::string> read_until_closed(int fd, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  std::string out;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[4096];
    auto n = ::recv(fd, buffer, sizeof buffer, 0);
    // An orderly close and a receive error both end the answer, with whatever came before.
    if (n <= 0) {
      ::close(fd);
      return out;
    }
    out.append(buffer, static_cast<size_t>(n));
  }
}

std::optional<std::string> exchange(uint16_t port, std::string_view bytes, std::chrono::milliseconds limit) {
  int fd = connect_loopback(port);
  if (fd < 0) return std::nullopt;
  if (!send_all(fd, bytes)) {
    ::close(fd);
    return std::nullopt;
  }
  auto answer = read_until_closed(fd, limit);
  // A returned answer means the descriptor is already closed; closing it again could hit a number
  // since reused.
  if (!answer) ::close(fd);
  return answer;
}

int status_of(std::string_view answer) {
  // The prefix is 9 characters and the code 3, hence 12: "HTTP/1.1 404 Not Found" gives 404.
  if (answer.size() < 12 || !answer.starts_with("HTTP/1.1 ")) return 0;
  return std::stoi(std::string(answer.substr(9, 3)));
}

std::optional<BrowserReturn> parse_browser_address(std::string_view address) {
  // Request id and challenge are plain hex and base64url: no decoding needed.
  auto q = address.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  BrowserReturn r;
  std::string_view query = address.substr(q + 1);
  query = query.substr(0, query.find('#'));
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    auto eq = pair.find('=');
    if (eq != std::string_view::npos) {
      auto name = pair.substr(0, eq);
      std::string value(pair.substr(eq + 1));
      if (name == "zadider_request") r.request_id = value;
      if (name == "zadider_challenge") r.challenge = value;
    }
    // Needed to end the loop: `npos + 1` wraps to 0, which would remove nothing.
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  if (r.request_id.size() != 64) return std::nullopt;
  // Characters 4 to 7 of the id hold the port in hex: "1f90" gives 8080. Four hex digits can't
  // exceed 65535.
  r.port = static_cast<uint16_t>(std::stoul(r.request_id.substr(4, 4), nullptr, 16));
  return r;
}

std::string return_request(const BrowserReturn& r, std::string_view receipt) {
  return "GET /ulmix-desktop-return/" + r.request_id + "/" + std::string(receipt) +
         " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(r.port) + "\r\nUser-Agent: test\r\n\r\n";
}

}  // namespace kv3::test
