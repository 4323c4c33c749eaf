#pragma once
// What the navigation gate's two halves (UI process, web-process module)
// agree on.
//
// Request, one line from the module: "<token> <page id> <address>\n", at
// most kMostLine characters before its end; the UI closes a connection on a
// longer one.
// Answer, one line from the UI: "A\n" (allow) or "D\n" (deny).
//
// A refused request is pointed at kRefusedAddress: its load fails without
// touching the network and the page stays; the UI suppresses the error page
// of that address. A request the module could not ask about in time is
// pointed at kUnaskedPrefix followed by its own address: its load fails the
// same way, and the window shows its error page for the address after the
// prefix, whose Retry asks again.
//
// A user message named kProcessIdMessage sent to a page is answered with one
// of the same name carrying the process id of the web process that renders
// the page (an int32): the way to end a given page's process from outside.
#include <cstddef>
#include <string_view>

namespace host::navigation_gate {

inline constexpr size_t kMostLine = 64 * 1024;
inline constexpr const char* kRefusedAddress = "kv3-refused:navigation";
inline constexpr std::string_view kUnaskedPrefix = "kv3-unasked:";
inline constexpr const char* kInitDataType = "(ss)";  // socket name, token
inline constexpr const char* kProcessIdMessage = "kv3-process-id";

// Who asks in the page's next box (host/webext/box_askers.cpp): a message
// box's asker is told right before the engine's function that may open it
// and is over when that function returned; a leave-page box's asker is told
// as its frame hears beforeunload ("?" for the rest of the dispatch once a
// window of the page no longer hears the module) and is over once that
// dispatch ended or a frame of the page changed documents. A new top-level document
// forgets both. The UI process heads a box with what is told for its kind then, and
// forgets both as any box opens (the engine shows one at a time).
inline constexpr const char* kBoxAsks = "box-asks ";
inline constexpr const char* kBoxOver = "box-over";
inline constexpr const char* kLeaveAsks = "leave-asks ";
inline constexpr const char* kLeaveOver = "leave-over";
inline constexpr const char* kNewDocument = "new-document";
inline constexpr const char* kUnknownOrigin = "?";

}  // namespace host::navigation_gate
