#pragma once
// Builds a web view: the program's windows and the tests' own views.
//
// WebKit keeps a few small objects of every view it destroys in a cycle of
// its own, made while it builds the view. Its library has no symbols to name
// them by, and any frame of it also runs the program's callbacks, so the
// sanitizer build's leak check cannot be told to pass them over by name;
// instead it takes what this thread allocates while WebKit builds a view as
// WebKit's own. Nothing of the program runs inside that call.
#include <webkit2/webkit2.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace host::gtk {

// `properties` are GObject property name / value pairs, as for g_object_new
// (without the closing null).
template <typename... Properties>
WebKitWebView* new_web_view(Properties... properties) {
#if defined(__SANITIZE_ADDRESS__)
  __lsan::ScopedDisabler webkit_keeps_its_own;
#endif
  return WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, properties..., nullptr));
}

}  // namespace host::gtk
