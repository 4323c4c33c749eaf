/*
 * Decides which windows and pages may call which commands. Constant tables of commands become
 * permission manifests, and capabilities tie permission names to window label patterns and to
 * local or service-origin pages. build_access_authority joins the two into lists of entries per
 * command, one table for allowing and one for denying. check_command_access answers each call from
 * these tables: a fitting deny entry refuses, otherwise at least one allow entry must fit, so a
 * command in neither table is refused. access_check packs that decision into the callback the host
 * takes.
 */
#include "config/access.hpp"

#include <set>

#include "config/product.hpp"
#include "config/window_labels.hpp"

namespace kv3::config {
namespace {

// Commands with an allow-/deny- permission of their own (all but
// recover_workspace and set_startup_fullscreen).
const std::vector<std::string> kSingleCommandPermissions = {
    "acknowledge_restart", "broadcast_audio_owner", "cancel_zadider_sign_in", "cancel_restart",
    "close_private_radio", "companion_host", "companion_pair", "companion_route", "companion_status",
    "companion_stop", "focus_workspace", "forget_zadider_session", "game_change", "game_connect",
    "game_overlay_action", "game_overlay_display", "game_overlay_displays", "game_overlay_screen_watch",
    "game_overlay_shortcut", "game_read_screen", "game_session_logs", "game_status", "game_watch_screen",
    "get_installation", "get_rendering_preferences", "get_workspaces", "open_downloads", "open_game_overlay",
    "open_mission_station", "open_private_radio", "open_radio_view", "open_workspace", "prepare_restart",
    "private_radio", "radio_location_connect", "radio_location_status", "radio_view_action",
    "restart_for_rendering", "resume_zadider_session", "save_workspace_file", "second_screen_action",
    "second_screen_displays", "set_gpu_acceleration", "show_controls", "voice_control", "voice_join",
    "voice_leave", "voice_status", "voice_update_scope",
};

// A bundle of commands granted under one name. A command may stand in several sets, as
// show_controls does, and is allowed through whichever of them a capability names.
struct PermissionSet {
  const char* identifier;
  std::vector<std::string> commands;
};

// A set takes effect only when a capability lists its identifier. recover_workspace has no allow-
// permission of its own, so control-panel is what grants it. Identifiers must be unique, because
// the manifest is filled with emplace, which keeps the first entry and drops a later one without
// an error.
const std::vector<PermissionSet> kPermissionSets = {
    {"control-panel",
     {"get_installation", "open_downloads", "open_workspace", "focus_workspace", "recover_workspace", "show_controls",
      "prepare_restart", "cancel_restart", "get_workspaces"}},
    {"private-radio-sheet-actions", {"private_radio", "close_private_radio"}},
    {"kv3-location", {"radio_location_connect", "radio_location_status"}},
    {"kv3-overlay",
     {"open_game_overlay", "game_overlay_action", "game_overlay_displays", "game_overlay_display",
      "game_overlay_shortcut"}},
    {"kv3-session",
     {"show_controls", "acknowledge_restart", "resume_zadider_session", "forget_zadider_session",
      "cancel_zadider_sign_in", "get_rendering_preferences", "set_gpu_acceleration", "restart_for_rendering"}},
    {"workspace-voice",
     {"second_screen_displays", "second_screen_action", "broadcast_audio_owner", "open_radio_view",
      "radio_view_action", "voice_status", "voice_join", "voice_leave", "voice_control", "voice_update_scope",
      "open_private_radio"}},
    {"workspace-game",
     {"companion_status", "companion_host", "companion_pair", "companion_stop", "companion_route",
      "game_read_screen", "game_status", "game_connect", "game_change", "game_session_logs", "open_game_overlay",
      "game_overlay_action", "game_overlay_displays", "game_overlay_display", "game_overlay_shortcut",
      "game_overlay_screen_watch", "game_watch_screen"}},
    {"workspace-reply",
     {"show_controls", "open_mission_station", "acknowledge_restart", "set_startup_fullscreen",
      "resume_zadider_session", "forget_zadider_session", "cancel_zadider_sign_in", "save_workspace_file",
      "get_rendering_preferences", "set_gpu_acceleration", "restart_for_rendering"}},
};

// The host's own commands, by permission.
struct HostGroup {
  // The key in the host manifest. Capabilities write it with "host:" in front, which
  // build_access_authority cuts off before the lookup.
  const char* permission;
  std::vector<std::string> commands;
};

// Built on first use and then kept for the life of the program, so callers may hold the reference.
const std::vector<HostGroup>& host_groups() {
  static const std::vector<HostGroup> groups = {
      {"application",
       {"app.version", "app.name", "app.identifier", "app.bundle_type", "app.host_version", "app.register_listener",
        "app.remove_listener", "app.supports_multiple_windows"}},
      {"events", {"event.listen", "event.unlisten", "event.emit", "event.emit_to"}},
      {"images", {"image.new", "image.from_bytes", "image.from_path", "image.rgba", "image.size"}},
      {"menus",
       {"menu.new", "menu.append", "menu.prepend", "menu.insert", "menu.remove", "menu.remove_at", "menu.items",
        "menu.get", "menu.popup", "menu.create_default", "menu.set_as_app_menu", "menu.set_as_window_menu",
        "menu.set_as_windows_menu_for_macos", "menu.set_as_help_menu_for_macos", "menu.text", "menu.set_text",
        "menu.is_enabled", "menu.set_enabled", "menu.set_accelerator", "menu.is_checked", "menu.set_checked",
        "menu.set_icon"}},
      {"paths",
       {"path.resolve_directory", "path.resolve", "path.normalize", "path.join", "path.dirname", "path.extname",
        "path.basename", "path.is_absolute"}},
      {"resources", {"resources.close"}},
      {"tray",
       {"tray.new", "tray.get_by_id", "tray.remove_by_id", "tray.set_icon", "tray.set_menu", "tray.set_tooltip",
        "tray.set_title", "tray.set_visible", "tray.set_temp_dir_path", "tray.set_icon_as_template",
        "tray.set_icon_with_template_flag", "tray.set_show_menu_on_left_click"}},
      {"webviews", {"webview.all", "webview.position", "webview.size", "webview.toggle_devtools"}},
      {"windows",
       {"window.all", "window.scale_factor", "window.inner_position", "window.outer_position", "window.inner_size",
        "window.outer_size", "window.is_fullscreen", "window.is_minimized", "window.is_maximized",
        "window.is_focused", "window.is_decorated", "window.is_resizable", "window.is_maximizable",
        "window.is_minimizable", "window.is_closable", "window.is_visible", "window.is_enabled",
        "window.is_always_on_top", "window.title", "window.theme", "window.current_monitor",
        "window.primary_monitor", "window.monitor_from_point", "window.available_monitors",
        "window.cursor_position", "window.activity_name", "window.scene_identifier", "window.toggle_maximize"}},
      {"updater-check", {"updater.check"}},
      {"updater-download", {"updater.download"}},
      {"updater-install", {"updater.install"}},
      {"process-restart", {"process.restart"}},
  };
  return groups;
}

// The label pattern of every window whose label starts with `prefix`.
std::string starting_with(std::string_view prefix) { return std::string(prefix) + "*"; }

// Turns a command name into the form used in permission names: open_radio_view gives
// open-radio-view, and so allow-open-radio-view.
std::string dashed(std::string_view command) {
  std::string out(command);
  for (char& c : out)
    if (c == '_') c = '-';
  return out;
}

// Pattern syntax beyond a literal and a lone "*" is not needed here.
Result<RemoteUrlPattern::Component> compile_component(std::string_view text, bool lower) {
  // Only a text that is exactly "*" is a wildcard. A star inside a longer text, such as "/a*",
  // reaches the loop below and fails the pattern, so it is never taken for a literal star.
  if (text == "*") return RemoteUrlPattern::Component{true, {}};
  for (char c : text)
    if (c == '*' || c == ':' || c == '(' || c == ')' || c == '{' || c == '}' || c == '\\' || c == '+' || c == '?')
      return fail("unsupported URL pattern syntax in \"" + std::string(text) + "\"");
  std::string literal(text);
  // Matching compares bytes, so the pattern is folded here once, for ASCII letters only. A tested
  // value that still holds capitals in such a component does not match.
  if (lower)
    for (char& c : literal)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return RemoteUrlPattern::Component{false, std::move(literal)};
}

// An empty literal matches only an empty value; this is how a pattern without a port turns away a
// URL that carries one.
bool component_matches(const RemoteUrlPattern::Component& c, std::string_view value) {
  return c.any || c.literal == value;
}

}  // namespace

// Each single command yields two permissions: allow- with the command in the allow list and deny-
// with it in the deny list. The sets share the same key space and only allow.
PermissionManifest own_permission_manifest() {
  PermissionManifest m;
  for (const auto& command : kSingleCommandPermissions) {
    const std::string id = dashed(command);
    m.emplace("allow-" + id, Permission{"allow-" + id, {command}, {}});
    m.emplace("deny-" + id, Permission{"deny-" + id, {}, {command}});
  }
  for (const auto& set : kPermissionSets) m.emplace(set.identifier, Permission{set.identifier, set.commands, {}});
  return m;
}

// Keys are the bare group names, without the "host:" that capabilities put in front.
PermissionManifest host_permission_manifest() {
  PermissionManifest m;
  for (const auto& g : host_groups()) m.emplace(g.permission, Permission{g.permission, g.commands, {}});
  return m;
}

// The commands of all host groups in table order, flattened once. Nothing removes duplicates, so a
// command placed in two groups would appear twice.
const std::vector<std::string>& host_command_names() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (const auto& g : host_groups()) out.insert(out.end(), g.commands.begin(), g.commands.end());
    return out;
  }();
  return names;
}

