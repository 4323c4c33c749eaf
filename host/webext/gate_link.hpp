#pragma once
// The web-process module's private socket to the UI process (see
// navigation_gate_protocol.hpp): one line asked, one line answered, on the
// web process's main thread, which waits for the answer.
#include <glib.h>

#include <optional>
#include <string>

namespace host::webext {

// The socket's name and the token the UI process gave the module.
void link_to_gate(const char* address, const char* token);

// Sends "<token> <page> <text>" and reads the answer: true for "A", false for
// "D"; nothing when the UI cannot be reached or answers otherwise.
std::optional<bool> ask_gate(guint64 page, const std::string& text);

}  // namespace host::webext
