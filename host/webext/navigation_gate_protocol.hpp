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
namespace host::navigation_gate {

inline constexpr const char* kRefusedAddress = "kv3-refused:navigation";
inline constexpr const char* kInitDataType = "(ss)";  // socket name, token

}  // namespace host::navigation_gate
