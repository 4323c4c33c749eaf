#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kv3 {
std::array<uint8_t, 32> sha256(std::string_view bytes);
std::string sha256_hex(std::string_view bytes);
std::string base64_encode(std::string_view bytes);
std::string base64url_encode(std::string_view bytes);  // no padding
// Standard alphabet, padding required, unused bits zero, no white space.
std::optional<std::string> base64_decode(std::string_view text);
// URL-safe alphabet, no padding ("=" refused), unused bits zero.
std::optional<std::string> base64url_decode(std::string_view text);
std::string random_bytes(size_t n);
std::string hex_encode(std::string_view bytes);  // lower-case
}  // namespace kv3