// build_access_authority keeps pointers to these elements while it works and compares them by
// address, so the list must stay one fixed object and not be rebuilt per call. Only kv3-workspace
// sets both page flags and therefore gets a local and a service-origin entry per command; the
// other two get one each.
const std::vector<Capability>& capabilities() {
  static const std::vector<Capability> caps = [] {
    Capability controls{"local-controls", {std::string(kControlsLabel)}, true, false, {"control-panel"}};
    // Takes in the whole host table, so a group added to host_groups is granted to local-controls
    // with no further edit. The other capabilities name no host permission.
    for (const auto& g : host_groups()) controls.permissions.push_back("host:" + std::string(g.permission));
    return std::vector<Capability>{
        controls,
        {"kv3-workspace",
         {starting_with(kGameOverlayLabelPrefix), starting_with(kRadioDisplayLabelPrefix),
          starting_with(kWorkspaceLabelPrefix)},
         true,
         true,
         {"kv3-session", "kv3-overlay", "kv3-location", "workspace-voice"}},
        {"private-radio-sheet",
         {starting_with(kPrivateSheetLabelPrefix)},
         true,
         false,
         {"private-radio-sheet-actions"}},
    };
  }();
  return caps;
}

// ---- label patterns ----

Result<LabelPattern> LabelPattern::compile(std::string_view glob) {
  // An empty pattern could match only an empty label, so it is refused as a mistake in the table.
  if (glob.empty()) return fail("empty label pattern");
  LabelPattern p;
  p.text_ = std::string(glob);
  return p;
}

