/*
 * Parses, resolves, serialises and percent-codes URLs. Both parse_url overloads run basic_parse, a
 * state machine that walks the cleaned input byte by byte, fills a Parts and answers bad input
 * with an empty result. Parts keeps the path as a list of segments, so that dot segments and drive
 * letters can be handled one at a time; Url keeps it as one string, and Parts::from and to_url
 * convert between the two. Hosts go through parse_host, which sends bracketed text to the IPv6
 * parser and names ending in a number to the IPv4 parser.
 */
#include "kv3/base/url.hpp"

#include <array>
#include <cstring>
#include <vector>

#include "kv3/base/text.hpp"

namespace kv3 {
namespace {

constexpr int kEof = -1;

bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(int c) { return c >= '0' && c <= '9'; }
bool is_hex(int c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Expects a character that is_hex() has accepted; other input gives a meaningless number.
int hex_value(int c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Percent-encode sets, each a superset of the one before it.
enum class EncodeSet { C0, Fragment, Query, SpecialQuery, Path, Userinfo, Component, Form };

// '%' stands in the Component and Form lists alone, so the URL parser, which uses the other sets,
// leaves existing escapes such as %20 as they are. The early return also keeps a zero byte away
// from strchr, which would match it against the terminator.
bool in_set(unsigned char c, EncodeSet set) {
  if (c < 0x20 || c > 0x7e) return true;
  switch (set) {
    case EncodeSet::C0:
      return false;
    case EncodeSet::Fragment:
      return std::strchr(" \"<>`", c) != nullptr;
    case EncodeSet::Query:
      return std::strchr(" \"#<>", c) != nullptr;
    case EncodeSet::SpecialQuery:
      return std::strchr(" \"#<>'", c) != nullptr;
    case EncodeSet::Path:
      return std::strchr(" \"#<>?^`{}", c) != nullptr;
    case EncodeSet::Userinfo:
      return std::strchr(" \"#<>?^`{}/:;=@[\\]|", c) != nullptr;
    case EncodeSet::Component:
      return std::strchr(" \"#<>?^`{}/:;=@[\\]|$%&+,", c) != nullptr;
    case EncodeSet::Form:
      return std::strchr(" \"#<>?^`{}/:;=@[\\]|$%&+,!'()~", c) != nullptr;
  }
  return true;
}

void append_encoded(std::string& out, unsigned char c, EncodeSet set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  if (in_set(c, set)) {
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 15];
  } else {
    out += static_cast<char>(c);
  }
}

std::string encode(std::string_view s, EncodeSet set) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) append_encoded(out, c, set);
  return out;
}

bool is_special_scheme(std::string_view s) {
  return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

// --- IPv4 ---

// Parses one IPv4 part (decimal, 0x hex or 0 octal); values above 2^32 are
// capped so the caller's range check refuses them.
std::optional<uint64_t> parse_ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    radix = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    radix = 8;
    s.remove_prefix(1);
  }
  // A bare "0x" counts as zero.
  if (s.empty()) return 0;
  uint64_t v = 0;
  for (char c : s) {
    int d;
    if (radix == 16 && is_hex(c)) d = hex_value(c);
    else if (radix == 10 && is_digit(c)) d = c - '0';
    else if (radix == 8 && c >= '0' && c <= '7') d = c - '0';
    else return std::nullopt;
    v = v * static_cast<uint64_t>(radix) + static_cast<uint64_t>(d);
    // The cap keeps v from wrapping on long input: 2^40 * 16 + 15 still fits 64 bits, and 2^40
    // lies above the largest limit parse_ipv4 tests, which is 2^32.
    if (v > (uint64_t{1} << 40)) v = uint64_t{1} << 40;
  }
  return v;
}

std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

