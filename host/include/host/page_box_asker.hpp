#pragma once
// The line that heads each of a page's message boxes (alert, confirm,
// prompt, the leave-page question), so that a frame's message never reads as
// the program's own: who asks, from the origin of the document that opened
// the box as its web process told it ("null" when opaque). A box whose origin
// was not told says so and names none. An origin too long for one line is
// cut from its start, so that the end of its host, which says who owns it,
// shows ("…aaaa.evil.test says:").
#include <optional>
#include <string>

namespace host {

std::string page_box_asker_heading(const std::optional<std::string>& origin);

}  // namespace host