// The pattern must cover the whole label, byte for byte and with case respected; "*" stands for
// any run of characters, the empty one included.
bool LabelPattern::matches(std::string_view label) const {
  // Iterative glob with one backtrack point: linear in practice, never recursive.
  std::string_view pat = text_;
  size_t p = 0, l = 0, star = std::string_view::npos, mark = 0;
  while (l < label.size()) {
    if (p < pat.size() && pat[p] == '*') {
      // The star is tested before the literal comparison, so a "*" in the label cannot use it up
      // as an ordinary character. It first stands for nothing, and mark remembers where its run
      // began.
      star = p++;
      mark = l;
    } else if (p < pat.size() && pat[p] == label[l]) {
      ++p;
      ++l;
    } else if (star != std::string_view::npos) {
      // On a mismatch the latest star swallows one more character and matching resumes behind it.
      // For "a*bc" against "abbc", the first b matches, c fails against the second b, mark goes
      // from 1 to 2, and the remaining "bc" then matches.
      p = star + 1;
      l = ++mark;
    } else {
      return false;
    }
  }
  while (p < pat.size() && pat[p] == '*') ++p;
  // Trailing stars were skipped because they match the empty rest, so "a*" accepts "a". Other
  // pattern text left over means the label ended too early, as with pattern "ab" and label "a".
  return p == pat.size();
}

// ---- URL patterns ----

