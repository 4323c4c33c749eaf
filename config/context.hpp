#pragma once
// The generated context: the product configuration, the local-page table with
// its script hashes, the default window icon and the package information,
// built once on the configuration thread and read-only afterwards.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "config/access.hpp"
#include "host/builder.hpp"
#include "config/local_assets.hpp"
#include "kv3/base/semver.hpp"

namespace kv3::config {

struct ProductConfiguration {
  std::string product_name;
  std::string version_text;
  SemVer version;
  std::string identifier;
  std::vector<host::WindowSpec> windows;  // exactly one: `controls`
  std::string csp;                         // without the script hashes
  std::vector<std::string> capabilities;
  std::string frontend_dist;               // relative to the configuration
  std::vector<std::string> icons;          // packaging icons
  host::Json plugins;                      // {"deep-link": ..., "updater": ...}
};

struct PackageInfo {
  std::string product_name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string package_name;
};

struct GeneratedContext {
  ProductConfiguration config;
  AssetTable assets;
  std::optional<host::Icon> default_icon;
  PackageInfo package;
  // The resolved access tables and the host's check over them.
  std::shared_ptr<const AccessAuthority> authority;
  host::AccessCheck access;
};

// The `controls` window as configured.
host::WindowSpec controls_window_spec();
// The policy text of the local pages (eight directives), without hashes.
std::string csp_text();
// `csp` with the script hashes appended to its script-src directive.
std::string csp_with_hashes(const std::string& csp, const std::vector<std::string>& hashes);
// The updater endpoint template on the service origin.
std::string updater_endpoint();
// The updater's public key: base64 of a minisign public-key file.
std::string_view updater_public_key();
// The default window icon (RGBA), drawn at `size` pixels.
host::Icon default_window_icon(int size = 64);

// Builds the context around `assets`, the access tables after the product
// configuration. A failure is fatal: its message goes to
// standard error and the process aborts (this runs on the configuration thread).
GeneratedContext generated_context(AssetTable assets);

// What the host takes from the context; `csp` already carries both hashes.
host::HostConfig host_config(const GeneratedContext& context);

}  // namespace kv3::config
