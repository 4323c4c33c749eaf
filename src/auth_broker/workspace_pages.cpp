// INTERIM until the caller-check module lands with `validate_workspace_target`
// and `is_service_origin`: then both forward to it.
#include "auth_broker/workspace_pages.hpp"

#include "kv3/base/uuid.hpp"
#include "lib/caller.hpp"
#include "product.hpp"

namespace kv3::auth_broker {

bool on_service_origin(const Url& u) {
  return u.scheme == "https" && u.host && *u.host == config::service_host() && u.port_or_default() == 443 &&
         u.username.empty() && u.password.empty();
}

bool target_fits_workspace(std::string_view slug, std::string_view target) {
  // A second leading slash would make the text name a host of its own instead of a path, so only a
  // single one is taken.
  if (target.empty() || target[0] != '/' || target.starts_with("//")) return false;
  auto base = parse_url(config::service_origin());
  if (!base) return false;
  auto resolved = parse_url(target, *base);
  if (!resolved || !on_service_origin(*resolved)) return false;
  if (!lib::is_workspace_path(slug, *resolved)) return false;
  if (resolved->fragment) return false;
  if (!resolved->query) return true;
  const std::string& q = *resolved->query;
  // A query has just two accepted shapes, both for qdr-corp: here 41 is the five characters of
  // "case=" plus a 36-character UUID.
  if (slug == "qdr-corp" && resolved->path == "/org/qdr-corp/kv-3")
    return q.size() == 41 && q.starts_with("case=") && is_uuid_text(std::string_view(q).substr(5));
  // Both texts are 19 characters long, ten for "workspace=" and nine for the value, and they fit
  // this one path only.
  return q.size() == 19 && (q == "workspace=mbt-radio" || q == "workspace=kora-vale") && slug == "qdr-corp" &&
         resolved->path == "/org/qdr-corp/app";
}

}  // namespace kv3::auth_broker
