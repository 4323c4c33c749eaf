#pragma once
// What the navigation gate's two halves (UI process, web-process module)
// agree on.
//
// Request, one line from the module: "<token> <page id> <address>\n".
// Answer, one line from the UI: "A\n" (allow) or "D\n" (deny).
//
// A refused request is pointed at kRefusedAddress: its load fails without
// touching the network and the page stays; the UI suppresses the error page
// of that address.
//
// A user message named kProcessIdMessage sent to a page is answered with one
// of the same name carrying the process id of the web process that renders
// the page (an int32): the way to end a given page's process from outside.
namespace host::navigation_gate {

inline constexpr const char* kRefusedAddress = "kv3-refused:navigation";
inline constexpr const char* kInitDataType = "(ss)";  // socket name, token
inline constexpr const char* kProcessIdMessage = "kv3-process-id";

inline constexpr const char* kBoxAsks = "box-asks ";
inline constexpr const char* kBoxOver = "box-over";
inline constexpr const char* kLeaveAsks = "leave-asks ";
inline constexpr const char* kUnknownOrigin = "?";

}  // namespace host::navigation_gate
