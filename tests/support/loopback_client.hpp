#pragma once
// Plain TCP to 127.0.0.1 for tests that play a browser against the sign-in
// return server.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kv3::test {

// A connected socket, or -1 (e.g. the port is closed).
int connect_loopback(uint16_t port);
bool send_all(int fd, std::string_view bytes);
// Waits (real time, up to `limit`) until the program at the other end of the
// loopback connection `fd` has read every byte sent to it so far, as the
// kernel's table of TCP sockets shows it. False when it has not.
bool peer_read_everything(int fd, std::chrono::milliseconds limit = std::chrono::seconds(10));
// Everything the peer sends until it closes; nullopt when it has not closed
// within `limit` (real time). Closes the socket only when it returns a value.
std::optional<std::string> read_until_closed(int fd, std::chrono::milliseconds limit);
// Connects, sends, reads the whole answer and closes.
std::optional<std::string> exchange(uint16_t port, std::string_view bytes,
                                    std::chrono::milliseconds limit = std::chrono::seconds(10));
// The status code of an HTTP answer text, or 0.
int status_of(std::string_view answer);

// What the system browser does after the service sends it back: the return
// request to the loopback port named in the browser address's request id.
struct BrowserReturn {
  uint16_t port = 0;
  std::string request_id;
  std::string challenge;
};
std::optional<BrowserReturn> parse_browser_address(std::string_view address);
std::string return_request(const BrowserReturn& r, std::string_view receipt);

}  // namespace kv3::test
