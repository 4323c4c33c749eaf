#include "host/page_box_asker.hpp"

#include <string_view>

namespace host {
namespace {

// At most this many characters of an origin head a box, so that its line
// stays one line in a box of the usual width.
constexpr size_t kShownOrigin = 56;

// A serialized origin is printable ASCII without spaces, as the web process
// sends it; anything else names no one.
bool serialized(std::string_view origin) {
  if (origin.empty()) return false;
  for (const unsigned char c : origin)
    if (c <= 0x20 || c >= 0x7f) return false;
  return true;
}

}  // namespace

std::string page_box_asker_heading(const std::optional<std::string>& origin) {
  // "?": the web process could not read the frame's origin.
  if (!origin || *origin == "?" || !serialized(*origin)) return "A page whose origin is not known says:";
  if (*origin == "null") return "A page with an opaque origin (a sandboxed frame, or a data: address) says:";
  if (origin->size() <= kShownOrigin) return *origin + " says:";
  // The end of the host says who owns it.
  return "\u2026" + origin->substr(origin->size() - (kShownOrigin - 1)) + " says:";
}

}  // namespace host
