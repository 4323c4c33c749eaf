/*
 * Makes random UUIDs, checks the dashed 36-character form, and turns several written forms into
 * that form in lower case.
 */
#include "kv3/base/uuid.hpp"

#include "kv3/base/crypto.hpp"

namespace kv3 {

std::string new_uuid() {
  std::string b = random_bytes(16);
  // Marks the value as a random (version 4) UUID: 0xff in byte 6 becomes 0x4f, and 0xff in byte 8
  // becomes 0xbf.
  b[6] = static_cast<char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<char>((b[8] & 0x3f) | 0x80);
  std::string h = hex_encode(b);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20, 12);
}

bool is_uuid_text(std::string_view t) {
  if (t.size() != 36) return false;
  for (size_t i = 0; i < t.size(); ++i) {
    char c = t[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

std::optional<std::string> parse_uuid_any_form(std::string_view t) {
  // Both wrappers leave 36 characters: 38 less two braces, or 45 less the nine of the prefix.
  if (t.size() == 38 && t.front() == '{' && t.back() == '}') t = t.substr(1, 36);
  else if (t.size() == 45 && t.starts_with("urn:uuid:")) t.remove_prefix(9);
  std::string hex;
  if (t.size() == 36) {
    if (!is_uuid_text(t)) return std::nullopt;
    for (char c : t)
      if (c != '-') hex += c;
  } else if (t.size() == 32) {
    hex = std::string(t);
  } else {
    return std::nullopt;
  }
  // The bare 32-character form gets its only digit check here; a dash in it is refused.
  for (char& c : hex) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  }
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20, 12);
}

}  // namespace kv3
