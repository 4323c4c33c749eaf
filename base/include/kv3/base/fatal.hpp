#pragma once
#include <string_view>

namespace kv3 {

// A start-up failure: writes the message as one line to standard error and
// aborts the process at once (nothing unwinds, no clean-up runs).
[[noreturn]] void fatal(std::string_view message);

}  // namespace kv3
