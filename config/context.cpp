#include "config/context.hpp"

#include "config/access.hpp"
#include "config/emblem.hpp"
#include "config/window_labels.hpp"
#include "host/local_pages.hpp"
#include "kv3/base/fatal.hpp"
#include "config/product.hpp"

namespace kv3::config {
namespace {

// Base64 of the minisign public-key file of the development signing key (its
// secret half never enters the repository; scripts/make-update-key.sh makes
// a new pair).
constexpr std::string_view kUpdaterPublicKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgMkU2RTRERUExRkU1RDE2QgpSV1JyMGVVZjZrMXVMbWlhOUtkVExTK3BuaXNWVEoxMGpodUs0eHhCNGVlSnVUdzR1K2R6SEt0ago=";

}  // namespace

host::WindowSpec controls_window_spec() {
  host::WindowSpec w;
  w.label = std::string(kControlsLabel);
  w.url = host::local_url("index.html");
  w.title = "KV-3 Public \xC2\xB7 Pellacrest Systems";
  w.inner_size = {740, 590};
  w.min_inner_size = host::LogicalSize{540, 420};
  w.visible = false;
  w.center = true;
  w.resizable = true;
  w.decorations = true;
  w.shadow = true;
  w.focus = true;
  // The launcher page's own background: the window shows no other colour
  // before the page paints.
  w.background = {0x10, 0x1d, 0x16, 255};
  // A small static page: painted without acceleration it shows at once when
  // shown, where GL painting (software GL on machines without a GPU) first
  // compiles its shaders, a second or two on a cold cache. Whatever the
  // rendering preference says.
  w.hardware_acceleration = false;
  // The launcher holds nothing of the user's to lose: it comes back by itself.
  w.reload_when_process_ends = true;
  return w;
}

std::string csp_text() {
  return "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; connect-src " +
         service_origin() + "; object-src 'none'; base-uri 'none'; frame-src 'none'";
}

std::string csp_with_hashes(const std::string& csp, const std::vector<std::string>& hashes) {
  const std::string directive = "script-src";
  size_t at = 0;
  while ((at = csp.find(directive, at)) != std::string::npos) {
    if (at == 0 || (at >= 2 && csp.compare(at - 2, 2, "; ") == 0)) break;
    at += directive.size();
  }
  if (at == std::string::npos) return csp;
  size_t end = csp.find(';', at);
  if (end == std::string::npos) end = csp.size();
  std::string extra;
  for (const auto& h : hashes) extra += " " + h;
  return csp.substr(0, end) + extra + csp.substr(end);
}

std::string updater_endpoint() { return service_origin() + "/api/kv3/updates/{{target}}/{{arch}}/{{current_version}}"; }

std::string_view updater_public_key() { return kUpdaterPublicKey; }

host::Icon default_window_icon(int size) {
  if (size < 1) size = 32;
  return host::Icon{size, size, draw_emblem(size)};
}

GeneratedContext generated_context(AssetTable assets) {
  GeneratedContext ctx;
  auto& c = ctx.config;
  c.product_name = std::string(kProductName);
  c.version_text = std::string(kVersion);
  auto version = parse_semver(c.version_text);
  if (!version) program_fault("the version " + c.version_text + " is not a semantic version");
  c.version = *version;
  c.identifier = std::string(kIdentifier);
  c.windows = {controls_window_spec()};
  c.csp = csp_text();
  c.capabilities = {"local-controls", "kv3-workspace", "private-radio-sheet"};
  c.frontend_dist = "../dist-kv3";
  c.icons = {"kv3-icons/32x32.png", "kv3-icons/128x128.png", "kv3-icons/128x128@2x.png", "kv3-icons/icon.ico"};
  c.plugins = {
      {"deep-link", {{"zadider", {{"schemes", {std::string(kDeepLinkScheme)}}}}}},
      {"updater",
       {{"endpoints", {updater_endpoint()}},
        {"pubkey", std::string(updater_public_key())},
        {"requireSignedVersion", true},
        {"windows", {{"installMode", "passive"}}}}},
  };
  ctx.assets = std::move(assets);
  ctx.default_icon = default_window_icon();
  ctx.package = {c.product_name, c.version, "QDR Corporation / Pellacrest Systems",
                 "Pellacrest KV-3 Public: the public radio workspace of the ULMIX service on the desktop", "kv3"};
  auto authority = build_access_authority();
  if (!authority) program_fault(authority.error());
  ctx.authority = std::make_shared<const AccessAuthority>(std::move(*authority));
  ctx.access = access_check(ctx.authority);
  return ctx;
}

host::HostConfig host_config(const GeneratedContext& context) {
  host::HostConfig h;
  h.product_name = context.config.product_name;
  h.version = context.config.version_text;
  h.identifier = context.config.identifier;
  h.windows = context.config.windows;
  for (const auto& s : context.config.plugins["deep-link"]["zadider"]["schemes"]) h.deep_link_schemes.push_back(s);
  const std::string csp = csp_with_hashes(context.config.csp, {context.assets.launcher_script_hash,
                                                               context.assets.sheet_script_hash});
  h.assets = [table = context.assets, csp](const std::string& path) {
    return serve_local_asset(table, csp, path);
  };
  h.default_icon = context.default_icon;
  return h;
}

}  // namespace kv3::config
