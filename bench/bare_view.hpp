#pragma once
// The bare side of the benchmarks that compare the program with plain
// WebKitGTK: a web context that serves the program's own pages under the same
// scheme from the same asset table, with the same content security policy.
#include <webkit2/webkit2.h>

#include <string>

#include "config/context.hpp"
#include "config/local_assets.hpp"
#include "gtk_host.hpp"

namespace kv3::bench {

inline WebKitWebContext* bare_local_context() {
  static const auto table = kv3::config::compiled_asset_table();
  static const std::string csp =
      kv3::config::csp_with_hashes(kv3::config::csp_text(), {table.launcher_script_hash, table.sheet_script_hash});
  WebKitWebContext* context = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(
      context, "kv3",
      [](WebKitURISchemeRequest* request, gpointer) {
        auto asset = kv3::config::serve_local_asset(table, csp, webkit_uri_scheme_request_get_path(request));
        host::gtk::finish_local_request(request, asset);
      },
      nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "kv3");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "kv3");
  return context;
}

}  // namespace kv3::bench
