#pragma once
// Test-only network routing of web contexts (see host::gtk::TestNetwork).
#include <webkit2/webkit2.h>

namespace host::gtk {

// Applies the routing set by route_web_contexts_for_tests, if any.
void apply_test_network(WebKitWebContext* context);

}  // namespace host::gtk
