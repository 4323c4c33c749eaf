#pragma once
// A WHATWG-style URL parser with the semantics the program relies on: special
// schemes (http, https, ws, wss, ftp, file) and non-special ones, the scheme
// lower-cased, a special host lower-cased and a non-special host kept as
// written, IPv4 and IPv6 hosts in their canonical form, default ports dropped,
// dot segments resolved, empty versus missing query and fragment, user info.
// Hosts outside ASCII (internationalised names) are refused.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kv3 {

struct Url {
  std::string scheme;      // lower-case, without ":"
  std::string username;    // percent-encoded as in the serialisation
  std::string password;
  std::optional<std::string> host;  // absent for "mailto:x"; "" for "file:///x"; "[::1]" for IPv6
  std::optional<uint16_t> port;     // absent when missing or equal to the scheme's default
  std::string path;                 // serialised path ("/a/b"; opaque paths as written)
  std::optional<std::string> query;     // without "?"; "" when "?" stood alone
  std::optional<std::string> fragment;  // without "#"; "" when "#" stood alone

  bool special() const;
  bool has_opaque_path() const;  // "mailto:x", "about:blank"
  std::optional<uint16_t> port_or_default() const;
  std::string origin() const;    // "https://host[:port]" for special schemes other than file, "null" otherwise
  std::string serialize() const; // the href

  bool operator==(const Url&) const = default;
};

// Absent when the text is not a valid URL (relative text needs a base).
std::optional<Url> parse_url(std::string_view input);
std::optional<Url> parse_url(std::string_view input, const Url& base);
std::optional<uint16_t> default_port(std::string_view scheme);

// application/x-www-form-urlencoded: space as "+", everything but
// alphanumerics and "*-._" percent-encoded.
std::string form_encode(std::string_view text);
std::string form_decode(std::string_view text);
// The component set: leaves alphanumerics and "!'()*-._~" alone, like encodeURIComponent.
std::string percent_encode_component(std::string_view text);
// "%XY" with two hex digits becomes the byte; anything else stays as written.
std::string percent_decode(std::string_view text);

}  // namespace kv3