// Decides whether a host has to be an IPv4 address. One trailing dot is ignored and the last part
// alone counts: "a.1" must parse as IPv4 and is therefore refused, while "1.a" stays a name. The
// digit test catches parts such as "09", which is no valid octal number but must not pass as a
// name either.
bool ends_in_number(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty()) {
    bool all_digits = true;
    for (char c : last) all_digits = all_digits && is_digit(c);
    if (all_digits) return true;
  }
  return parse_ipv4_number(last).has_value();
}

std::optional<std::string> parse_ipv4(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<uint64_t> numbers;
  for (auto p : parts) {
    auto n = parse_ipv4_number(p);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return std::nullopt;
  // The last part fills the bytes that the earlier parts leave over, so with two parts its limit
  // is 2^24. That makes 127.1 into 1 + (127 << 24), which prints as 127.0.0.1.
  if (numbers.back() >= (uint64_t{1} << (8 * (5 - numbers.size())))) return std::nullopt;
  uint64_t ipv4 = numbers.back();
  for (size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
  return std::to_string((ipv4 >> 24) & 255) + "." + std::to_string((ipv4 >> 16) & 255) + "." +
         std::to_string((ipv4 >> 8) & 255) + "." + std::to_string(ipv4 & 255);
}

// --- IPv6 ---

std::optional<std::string> parse_ipv6(std::string_view in) {
  // The input comes without its brackets. While reading, "::" takes up a single zero piece and
  // compress holds the index of the piece after it; the gap is widened to its real size at the
  // end.
  std::array<uint16_t, 8> address{};
  size_t piece = 0;
  std::optional<size_t> compress;
  size_t p = 0;
  auto at = [&](size_t i) -> int { return i < in.size() ? static_cast<unsigned char>(in[i]) : kEof; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    compress = ++piece;
  }
  while (at(p) != kEof) {
    if (piece == 8) return std::nullopt;
    if (at(p) == ':') {
      if (compress) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    while (length < 4 && is_hex(at(p))) {
      value = value * 16 + static_cast<unsigned>(hex_value(at(p)));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return std::nullopt;
      // The digits just read as hex turn out to begin a dotted IPv4 tail, so step back and read
      // them again as decimal. The tail fills two pieces, hence the limit of 6 on piece.
      p -= static_cast<size_t>(length);
      if (piece > 6) return std::nullopt;
      int numbers_seen = 0;
      while (at(p) != kEof) {
        int v4 = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) ++p;
          else return std::nullopt;
        }
        if (!is_digit(at(p))) return std::nullopt;
        while (is_digit(at(p))) {
          int n = at(p) - '0';
          if (v4 == -1) v4 = n;
          else if (v4 == 0) return std::nullopt;
          else v4 = v4 * 10 + n;
          if (v4 > 255) return std::nullopt;
          ++p;
        }
        // Two octets share a piece: 1.2 gives 1 * 0x100 + 2 = 0x102.
        address[piece] = static_cast<uint16_t>(address[piece] * 0x100 + v4);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    }
    if (at(p) == ':') {
      ++p;
      // A single colon must have something after it: "1:" is refused, whereas in "1::" the second
      // colon follows.
      if (at(p) == kEof) return std::nullopt;
    } else if (at(p) != kEof) {
      return std::nullopt;
    }
    address[piece++] = static_cast<uint16_t>(value);
  }
  if (compress) {
    // Moves the pieces read after "::" to the end and swaps zeros into the gap. For "::1" compress
    // is 1 and piece is 2, so one swap exchanges address[1] with address[7].
    size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  // Serialise: the first longest run of two or more zero pieces becomes "::".
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (address[static_cast<size_t>(i)] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && address[static_cast<size_t>(j)] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out = "[";
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && address[static_cast<size_t>(i)] == 0) continue;
    ignore0 = false;
    if (i == best) {
      // The piece before the run has already written its colon, so one more completes "::". A run
      // at the very start has no such piece and writes both.
      out += (i == 0) ? "::" : ":";
      ignore0 = true;
      continue;
    }
    char buf[8];
    std::snprintf(buf, sizeof buf, "%x", address[static_cast<size_t>(i)]);
    out += buf;
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

// --- hosts ---

bool forbidden_host_char(unsigned char c) {
  return c == 0 || c == '\t' || c == '\n' || c == '\r' || std::strchr(" #/:<>?@[\\]^|", c) != nullptr;
}
bool forbidden_domain_char(unsigned char c) {
  return forbidden_host_char(c) || c <= 0x1f || c == '%' || c == 0x7f;
}

// opaque is set for schemes that are not special. Their host keeps its case and its escapes and
// may be empty, while a host of a special scheme is decoded, lower-cased and must not be empty.
// Brackets mean IPv6 in both cases.
std::optional<std::string> parse_host(std::string_view in, bool opaque) {
  if (!in.empty() && in.front() == '[') {
    if (in.back() != ']' || in.size() < 2) return std::nullopt;
    return parse_ipv6(in.substr(1, in.size() - 2));
  }
  if (opaque) {
    for (unsigned char c : in)
      if (forbidden_host_char(c)) return std::nullopt;
    return encode(in, EncodeSet::C0);
  }
  // Decoding comes before the checks, so an escaped delimiter such as %2F is seen and refused, and
  // %41 ends up as "a". A '%' left after this one pass is refused too.
  std::string domain = percent_decode(in);
  // Internationalised names are not needed by this program: a host outside
  // ASCII is refused rather than mapped.
  std::string ascii;
  ascii.reserve(domain.size());
  for (char c : domain) {
    auto u = static_cast<unsigned char>(c);
    if (u >= 0x80 || forbidden_domain_char(u)) return std::nullopt;
    ascii += ascii_lower(c);
  }
  if (ascii.empty()) return std::nullopt;
  if (ends_in_number(ascii)) return parse_ipv4(ascii);
  return ascii;
}

// --- paths ---

bool is_drive_letter(std::string_view s, bool normalized) {
  // The normalized form is a letter and a colon; otherwise "C|" is accepted as well.
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || (!normalized && s[1] == '|'));
}
// The two characters must be the whole text or be followed by a delimiter: "C:/x" matches and
// "C:x" does not.
bool starts_with_drive_letter(std::string_view s) {
  if (s.size() < 2 || !is_drive_letter(s.substr(0, 2), false)) return false;
  return s.size() == 2 || std::strchr("/\\?#", s[2]) != nullptr;
}

// An escaped dot counts as a dot. It arrives here as typed, because the Path set leaves '%' alone.
bool single_dot(std::string_view s) { return s == "." || equals_ascii_nocase(s, "%2e"); }
bool double_dot(std::string_view s) {
  return s == ".." || equals_ascii_nocase(s, ".%2e") || equals_ascii_nocase(s, "%2e.") || equals_ascii_nocase(s, "%2e%2e");
}

// The working form of a Url during parsing. Either opaque_path or path describes the path: once
// opaque_path is set, to_url() writes it and ignores the segments.
struct Parts {
  std::string scheme, username, password;
  std::optional<std::string> host;
  std::optional<uint16_t> port;
  std::vector<std::string> path;
  std::optional<std::string> opaque_path;
  std::optional<std::string> query, fragment;

  bool special() const { return is_special_scheme(scheme); }

  void shorten_path() {
    if (scheme == "file" && path.size() == 1 && is_drive_letter(path[0], true)) return;
    if (!path.empty()) path.pop_back();
  }

  static Parts from(const Url& u) {
    Parts p;
    p.scheme = u.scheme;
    p.username = u.username;
    p.password = u.password;
    p.host = u.host;
    p.port = u.port;
    // This test for an opaque path has to agree with Url::has_opaque_path().
    if (!u.host && (u.path.empty() || u.path[0] != '/')) {
      p.opaque_path = u.path;
    } else if (!u.path.empty()) {
      std::string_view rest(u.path);
      // Without the leading slash, "/a/b" splits into "a" and "b", and "/" gives one empty
      // segment. to_url() puts a slash before each segment and so restores the same text.
      rest.remove_prefix(1);
      for (;;) {
        size_t slash = rest.find('/');
        p.path.emplace_back(rest.substr(0, slash));
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
      }
    }
    p.query = u.query;
    p.fragment = u.fragment;
    return p;
  }

  Url to_url() const {
    Url u;
    u.scheme = scheme;
    u.username = username;
    u.password = password;
    u.host = host;
    u.port = port;
    if (opaque_path) {
      u.path = *opaque_path;
    } else {
      for (const auto& seg : path) u.path += "/" + seg;
    }
    u.query = query;
    u.fragment = fragment;
    return u;
  }
};

enum class State {
  SchemeStart, Scheme, NoScheme, SpecialRelativeOrAuthority, PathOrAuthority, Relative, RelativeSlash,
  SpecialAuthoritySlashes, SpecialAuthorityIgnoreSlashes, Authority, Host, Port, File, FileSlash, FileHost,
  PathStart, Path, OpaquePath, Query, Fragment
};

// Trims spaces and control characters at both ends, but drops tabs and line breaks wherever they
// stand, so a URL broken over two lines is joined again.
std::string clean_input(std::string_view raw) {
  size_t b = 0, e = raw.size();
  while (b < e && static_cast<unsigned char>(raw[b]) <= 0x20) ++b;
  while (e > b && static_cast<unsigned char>(raw[e - 1]) <= 0x20) --e;
  std::string out;
  out.reserve(e - b);
  for (size_t i = b; i < e; ++i)
    if (raw[i] != '\t' && raw[i] != '\n' && raw[i] != '\r') out += raw[i];
  return out;
}

// base_url may be null; input without a scheme then fails in the NoScheme state.
std::optional<Url> basic_parse(std::string_view raw, const Url* base_url) {
  const std::string in = clean_input(raw);
  std::optional<Parts> base;
  if (base_url) base = Parts::from(*base_url);
  // The Query, Fragment and OpaquePath states dereference their optional field, so a transition
  // into one of them must first give that field a value. An empty string is also what tells
  // "present but empty" from "absent" later on.
  Parts url;
  State state = State::SchemeStart;
  std::string buffer;
  bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
  const auto n = static_cast<ptrdiff_t>(in.size());
  auto at = [&](ptrdiff_t i) -> int {
    return (i >= 0 && i < n) ? static_cast<unsigned char>(in[static_cast<size_t>(i)]) : kEof;
  };
  auto remaining = [&](ptrdiff_t i) -> std::string_view {
    return (i + 1 < n) ? std::string_view(in).substr(static_cast<size_t>(i + 1)) : std::string_view();
  };
  auto from_here = [&](ptrdiff_t i) -> std::string_view {
    return (i < n) ? std::string_view(in).substr(static_cast<size_t>(i)) : std::string_view();
  };

  // A state that steps p back hands the same character to the next state, because ++p undoes the
  // step. The end of the input is a round of its own with c == kEof at p == n. Stepping back there
  // keeps p below n, so the loop runs on until a state takes kEof without stepping back.
  for (ptrdiff_t p = 0;; ++p) {
    const int c = at(p);
    switch (state) {
      case State::SchemeStart:
        if (is_alpha(c)) {
          buffer += ascii_lower(static_cast<char>(c));
          state = State::Scheme;
        } else {
          state = State::NoScheme;
          --p;
        }
        break;
      case State::Scheme:
        if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
          buffer += ascii_lower(static_cast<char>(c));
        } else if (c == ':') {
          url.scheme = buffer;
          buffer.clear();
          if (url.scheme == "file") {
            state = State::File;
          } else if (url.special() && base && base->scheme == url.scheme) {
            state = State::SpecialRelativeOrAuthority;
          } else if (url.special()) {
            state = State::SpecialAuthoritySlashes;
          } else if (remaining(p).starts_with('/')) {
            state = State::PathOrAuthority;
            ++p;
          } else {
            url.opaque_path = "";
            state = State::OpaquePath;
          }
        } else {
          buffer.clear();
          state = State::NoScheme;
          // What looked like a scheme was none, as in "a/b"; the loop's ++p restarts the reading
          // at the first character.
          p = -1;
        }
        break;
      case State::NoScheme:
        // A base with an opaque path offers no segments to resolve against, so a fragment is the
        // one thing that can be put on it.
        if (!base || (base->opaque_path && c != '#')) return std::nullopt;
        if (base->opaque_path && c == '#') {
          url.scheme = base->scheme;
          url.opaque_path = base->opaque_path;
          url.query = base->query;
          url.fragment = "";
          state = State::Fragment;
        } else {
          state = base->scheme != "file" ? State::Relative : State::File;
          --p;
        }
        break;
      case State::SpecialRelativeOrAuthority:
        if (c == '/' && remaining(p).starts_with('/')) {
          state = State::SpecialAuthorityIgnoreSlashes;
          ++p;
        } else {
          state = State::Relative;
          --p;
        }
        break;
      case State::PathOrAuthority:
        if (c == '/') {
          state = State::Authority;
        } else {
          state = State::Path;
          --p;
        }
        break;
      case State::Relative:
        url.scheme = base->scheme;
        if (c == '/' || (url.special() && c == '\\')) {
          state = State::RelativeSlash;
        } else {
          // Takes over the base except for its fragment, which is also the result for empty input.
          // '?' and '#' keep the base path; other text drops the base query and the last segment,
          // so "c" against /a/b gives /a/c.
          url.username = base->username;
          url.password = base->password;
          url.host = base->host;
          url.port = base->port;
          url.path = base->path;
          url.query = base->query;
          if (c == '?') {
            url.query = "";
            state = State::Query;
          } else if (c == '#') {
            url.fragment = "";
            state = State::Fragment;
          } else if (c != kEof) {
            url.query.reset();
            url.shorten_path();
            state = State::Path;
            --p;
          }
        }
        break;
      case State::RelativeSlash:
        if (url.special() && (c == '/' || c == '\\')) {
          state = State::SpecialAuthorityIgnoreSlashes;
        } else if (c == '/') {
          state = State::Authority;
        } else {
          // The base path is left out on purpose of the leading slash: "/x" against /a/b gives /x.
          url.username = base->username;
          url.password = base->password;
          url.host = base->host;
          url.port = base->port;
          state = State::Path;
          --p;
        }
        break;
      case State::SpecialAuthoritySlashes:
        state = State::SpecialAuthorityIgnoreSlashes;
        if (c == '/' && remaining(p).starts_with('/')) ++p;
        else --p;
        break;
      case State::SpecialAuthorityIgnoreSlashes:
        if (c != '/' && c != '\\') {
          state = State::Authority;
          --p;
        }
        break;
      case State::Authority:
        if (c == '@') {
          if (at_sign_seen) buffer = "%40" + buffer;
          at_sign_seen = true;
          for (unsigned char b : buffer) {
            // The first colon ends the user name. Later ones belong to the password and are
            // encoded as %3A.
            if (b == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            append_encoded(password_token_seen ? url.password : url.username, b, EncodeSet::Userinfo);
          }
          buffer.clear();
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (url.special() && c == '\\')) {
          if (at_sign_seen && buffer.empty()) return std::nullopt;
          // Goes back to the start of the host, which is the character after the last '@' or the
          // start of the authority, so that the Host state can read it again. The count is right
          // because buffer holds the input bytes since that point one for one.
          p -= static_cast<ptrdiff_t>(buffer.size()) + 1;
          buffer.clear();
          state = State::Host;
        } else {
          buffer += static_cast<char>(c);
        }
        break;
      case State::Host:
        // Inside brackets a colon belongs to the IPv6 address and does not start a port.
        if (c == ':' && !inside_brackets) {
          if (buffer.empty()) return std::nullopt;
          url.host = parse_host(buffer, !url.special());
          if (!url.host) return std::nullopt;
          buffer.clear();
          state = State::Port;
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (url.special() && c == '\\')) {
          --p;
          if (url.special() && buffer.empty()) return std::nullopt;
          url.host = parse_host(buffer, !url.special());
          if (!url.host) return std::nullopt;
          buffer.clear();
          state = State::PathStart;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer += static_cast<char>(c);
        }
        break;
      case State::Port:
        if (is_digit(c)) {
          buffer += static_cast<char>(c);
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (url.special() && c == '\\')) {
          if (!buffer.empty()) {
            uint32_t port = 0;
            for (char d : buffer) {
              port = port * 10 + static_cast<uint32_t>(d - '0');
              // Tested after each digit, so a long run of digits cannot wrap port round into the
              // valid range.
              if (port > 65535) return std::nullopt;
            }
            auto def = default_port(url.scheme);
            if (def && *def == port) url.port.reset();
            else url.port = static_cast<uint16_t>(port);
            buffer.clear();
          }
          state = State::PathStart;
          --p;
        } else {
          return std::nullopt;
        }
        break;
      case State::File:
        url.scheme = "file";
        url.host = "";
        if (c == '/' || c == '\\') {
          state = State::FileSlash;
        } else if (base && base->scheme == "file") {
          url.host = base->host;
          url.path = base->path;
          url.query = base->query;
          if (c == '?') {
            url.query = "";
            state = State::Query;
          } else if (c == '#') {
            url.fragment = "";
            state = State::Fragment;
          } else if (c != kEof) {
            url.query.reset();
            if (!starts_with_drive_letter(from_here(p))) url.shorten_path();
            else url.path.clear();
            state = State::Path;
            --p;
          }
        } else {
          state = State::Path;
          --p;
        }
        break;
      case State::FileSlash:
        if (c == '/' || c == '\\') {
          state = State::FileHost;
        } else {
          if (base && base->scheme == "file") {
            url.host = base->host;
            if (!starts_with_drive_letter(from_here(p)) && !base->path.empty() &&
                is_drive_letter(base->path[0], true))
              url.path.push_back(base->path[0]);
          }
          state = State::Path;
          --p;
        }
        break;
      case State::FileHost:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --p;
          if (is_drive_letter(buffer, false)) {
            state = State::Path;
          } else if (buffer.empty()) {
            url.host = "";
            state = State::PathStart;
          } else {
            url.host = parse_host(buffer, false);
            if (!url.host) return std::nullopt;
            if (*url.host == "localhost") url.host = "";
            buffer.clear();
            state = State::PathStart;
          }
        } else {
          buffer += static_cast<char>(c);
        }
        break;
      case State::PathStart:
        if (url.special()) {
          state = State::Path;
          if (c != '/' && c != '\\') --p;
        } else if (c == '?') {
          url.query = "";
          state = State::Query;
        } else if (c == '#') {
          url.fragment = "";
          state = State::Fragment;
        } else if (c != kEof) {
          state = State::Path;
          if (c != '/') --p;
        }
        break;
      case State::Path: {
        const bool slash = c == '/' || (url.special() && c == '\\');
        if (c == kEof || slash || c == '?' || c == '#') {
          // A dot segment at the end of the path leaves an empty segment behind, so the trailing
          // slash survives: /a/b/.. gives /a/ and /a/. gives /a/ too. With a slash after it
          // nothing is added, because the next segment follows.
          if (double_dot(buffer)) {
            url.shorten_path();
            if (!slash) url.path.emplace_back();
          } else if (single_dot(buffer) && !slash) {
            url.path.emplace_back();
          } else if (!single_dot(buffer)) {
            // The first segment of a file URL may spell its drive as "C|"; storing it as "C:" lets
            // later calls of shorten_path() recognise it.
            if (url.scheme == "file" && url.path.empty() && is_drive_letter(buffer, false)) buffer[1] = ':';
            url.path.push_back(buffer);
          }
          buffer.clear();
          if (c == '?') {
            url.query = "";
            state = State::Query;
          } else if (c == '#') {
            url.fragment = "";
            state = State::Fragment;
          }
        } else {
          append_encoded(buffer, static_cast<unsigned char>(c), EncodeSet::Path);
        }
        break;
      }
      case State::OpaquePath:
        if (c == '?') {
          url.query = "";
          state = State::Query;
        } else if (c == '#') {
          url.fragment = "";
          state = State::Fragment;
        } else if (c != kEof) {
          append_encoded(*url.opaque_path, static_cast<unsigned char>(c), EncodeSet::C0);
        }
        break;
      case State::Query:
        // The set depends on the scheme: an apostrophe becomes %27 in a special URL and stays as
        // it is in others.
        if (c == '#' || c == kEof) {
          *url.query += encode(buffer, url.special() ? EncodeSet::SpecialQuery : EncodeSet::Query);
          buffer.clear();
          if (c == '#') {
            url.fragment = "";
            state = State::Fragment;
          }
        } else {
          buffer += static_cast<char>(c);
        }
        break;
      case State::Fragment:
        if (c != kEof) append_encoded(*url.fragment, static_cast<unsigned char>(c), EncodeSet::Fragment);
        break;
    }
    if (p >= n) break;
  }
  return url.to_url();
}

}  // namespace

std::optional<uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool Url::special() const { return is_special_scheme(scheme); }

bool Url::has_opaque_path() const { return !host && (path.empty() || path[0] != '/'); }

// The parser leaves port unset when it equals the default, so the default is filled in again here.
std::optional<uint16_t> Url::port_or_default() const { return port ? port : default_port(scheme); }

std::string Url::origin() const {
  // The result in these cases is the word "null", not an empty string, so two such URLs give equal
  // text without sharing an origin.
  if (!special() || scheme == "file" || !host) return "null";
  std::string out = scheme + "://" + *host;
  if (port) out += ":" + std::to_string(*port);
  return out;
}

std::string Url::serialize() const {
  std::string out = scheme + ":";
  if (host) {
    out += "//";
    // A password alone is enough for the '@': an empty user name with the password p is written as
    // :p@.
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += "@";
    }
    out += *host;
    if (port) out += ":" + std::to_string(*port);
  } else if (path.starts_with("//")) {
    // Keeps a path that starts with an empty segment from reading as a host.
    out += "/.";
  }
  out += path;
  // A query that is present but empty keeps its question mark; an absent one writes nothing. The
  // same goes for the fragment and '#'.
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

std::optional<Url> parse_url(std::string_view input) { return basic_parse(input, nullptr); }

std::optional<Url> parse_url(std::string_view input, const Url& base) { return basic_parse(input, &base); }

// A space becomes '+' and a literal plus becomes %2B, which lets form_decode() tell them apart.
std::string form_encode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (c == ' ') out += '+';
    else append_encoded(out, c, EncodeSet::Form);
  }
  return out;
}

std::string percent_encode_component(std::string_view text) { return encode(text, EncodeSet::Component); }

// An escape that is cut short or not hex is copied unchanged, as with "%4" and "%zz", so decoding
// cannot fail. The output is not scanned again: "%2541" gives "%41".
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string form_decode(std::string_view text) {
  std::string plus_free(text);
  // Has to happen before the percent-decoding; afterwards a plus that came from %2B would be
  // turned into a space as well.
  for (char& c : plus_free)
    if (c == '+') c = ' ';
  return percent_decode(plus_free);
}

}  // namespace kv3
