#include "host/page_box_asker.hpp"

namespace host {

std::string page_box_asker_heading(const std::optional<std::string>& origin) {
  // "?": the web process could not read the frame's origin.
  if (!origin || origin->empty() || *origin == "?") return "A page whose origin is not known says:";
  if (*origin == "null") return "A page with an opaque origin (a sandboxed frame, or a data: address) says:";
  return *origin + " says:";
}

}  // namespace host
