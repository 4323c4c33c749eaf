#pragma once
// Which address a gaming PC may listen on: a dotted IPv4 address in a private
// range that one of this PC's own interfaces holds.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kv3/base/result.hpp"

namespace kv3::paired {

// The four octets of a strictly dotted-decimal IPv4 address, or none.
std::optional<uint32_t> parse_dotted_ipv4(std::string_view text);
// 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16.
bool is_private_ipv4(uint32_t address);

// "Can’t listen on <address>:<port>. Use this PC’s LAN address and disconnect any existing pairing."
std::string cannot_listen_message(std::string_view address, uint16_t port);

// The address to bind, or a message: not IPv4 at all, or not a private
// address held by one of `interfaces` (host order).
Result<std::string> check_listen_address(std::string_view address, const std::vector<uint32_t>& interfaces,
                                         uint16_t port);
// The IPv4 addresses of this PC's interfaces (getifaddrs), host order.
std::vector<uint32_t> local_ipv4_addresses();
// The release policy: `check_listen_address` over this PC's interfaces.
Result<std::string> lan_address_policy(std::string_view address);

// An invitation's address on the second PC: IPv4 (host order) and port.
struct GamingPcAddress {
  uint32_t ip = 0;
  uint16_t port = 0;
};
// Reads "a.b.c.d:port" or "[v6]:port"; "Use the gaming PC’s private IPv4
// address and port." when unreadable.
Result<GamingPcAddress> parse_gaming_pc_address(std::string_view text);
// Decides whether the second PC may connect to an invitation's address.
using GamingPcPolicy = std::function<Result<GamingPcAddress>(std::string_view address)>;
// The release rule: a private IPv4 address with a port of at least 1024, else
// "Pairing is limited to a private IPv4 address on your LAN.".
Result<GamingPcAddress> private_lan_policy(std::string_view address);

}  // namespace kv3::paired
