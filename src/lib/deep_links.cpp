/*
 * Turns a case link into a path of the public workspace. Credentials, a port, a query or a
 * fragment refuse the link, so only the checked id reaches the result.
 */
#include "lib/deep_links.hpp"

#include <algorithm>
#include <cctype>

#include "config/product.hpp"
#include "kv3/base/uuid.hpp"

namespace kv3::lib {

std::optional<std::string> deep_link_target(const Url& url) {
  if (url.scheme != config::kDeepLinkScheme) return std::nullopt;
  if (!url.host || *url.host != "case") return std::nullopt;
  if (!url.username.empty() || !url.password.empty()) return std::nullopt;
  if (url.port) return std::nullopt;
  if (url.query || url.fragment) return std::nullopt;
  // One slash plus the 36 characters of a UUID makes 37.
  if (url.path.size() != 37 || url.path.front() != '/') return std::nullopt;
  std::string id = url.path.substr(1);
  if (!is_uuid_text(id)) return std::nullopt;
  std::transform(id.begin(), id.end(), id.begin(), [](unsigned char c) { return std::tolower(c); });
  return std::string(kPublicWorkspacePath) + "?case=" + id;
}

}  // namespace kv3::lib
