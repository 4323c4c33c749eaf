#pragma once
// Where the host serves the program's own pages (the asset table): its own
// URI scheme on one fixed host. A page counts as local exactly when its
// address lies on this origin.
#include <string>
#include <string_view>

namespace host {

inline constexpr std::string_view kLocalScheme = "kv3";
inline constexpr std::string_view kLocalOrigin = "kv3://localhost";

// The page address of an asset-table path ("index.html" or "/index.html").
inline std::string local_url(std::string_view path) {
  std::string out(kLocalOrigin);
  if (path.empty() || path[0] != '/') out += '/';
  out += path;
  return out;
}

inline bool is_local_page(std::string_view url) {
  return url.starts_with(kLocalOrigin) &&
         (url.size() == kLocalOrigin.size() || url[kLocalOrigin.size()] == '/');
}

}  // namespace host