Result<RemoteUrlPattern> RemoteUrlPattern::compile(std::string_view source) {
  const size_t sep = source.find("://");
  if (sep == std::string_view::npos || sep == 0) return fail("URL pattern without a scheme: " + std::string(source));
  std::string_view protocol = source.substr(0, sep), rest = source.substr(sep + 3);
  std::optional<std::string_view> port, path, search, hash;
  // The parts are cut from the back because later ones may contain the separators of earlier ones:
  // a "?" after "#" belongs to the hash, a "/" after "?" to the search, a ":" after "/" to the
  // path. From "a:8443/b?c#d" come hash "d", search "c", path "/b", port "8443" and host "a".
  if (auto h = rest.find('#'); h != std::string_view::npos) {
    hash = rest.substr(h + 1);
    rest = rest.substr(0, h);
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    search = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  if (auto s = rest.find('/'); s != std::string_view::npos) {
    path = rest.substr(s);
    rest = rest.substr(0, s);
  }
  // The path is already cut off, so an "@" there is no obstacle. In the host part it would
  // otherwise end up in the host literal, since compile_component lets it through.
  if (rest.find('@') != std::string_view::npos) return fail("URL pattern with user information");
  if (auto c = rest.find(':'); c != std::string_view::npos) {
    port = rest.substr(c + 1);
    rest = rest.substr(0, c);
  }
  std::string_view hostname = rest;
  if (hostname.empty()) return fail("URL pattern without a host name");
  // A host name without a port pins the port to the empty string.
  if (!port) port = std::string_view();
  // A missing or empty search or hash places no limit on the URL, and neither does a path of just
  // "/". A pattern that is only an origin thus covers all its pages, while one ending in "/b"
  // covers the path "/b" alone.
  if (!search || search->empty()) search = "*";
  if (!hash || hash->empty()) hash = "*";
  if (!path || path->empty() || *path == "/") path = "*";

  RemoteUrlPattern out;
  out.source_ = std::string(source);
  std::string lower_protocol(protocol);
  for (char& ch : lower_protocol)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  std::string port_text(*port);
  // test() gives an empty port for a URL that has none, so a default port written out is reduced
  // to the same form: https with 443 compiles like https with no port.
  if (auto def = default_port(lower_protocol); def && port_text == std::to_string(*def)) port_text.clear();

  // The flag asks for lower case, set for scheme and host only; path, search and hash keep their
  // case. The views point into source and the two local strings above, which must outlive this
  // table.
  const std::pair<Part, std::pair<std::string_view, bool>> parts[] = {
      {Protocol, {lower_protocol, true}}, {Username, {"*", false}}, {Password, {"*", false}},
      {Hostname, {hostname, true}},       {Port, {port_text, false}}, {Pathname, {*path, false}},
      {Search, {*search, false}},         {Hash, {*hash, false}},
  };
  for (const auto& [part, text] : parts) {
    auto c = compile_component(text.first, text.second);
    if (!c) return c.failure();
    out.parts_[part] = *c;
  }
  return out;
}

// Every component must match. Absent optional parts count as empty text, which a wildcard accepts
// and a non-empty literal does not.
bool RemoteUrlPattern::test(const Url& url) const {
  return component_matches(parts_[Protocol], url.scheme) && component_matches(parts_[Username], url.username) &&
         component_matches(parts_[Password], url.password) &&
         component_matches(parts_[Hostname], url.host.value_or("")) &&
         component_matches(parts_[Port], url.port ? std::to_string(*url.port) : std::string()) &&
         component_matches(parts_[Pathname], url.path) &&
         component_matches(parts_[Search], url.query.value_or("")) &&
         component_matches(parts_[Hash], url.fragment.value_or(""));
}

// An address that does not parse matches no pattern, not even one made of wildcards.
bool RemoteUrlPattern::test(std::string_view address) const {
  auto url = parse_url(address);
  return url && test(*url);
}

Result<std::shared_ptr<const RemoteUrlPattern>> service_origin_pattern() {
  auto pattern = RemoteUrlPattern::compile(service_origin());
  if (!pattern) return pattern.failure();
  return std::make_shared<const RemoteUrlPattern>(std::move(*pattern));
}

// ---- the resolved table ----

Result<AccessAuthority> build_access_authority() {
  // Works in two passes: first it notes for each command the capabilities that allow or deny it,
  // then it expands each of those into entries with compiled patterns. Any failure abandons the
  // whole result, so no half-filled authority is returned.
  AccessAuthority authority;
  authority.manifests.emplace(std::string(kOwnManifestKey), own_permission_manifest());
  authority.manifests.emplace(std::string(kHostManifestKey), host_permission_manifest());

  // Which capabilities allow (deny) each command, in capability order.
  std::map<std::string, std::vector<const Capability*>, std::less<>> allows, denies;
  for (const auto& cap : capabilities()) {
    for (const auto& id : cap.permissions) {
      const bool host_permission = id.starts_with("host:");
      const auto& manifest = authority.manifests.at(std::string(host_permission ? kHostManifestKey : kOwnManifestKey));
      // The 5 is the length of "host:"; "host:events" is looked up as "events" in the host
      // manifest, other names whole in the program's own.
      auto it = manifest.find(std::string_view(id).substr(host_permission ? 5 : 0));
      // A misspelt name stops the build instead of being passed over, which would silently lose a
      // grant or a denial.
      if (it == manifest.end()) return fail("capability " + cap.identifier + " names an unknown permission " + id);
      auto add = [&](auto& table, const std::vector<std::string>& commands) {
        for (const auto& command : commands) {
          auto& list = table[command];
          // Looking at the last element is enough to avoid duplicates, because capabilities are
          // handled one after another and repeats of the same one are therefore adjacent.
          if (list.empty() || list.back() != &cap) list.push_back(&cap);
        }
      };
      add(allows, it->second.allow);
      add(denies, it->second.deny);
    }
  }

  // Entries per name in byte order; per capability its local entry, then its
  // service-origin entry, each with patterns of its own.
  auto build = [](const std::map<std::string, std::vector<const Capability*>, std::less<>>& grants,
                  AccessTable& table) -> Status {
    for (const auto& [command, caps] : grants) {
      // For show_controls the allowing capabilities are local-controls, with one page flag, and
      // kv3-workspace, with both, which makes three entries.
      std::vector<CommandAccessEntry> entries;
      for (const Capability* cap : caps) {
        for (auto context : {CommandAccessEntry::Context::Local, CommandAccessEntry::Context::ServiceOrigin}) {
          const bool wanted = context == CommandAccessEntry::Context::Local ? cap->local : cap->service_origin;
          if (!wanted) continue;
          CommandAccessEntry entry;
          entry.context = context;
          for (const auto& glob : cap->windows) {
            auto pattern = LabelPattern::compile(glob);
            if (!pattern) return pattern.failure();
            entry.windows.push_back(*pattern);
          }
          if (context == CommandAccessEntry::Context::ServiceOrigin) {
            auto pattern = service_origin_pattern();
            if (!pattern) return pattern.failure();
            entry.remote = *pattern;
          }
          entries.push_back(std::move(entry));
        }
      }
      table.emplace(command, std::move(entries));
    }
    return {};
  };
  if (auto s = build(allows, authority.allowed); !s) return s.failure();
  if (auto s = build(denies, authority.denied); !s) return s.failure();
  authority.own_manifest = true;
  return authority;
}

std::string acl_refusal(std::string_view command) { return "Command " + std::string(command) + " not allowed by ACL"; }

// On success the list is never empty, and its pointers lead into authority, so they hold only
// while that object lives and its tables stay unchanged.
Result<std::vector<const CommandAccessEntry*>> check_command_access(const AccessAuthority& authority,
                                                                    std::string_view command,
                                                                    std::string_view window_label,
                                                                    std::string_view webview_label,
                                                                    host::CallOrigin origin,
                                                                    std::string_view page_url) {
  // The page address is parsed once, for every remote entry.
  std::optional<Url> url;
  // If the address does not parse, url stays empty and no service-origin entry can fit, so the
  // remote call is refused.
  if (origin == host::CallOrigin::Remote) url = parse_url(page_url);
  auto fits = [&](const CommandAccessEntry& e) {
    // The two contexts never stand in for each other: a local entry does not admit a remote page,
    // and a service-origin entry needs a remote call whose address passes its pattern. For local
    // calls the address is not looked at.
    const bool context_ok = e.context == CommandAccessEntry::Context::Local
                                ? origin == host::CallOrigin::Local
                                : origin == host::CallOrigin::Remote && url && e.remote && e.remote->test(*url);
    if (!context_ok) return false;
    // One matching label of either kind is enough. An entry with no patterns at all fits nothing.
    for (const auto& p : e.webviews)
      if (p.matches(webview_label)) return true;
    for (const auto& p : e.windows)
      if (p.matches(window_label)) return true;
    return false;
  };
  // Denials come first and outweigh any allowance. They pass through the same fits test, so a
  // denial holds only for the windows and pages its entry names.
  if (auto denied = authority.denied.find(command); denied != authority.denied.end()) {
    for (const auto& e : denied->second)
      if (fits(e)) return fail(acl_refusal(command));
  }
  std::vector<const CommandAccessEntry*> admitting;
  if (auto allowed = authority.allowed.find(command); allowed != authority.allowed.end()) {
    for (const auto& e : allowed->second)
      if (fits(e)) admitting.push_back(&e);
  }
  // Commands without a table entry also end here, with the same message as a denial.
  if (admitting.empty()) return fail(acl_refusal(command));
  return admitting;
}

host::AccessCheck access_check(std::shared_ptr<const AccessAuthority> authority) {
  // The callback shares ownership, so the authority lives as long as any copy of the callback. The
  // pointer must not be null, as each call dereferences it.
  return [authority = std::move(authority)](const std::string& label, const std::string& page_url,
                                            host::CallOrigin origin, const std::string& command) -> Status {
    // The host gives a single label, which serves as both window and webview label.
    auto admitted = check_command_access(*authority, command, label, label, origin, page_url);
    if (!admitted) return admitted.failure();
    return {};
  };
}

}  // namespace kv3::config
