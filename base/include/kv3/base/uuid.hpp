#pragma once
#include <string>
#include <string_view>

namespace kv3 {
// Random (version 4) UUID, lower-case hyphenated 36-character text.
std::string new_uuid();
// True for the 36-character hyphenated form (any hex case).
bool is_uuid_text(std::string_view text);
}  // namespace kv3
