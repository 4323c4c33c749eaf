/*
 * Reads and checks the IPv4 addresses used for pairing, on both sides of the connection. The
 * listening side accepts an address only if it is private and belongs to one of this machine's
 * interfaces; the connecting side splits address and port and then applies the private range and a
 * lowest port. Addresses are held as numbers in host byte order, which the range tests and
 * comparisons rely on.
 */
#include "paired/address.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>

#include "paired/state.hpp"

namespace kv3::paired {

std::optional<uint32_t> parse_dotted_ipv4(std::string_view text) {
  // inet_pton takes exactly four decimal parts, each without leading zeros.
  if (text.empty() || text.size() > 15) return std::nullopt;
  // `inet_pton` needs a terminated string, which a view does not promise.
  std::string copy(text);
  in_addr a{};
  if (inet_pton(AF_INET, copy.c_str(), &a) != 1) return std::nullopt;
  return ntohl(a.s_addr);
}

bool is_private_ipv4(uint32_t a) {
  return (a >> 24) == 10 || (a >> 20) == ((172u << 4) | 1u) || (a >> 16) == ((192u << 8) | 168u);
}

std::string cannot_listen_message(std::string_view address, uint16_t port) {
  return "Can’t listen on " + std::string(address) + ":" + std::to_string(port) +
         ". Use this PC’s LAN address and disconnect any existing pairing.";
}

Result<std::string> check_listen_address(std::string_view address, const std::vector<uint32_t>& interfaces,
                                         uint16_t port) {
  auto parsed = parse_dotted_ipv4(address);
  if (!parsed) return fail("Enter this PC’s LAN IPv4 address, such as 192.168.1.20.");
  bool local = std::find(interfaces.begin(), interfaces.end(), *parsed) != interfaces.end();
  if (!is_private_ipv4(*parsed) || !local) return fail(cannot_listen_message(address, port));
  return std::string(address);
}

std::vector<uint32_t> local_ipv4_addresses() {
  std::vector<uint32_t> out;
  ifaddrs* list = nullptr;
  // On failure the list is empty, so `check_listen_address` refuses whatever address it is given.
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i; i = i->ifa_next)
    if (i->ifa_addr && i->ifa_addr->sa_family == AF_INET)
      out.push_back(ntohl(reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr));
  freeifaddrs(list);
  return out;
}

Result<std::string> lan_address_policy(std::string_view address) {
  return check_listen_address(address, local_ipv4_addresses(), kListenerPort);
}

namespace {
constexpr std::string_view kUnreadableAddress = "Use the gaming PC’s private IPv4 address and port.";
constexpr std::string_view kNotPrivate = "Pairing is limited to a private IPv4 address on your LAN.";
constexpr uint16_t kLowestPort = 1024;

std::optional<uint16_t> parse_port(std::string_view text) {
  // Five digits at most keep the sum within 99999, so it cannot overflow before the range test.
  // "080" is refused for its leading zero, while "0" parses.
  if (text.empty() || text.size() > 5 || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  uint32_t port = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + static_cast<uint32_t>(c - '0');
  }
  if (port > 65535) return std::nullopt;
  return static_cast<uint16_t>(port);
}
}  // namespace

Result<GamingPcAddress> parse_gaming_pc_address(std::string_view text) {
  if (text.starts_with('[')) {
    // An IPv6 literal is readable; it is never private IPv4, so ip stays 0.
    auto close = text.find("]:");
    if (close == std::string_view::npos) return fail(std::string(kUnreadableAddress));
    std::string host(text.substr(1, close - 1));
    in6_addr a6{};
    auto port = parse_port(text.substr(close + 2));
    if (inet_pton(AF_INET6, host.c_str(), &a6) != 1 || !port) return fail(std::string(kUnreadableAddress));
    // "[fe80::1]:5000" becomes ip 0 and port 5000, so `private_lan_policy` answers that the
    // address is not private rather than unreadable.
    return GamingPcAddress{0, *port};
  }
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return fail(std::string(kUnreadableAddress));
  auto ip = parse_dotted_ipv4(text.substr(0, colon));
  auto port = parse_port(text.substr(colon + 1));
  if (!ip || !port) return fail(std::string(kUnreadableAddress));
  return GamingPcAddress{*ip, *port};
}

Result<GamingPcAddress> private_lan_policy(std::string_view address) {
  auto parsed = parse_gaming_pc_address(address);
  if (!parsed) return parsed;
  if (!is_private_ipv4(parsed->ip) || parsed->port < kLowestPort) return fail(std::string(kNotPrivate));
  return parsed;
}

}  // namespace kv3::paired
