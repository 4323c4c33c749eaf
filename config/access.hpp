#pragma once
// Who may call which command: the program's permission manifest (an allow-
// and a deny- permission for every command but two, and the permission sets
// that group commands for a kind of page), the host's permissions, the
// capabilities in force, and the access table resolved from them at start-up
// (a list of entries for every command some window may call). The host runs
// `check_command_access` for every call before the command handler sees it.
#include <array>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "host/ipc.hpp"
#include "kv3/base/result.hpp"
#include "kv3/base/url.hpp"

namespace kv3::config {

struct Permission {
  std::string identifier;
  std::vector<std::string> allow;
  std::vector<std::string> deny;
};
using PermissionManifest = std::map<std::string, Permission, std::less<>>;

// The key under which the program's own manifest is kept beside the host's.
inline constexpr std::string_view kOwnManifestKey = "kv3";
inline constexpr std::string_view kHostManifestKey = "host";

// The program's own manifest, ordered by identifier.
PermissionManifest own_permission_manifest();
// The host's permissions: one per group of host commands, plus the updater's
// check, download and install and the process restart.
PermissionManifest host_permission_manifest();
// The commands of the host itself, in manifest order.
const std::vector<std::string>& host_command_names();

// A capability grants permissions (by identifier; host permissions as
// "host:<identifier>") to windows whose label matches one of `windows`, for the
// program's local pages and/or the service origin.
struct Capability {
  std::string identifier;
  std::vector<std::string> windows;
  bool local = false;
  bool service_origin = false;
  std::vector<std::string> permissions;
};
const std::vector<Capability>& capabilities();

// A glob over window labels matched against the whole label, case-sensitive;
// "*" matches any run of characters (also none).
class LabelPattern {
 public:
  static Result<LabelPattern> compile(std::string_view glob);
  bool matches(std::string_view label) const;
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// A URL pattern of eight components; each is either "*" (anything) or a
// literal that must equal the URL's component.
class RemoteUrlPattern {
 public:
  struct Component {
    bool any = true;
    std::string literal;
  };
  enum Part { Protocol, Username, Password, Hostname, Port, Pathname, Search, Hash, kParts };

  // Parses a constructor string ("https://host") as the URL pattern standard
  // does, then: an absent or empty search or hash and an absent, empty or "/"
  // path become "*"; absent components become "*"; the special scheme's
  // default port becomes "".
  static Result<RemoteUrlPattern> compile(std::string_view source);
  bool test(const Url& url) const;
  bool test(std::string_view url) const;
  const std::string& source() const { return source_; }
  const Component& component(Part p) const { return parts_[p]; }

 private:
  std::string source_;
  std::array<Component, kParts> parts_{};
};

// The service origin: https, exactly the configured www host, port 443 written
// or not; any user info, path, query and fragment.
Result<std::shared_ptr<const RemoteUrlPattern>> service_origin_pattern();

struct CommandAccessEntry {
  enum class Context { Local, ServiceOrigin };
  Context context = Context::Local;
  std::shared_ptr<const RemoteUrlPattern> remote;  // ServiceOrigin only
  std::vector<LabelPattern> windows;
  std::vector<LabelPattern> webviews;  // empty in every entry of this program
};

using AccessTable = std::map<std::string, std::vector<CommandAccessEntry>, std::less<>>;

struct AccessAuthority {
  std::map<std::string, PermissionManifest, std::less<>> manifests;
  AccessTable allowed;
  AccessTable denied;  // empty: no capability names a deny permission
  bool own_manifest = true;
};

// Resolves the capabilities over the manifests. A pattern that does not
// compile is a failure (fatal at start-up).
Result<AccessAuthority> build_access_authority();

// "Command " + name + " not allowed by ACL"
std::string acl_refusal(std::string_view command);

// The decision for one call: the admitting entries, or the refusal text.
// `origin` is Local only for pages served from the program's asset table;
// `page_url` is the calling top-level page (used for Remote).
Result<std::vector<const CommandAccessEntry*>> check_command_access(const AccessAuthority& authority,
                                                                    std::string_view command,
                                                                    std::string_view window_label,
                                                                    std::string_view webview_label,
                                                                    host::CallOrigin origin,
                                                                    std::string_view page_url);

// The host's access hook over one authority (the web view carries its window's
// label).
host::AccessCheck access_check(std::shared_ptr<const AccessAuthority> authority);

}  // namespace kv3::config
