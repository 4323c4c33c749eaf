#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace kv3 {
// Random (version 4) UUID, lower-case hyphenated 36-character text.
std::string new_uuid();
// True for the 36-character hyphenated form (any hex case).
bool is_uuid_text(std::string_view text);
// Any of the four written forms (32 hex digits, hyphenated, hyphenated in
// braces, "urn:uuid:" + hyphenated; hex in either case, no spaces) as the
// lower-case hyphenated form; nothing for anything else.
std::optional<std::string> parse_uuid_any_form(std::string_view text);
}  // namespace kv3
