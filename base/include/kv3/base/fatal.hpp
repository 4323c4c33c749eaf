#pragma once
#include <string_view>

namespace kv3 {

// The status a start-up that cannot go on ends with.
inline constexpr int kStartFailureStatus = 1;

// A start-up failure a user can meet (no display, a running instance that
// does not answer, a failed setup): writes the message as one line to
// standard error and ends the process at once with kStartFailureStatus
// (nothing unwinds, no clean-up runs, no crash is reported).
[[noreturn]] void fatal(std::string_view message);

// A fault of the program itself (data compiled into it that does not hold):
// writes the message as one line to standard error and aborts, so that the
// fault leaves a crash report.
[[noreturn]] void program_fault(std::string_view message);

}  // namespace kv3
