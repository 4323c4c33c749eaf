#pragma once
// The web-process module's private socket to the UI process (see
// navigation_gate_protocol.hpp): one line asked, one line answered, on the
// web process's main thread, which waits for the answer.
#include <glib.h>

#include <string>

namespace host::webext {

// The socket's name and the token the UI process gave the module.
void link_to_gate(const char* address, const char* token);

enum class GateAnswer {
  Allowed,  // "A"
  Refused,  // "D"
  Unasked,  // the UI could not be asked in time, or answered otherwise
};

// Sends "<token> <page> <text>" and reads the answer. A connection that
// fails or is cut is made again, a few times, all within one deadline: a
// web process held off its core a while, or a UI busy a moment, is asked.
GateAnswer ask_gate(guint64 page, const std::string& text);

}  // namespace host::webext
