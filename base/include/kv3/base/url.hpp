#pragma once
// A WHATWG-style URL parser with the semantics the program relies on: special
// schemes (http, https, ws, wss, ftp, file) and non-special ones, the scheme
// lower-cased, a special host lower-cased and a non-special host kept as
// written, default ports dropped, empty versus missing query and fragment.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kv3 {

struct Url {
  std::string scheme;      // lower-case, without ":"
  std::string username;    // percent-encoded as in the serialisation
  std::string password;
  std::optional<std::string> host;  // absent for "mailto:x"; "" for "file:///x"
  std::optional<uint16_t> port;     // absent when missing or equal to the scheme's default
  std::string path;                 // serialised path ("/a/b"; opaque paths as written)
  std::optional<std::string> query;     // without "?"; "" when "?" stood alone
  std::optional<std::string> fragment;  // without "#"; "" when "#" stood alone

  bool special() const;
  std::optional<uint16_t> port_or_default() const;
  std::string origin() const;    // "https://host[:port]" for special schemes, "null" otherwise
  std::string serialize() const; // the href
};

std::optional<Url> parse_url(std::string_view input);
std::optional<Url> parse_url(std::string_view input, const Url& base);
std::optional<uint16_t> default_port(std::string_view scheme);

// application/x-www-form-urlencoded
std::string form_encode(std::string_view text);
std::string percent_decode(std::string_view text);

}  // namespace kv3
