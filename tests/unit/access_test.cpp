/*
 * Holds the resolved command access table, and the matchers under it, to the literal tables of the
 * oracle. The tests follow the data towards a decision: first the permissions and capabilities,
 * then the table build_access_authority makes of them, then the answers access_check and
 * check_command_access give for a command, label, origin and address. The last two tests take the
 * URL and label patterns alone. The glob helpers spell the oracle's labels as the capabilities do,
 * so both sides compare as plain strings.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <set>

#include "config/access.hpp"
#include "access_oracle.hpp"
#include "lib/window_kinds.hpp"
#include "shell/command_table.hpp"
#include "config/product.hpp"

namespace kv3::config {
namespace {

// The lambda builds the table on the first call and it stays for the rest of the run. Callers get
// a const reference, so no test can change what a later one reads.
const AccessAuthority& authority() {
  static const AccessAuthority a = [] {
    auto built = build_access_authority();
    EXPECT_TRUE(built) << built.error();
    return std::move(*built);
  }();
  return a;
}

// The rest follows the host directly, with no slash put between, so it can start with a port as
// well as a path: ":8443/x" names another port of the same host, "/x" a page on it.
std::string service(std::string_view rest) { return "https://" + std::string(service_host()) + std::string(rest); }

// The label patterns of each group of windows the oracle grants commands to,
// in the order of the capabilities that grant them.
std::vector<std::string> controls_globs() { return {std::string(oracle::kControlsLabel)}; }
// A prefix "workspace-" becomes the glob "workspace-*". The order of the prefixes is kept because
// the tests compare these lists element by element with the windows of a capability and of a table
// entry.
std::vector<std::string> workspace_group_globs() {
  std::vector<std::string> globs;
  for (auto prefix : oracle::kWorkspaceGroupPrefixes) globs.push_back(std::string(prefix) + "*");
  return globs;
}
std::vector<std::string> sheet_globs() { return {std::string(oracle::kSheetPrefix) + "*"}; }

bool refused_everywhere(std::string_view command) {
  return std::ranges::find(oracle::kRefusedEverywhere, command) != std::end(oracle::kRefusedEverywhere);
}

// Looks at the inputs of the resolution, not at its result. Permissions fall into three kinds by
// the start of their id: allow- and deny- ones for a single command, and sets, which hold only
// allowed commands.
TEST(AccessManifest, PermissionsSetsAndCapabilities) {
  const auto own = own_permission_manifest();
  std::set<std::string> with_own_permission;
  int allows = 0, denies = 0;
  for (const auto& [id, p] : own) {
    EXPECT_EQ(id, p.identifier);
    if (id.starts_with("allow-")) {
      ++allows;
      // An ASSERT because the lines below read allow[0], which an empty list does not have.
      ASSERT_EQ(p.allow.size(), 1u) << id;
      with_own_permission.insert(p.allow[0]);
      EXPECT_TRUE(p.deny.empty());
      // Command names are written with underscores and permission ids with dashes. For
      // show_controls the id must be allow-show-controls, and a deny-show-controls must exist
      // beside it.
      std::string dashed = p.allow[0];
      std::replace(dashed.begin(), dashed.end(), '_', '-');
      EXPECT_EQ(id, "allow-" + dashed);
      EXPECT_TRUE(own.count("deny-" + dashed)) << id;
    } else if (id.starts_with("deny-")) {
      ++denies;
      EXPECT_TRUE(p.allow.empty());
      EXPECT_EQ(p.deny.size(), 1u);
    } else {
      EXPECT_TRUE(p.deny.empty());
    }
  }
  // The loop has shown that each allow- permission has its deny- partner. Equal totals then leave
  // no room for a deny- permission without an allow- one.
  EXPECT_EQ(denies, allows);
  EXPECT_EQ(own.at("workspace-reply").allow.front(), "show_controls");
  std::set<std::string> controls_grants;
  for (const auto& g : oracle::kOwnGrants)
    if (g.controls) controls_grants.insert(std::string(g.command));
  const auto& control_panel = own.at("control-panel").allow;
  // Both sides are sets because only membership counts: control-panel must hold exactly the
  // commands whose oracle row has controls set, in whatever order it lists them.
  EXPECT_EQ(std::set<std::string>(control_panel.begin(), control_panel.end()), controls_grants);

  // Every other permission is a set: one a capability grants (the resolved
  // table holds its commands to the oracle), or one none grants, which keeps
  // commands that are refused everywhere; each of those is kept by one.
  std::set<std::string> granted;
  for (const auto& cap : capabilities()) granted.insert(cap.permissions.begin(), cap.permissions.end());
  std::set<std::string_view> kept_in_sets_granted_nowhere;
  for (const auto& [id, p] : own) {
    if (id.starts_with("allow-") || id.starts_with("deny-") || granted.count(id)) continue;
    // A set outside the capabilities may also list commands that are granted elsewhere; the loop
    // skips those. One refused command is enough to give the set its reason to exist.
    size_t refused = 0;
    for (const auto& command : p.allow) {
      if (!refused_everywhere(command)) continue;
      ++refused;
      // What goes in is the oracle's own element, not the manifest's string, so the result
      // compares directly with the oracle's list. The find cannot miss, since refused_everywhere
      // has just found the same name.
      kept_in_sets_granted_nowhere.insert(*std::ranges::find(oracle::kRefusedEverywhere, command));
    }
    EXPECT_GT(refused, 0u) << id << ": a set no capability grants, holding no command refused everywhere";
  }
  EXPECT_EQ(kept_in_sets_granted_nowhere, std::set<std::string_view>(std::begin(oracle::kRefusedEverywhere),
                                                                     std::end(oracle::kRefusedEverywhere)));

  // Every command a permission names is one the handler knows, and vice versa;
  // each has an allow- and a deny- permission of its own but two.
  std::set<std::string> named;
  for (const auto& [id, p] : own) {
    named.insert(p.allow.begin(), p.allow.end());
    named.insert(p.deny.begin(), p.deny.end());
  }
  std::set<std::string> handled;
  for (const auto& spec : lib::command_table()) handled.insert(std::string(spec.name));
  EXPECT_EQ(named, handled);
  std::set<std::string> expected_own = handled;
  // These two are reached through sets alone. Taking them out before the comparison means the test
  // fails if either one gains an allow- permission of its own, while the check above still wants
  // them named somewhere.
  expected_own.erase("recover_workspace");
  expected_own.erase("set_startup_fullscreen");
  EXPECT_EQ(with_own_permission, expected_own);

  // Vectors compare in order, so the host names must stand in the oracle's order and not merely be
  // the same names.
  EXPECT_EQ(host_command_names(),
            std::vector<std::string>(std::begin(oracle::kHostCommands), std::end(oracle::kHostCommands)));
  // One capability for each group of windows the oracle grants to.
  std::vector<std::vector<std::string>> windows;
  for (const auto& cap : capabilities()) windows.push_back(cap.windows);
  // An ASSERT because the next line indexes the second capability, and only this equality shows
  // that there is one. The order matters too: controls, workspace group, sheet.
  ASSERT_EQ(windows, (std::vector{controls_globs(), workspace_group_globs(), sheet_globs()}));
  EXPECT_EQ(capabilities()[1].identifier, "kv3-workspace");
}

// The loop walks the resolved names, so it catches a name or entry the oracle lacks. A grant
// missing from the table shows in the counts instead: the size of the table, and own, which must
// reach the number of oracle rows.
TEST(AccessTable, ResolvesToTheLiteralTable) {
  const auto& a = authority();
  // The sum holds only if no name is both an own and a host command. A shared name would take a
  // single key in the map and leave the size one short.
  EXPECT_EQ(a.allowed.size(), std::size(oracle::kOwnGrants) + std::size(oracle::kHostCommands));
  EXPECT_TRUE(a.denied.empty());
  EXPECT_TRUE(a.own_manifest);

  // Every name is in the literal table, with exactly its entries in order.
  size_t own = 0, remote_entries = 0;
  for (const auto& [name, entries] : a.allowed) {
    // Each entry is flattened to its context and its window patterns, each pattern closed by a
    // comma. A local entry for the one pattern controls reads "local:controls,". Comparing these
    // lists checks the number, order and content of the entries at once.
    std::vector<std::string> shape;
    for (const auto& e : entries) {
      std::string s = e.context == CommandAccessEntry::Context::Local ? "local:" : "remote:";
      for (const auto& w : e.windows) s += w.text() + ",";
      shape.push_back(s);
      EXPECT_TRUE(e.webviews.empty());
      if (e.remote) ++remote_entries;
      // The URL pattern and the context must agree: a service-origin entry carries a pattern to
      // test the address with, and a local entry carries none.
      EXPECT_EQ(e.remote != nullptr, e.context == CommandAccessEntry::Context::ServiceOrigin);
    }
    std::vector<std::string> expected;
    auto listed = [](const std::vector<std::string>& globs) {
      std::string out;
      for (const auto& glob : globs) out += glob + ",";
      return out;
    };
    const std::string controls = listed(controls_globs()), group = listed(workspace_group_globs()),
                      sheet = listed(sheet_globs());
    bool found = false;
    // The pushes follow the order of the capabilities, and within the workspace group local comes
    // before remote. A row with controls and workspace_group set but not sheet thus expects three
    // entries: local for controls, local for the group, remote for the group.
    for (const auto& g : oracle::kOwnGrants) {
      if (g.command != name) continue;
      found = true;
      ++own;
      if (g.controls) expected.push_back("local:" + controls);
      if (g.workspace_group) {
        expected.push_back("local:" + group);
        expected.push_back("remote:" + group);
      }
      if (g.sheet) expected.push_back("local:" + sheet);
    }
    // A name without an oracle row of its own can only be a host command, and those have one
    // entry, local to controls. Any other name leaves found false and fails below.
    if (!found) {
      for (auto h : oracle::kHostCommands) found = found || h == name;
      expected.push_back("local:" + controls);
    }
    EXPECT_TRUE(found) << name;
    EXPECT_EQ(shape, expected) << name;
  }
  EXPECT_EQ(own, std::size(oracle::kOwnGrants));
  // A workspace_group row brings exactly one remote entry, so the number of such rows must equal
  // the number of URL patterns met in the loop.
  EXPECT_EQ(remote_entries, static_cast<size_t>(std::ranges::count_if(
                                oracle::kOwnGrants, [](const auto& g) { return g.workspace_group; })));
  // Each service-origin entry holds a pattern of its own.
  EXPECT_NE(a.allowed.at("voice_join")[1].remote, a.allowed.at("voice_leave")[1].remote);
  // Refusal here is the lack of a key. The denied list is empty, so nothing else in the table
  // marks these commands.
  for (auto refused : oracle::kRefusedEverywhere) EXPECT_FALSE(a.allowed.count(std::string(refused))) << refused;
}

TEST(AccessCheck, DecisionsThroughTheHostHook) {
  // The hook takes shared ownership of its authority, so it is given a copy of the static one.
  const auto check = access_check(std::make_shared<const AccessAuthority>(authority()));
  using host::CallOrigin;
  const auto L = CallOrigin::Local, R = CallOrigin::Remote;
  const std::string page = service("/org/qdr-corp/kv-3");
  // Label and origin have to fit the same entry of the command. show_controls is granted locally
  // to controls and remotely to the workspace group, so controls with a local page passes and
  // workspace-qdr-corp with a service page passes, but controls with that same service page does
  // not: neither entry covers both halves.
  const struct {
    const char* command;
    const char* label;
    CallOrigin origin;
    std::string url;
    bool admitted;
  } cases[] = {
      // Any service page passes the table; the caller check decides on the path.
      {"voice_join", "workspace-qdr-corp", R, service("/anything/else?x#y"), true},
      {"voice_join", "workspace-qdr-corp", L, "", true},
      {"voice_join", "game-overlay-qdr", R, service("/game-overlay"), true},
      {"voice_join", "radio-display-qdr-corp", R, page, true},
      {"voice_join", "radio-overlay-qdr-corp", R, page, false},
      {"voice_join", "station-qdr-corp__mission__123e4567-e89b-12d3-a456-426614174000", R, page, false},
      {"radio_view_action", "radio-overlay-qdr-corp", R, page, false},
      {"voice_join", "controls", L, "", false},
      {"show_controls", "controls", L, "", true},
      {"show_controls", "workspace-qdr-corp", R, page, true},
      {"show_controls", "controls", R, page, false},
      {"private_radio", "kv3-private-sheet-workspace-qdr-corp", L, "", true},
      {"private_radio", "kv3-private-sheet-workspace-qdr-corp", R, page, false},
      {"private_radio", "workspace-qdr-corp", R, page, false},
      {"close_private_radio", "kv3-private-sheet-x", L, "", true},
      // Origins: another host, http, another port refused; 443 written out and user info pass.
      {"voice_status", "workspace-qdr-corp", R, "https://evil.example/org/qdr-corp/kv-3", false},
      {"voice_status", "workspace-qdr-corp", R, "http://" + std::string(service_host()) + "/org/qdr-corp/kv-3", false},
      {"voice_status", "workspace-qdr-corp", R, service(":8443/org/qdr-corp/kv-3"), false},
      {"voice_status", "workspace-qdr-corp", R, service(":443/org/qdr-corp/kv-3"), true},
      {"voice_status", "workspace-qdr-corp", R, "https://u:p@" + std::string(service_host()) + "/x", true},
      {"voice_status", "workspace-qdr-corp", R, "not a url", false},
      {"voice_status", "workspace-qdr-corp", R, "", false},
      // Labels: an empty slug matches the glob; case and extra text do not.
      {"voice_status", "workspace-", R, page, true},
      {"get_installation", "Controls", L, "", false},
      {"voice_status", "Workspace-x", R, page, false},
      {"get_installation", "controls-2", L, "", false},
      {"get_installation", "controls", L, "", true},
      {"recover_workspace", "controls", L, "", true},
      // Granted to nobody.
      {"open_mission_station", "workspace-qdr-corp", R, page, false},
      {"save_workspace_file", "workspace-qdr-corp", L, "", false},
      {"set_startup_fullscreen", "controls", L, "", false},
      {"game_status", "workspace-qdr-corp", R, page, false},
      {"companion_status", "controls", L, "", false},
      {"companion_pair", "workspace-qdr-corp", R, page, false},
      // Unknown names and near misses.
      {"no_such_command", "controls", L, "", false},
      {"Voice_join", "workspace-qdr-corp", R, page, false},
      {"voice_join ", "workspace-qdr-corp", R, page, false},
      // Host commands: controls with its local page only.
      {"window.title", "workspace-qdr-corp", R, page, false},
      {"window.title", "workspace-qdr-corp", L, "", false},
      {"window.title", "controls", L, "", true},
      {"window.title", "controls", R, page, false},
      {"event.listen", "kv3-private-sheet-workspace-qdr-corp", L, "", false},
  };
  for (const auto& c : cases) {
    auto s = check(c.label, c.url, c.origin, c.command);
    EXPECT_EQ(s.ok(), c.admitted) << c.command << " from " << c.label << " at " << c.url;
    if (!s.ok()) {
      // The text repeats the command exactly as it was passed, trailing space included, and is the
      // same whether the name is unknown, the window is wrong or the address does not fit.
      EXPECT_EQ(s.error(), "Command " + std::string(c.command) + " not allowed by ACL");
    }
  }
  // The launcher page's update flow in `controls`.
  for (const char* step :
       {"app.version", "event.listen", "updater.check", "updater.download", "updater.install", "process.restart"})
    EXPECT_TRUE(check("controls", "", L, step)) << step;
}

// Runs the full product of names and labels, where the test above picks single cases. Each pair is
// asked three times: from a local page, from a service page and from a page on another host.
TEST(AccessCheck, AgreesWithTheLiteralTableForEveryNameAndWindowKind) {
  std::vector<std::string> names;
  for (const auto& spec : lib::command_table()) names.emplace_back(spec.name);
  for (auto h : oracle::kHostCommands) names.emplace_back(h);
  // A label of every window kind, and two that are none.
  std::vector<std::string> labels{"controls", "other"};
  // The labels come from the list of window kinds, so a new kind joins the product without a
  // change here, and the oracle must then have the right answer for it.
  for (const auto& kind : lib::window_kinds()) labels.push_back(std::string(kind.label_prefix) + "qdr-corp");
  // The bool tells the oracle whether the address is on the service origin. admits takes that
  // answer in place of a URL, so the parsing is exercised on the checked side only.
  const std::pair<std::string, bool> remotes[] = {{service("/org/qdr-corp/kv-3"), true},
                                                  {"https://other.example/", false}};
  for (const auto& name : names) {
    for (const auto& label : labels) {
      EXPECT_EQ(check_command_access(authority(), name, label, label, host::CallOrigin::Local, "").ok(),
                oracle::admits(name, label, true, false))
          << name << " " << label;
      for (const auto& [url, on_origin] : remotes)
        EXPECT_EQ(check_command_access(authority(), name, label, label, host::CallOrigin::Remote, url).ok(),
                  oracle::admits(name, label, false, on_origin))
            << name << " " << label << " " << url;
    }
  }
}

TEST(ServiceOriginPattern, MatchesThePagesOfTheServiceOrigin) {
  auto pattern = service_origin_pattern();
  ASSERT_TRUE(pattern);
  // The first star opens the result, the second follows the pointer to the pattern. The reference
  // is good as long as pattern lives.
  const RemoteUrlPattern& p = **pattern;
  EXPECT_EQ(p.source(), "https://" + std::string(service_host()));
  EXPECT_FALSE(p.component(RemoteUrlPattern::Port).any);
  // An empty port literal stands for the default port of the scheme. That is why the rows below
  // accept ":443" written out and refuse ":8443".
  EXPECT_EQ(p.component(RemoteUrlPattern::Port).literal, "");
  EXPECT_TRUE(p.component(RemoteUrlPattern::Pathname).any);

  std::string host(service_host()), upper;
  // toupper is defined only for values an unsigned char can hold and for EOF, so a char that may
  // be negative is cast first.
  for (char c : host) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Letter case and user info do not matter, but the host must match from end to end. For a host
  // a.b.c the substr row gives b.c, the parent domain, which is refused just like a name in front,
  // a name behind, a trailing dot or an encoded one.
  const struct {
    std::string url;
    bool matches;
  } cases[] = {
      {"https://" + host + "/a/b?c=d#e", true},
      {"https://" + host, true},
      {"https://" + host + "/", true},
      {"https://" + upper + "/x", true},
      {"https://" + host + ":443/x", true},
      {"https://user:pw@" + host + "/x", true},
      {"http://" + host + "/", false},
      {"https://" + host + ":8443/", false},
      {"wss://" + host + "/", false},
      {"https://x." + host + "/", false},
      {"https://" + host + ".evil.example/", false},
      {"https://" + host.substr(host.find('.') + 1) + "/", false},
      {"https://" + host + "./", false},
      {"https://" + host + "%2e/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(p.test(c.url), c.matches) << c.url;

  // Constructor strings: "/" and empty parts widen to "*"; other syntax is refused.
  auto with_path = RemoteUrlPattern::compile("HTTPS://Example.COM:443/?#");
  ASSERT_TRUE(with_path);
  // Scheme and host were given in mixed case and the port as 443, yet a plain lower-case address
  // without a port matches: compile normalizes these parts.
  EXPECT_TRUE(with_path->test("https://example.com/any?x#y"));
  auto narrow = RemoteUrlPattern::compile("https://example.com:8080/only");
  ASSERT_TRUE(narrow);
  // A path longer than "/" stays literal, while the query the string left out is open. So
  // "/only?q" matches and "/other" does not.
  EXPECT_TRUE(narrow->test("https://example.com:8080/only?q"));
  EXPECT_FALSE(narrow->test("https://example.com:8080/other"));
  // A string compile cannot take gives a failure, not a wider pattern: ":id" is a named group in
  // URL pattern syntax, and "example.com" has no scheme.
  EXPECT_FALSE(RemoteUrlPattern::compile("https://example.com/:id"));
  EXPECT_FALSE(RemoteUrlPattern::compile("example.com"));
}

// A star takes any run of characters, the empty one included, and the rest must match with its
// case. On aXbYbc, a*b*c can match with the first star taking X and the second Yb, which leaves
// the final c. On abd nothing is left for the c, so it fails.
TEST(LabelPattern, GlobOverWholeLabels) {
  const struct {
    const char* glob;
    const char* label;
    bool matches;
  } cases[] = {
      {"workspace-*", "workspace-", true},  {"workspace-*", "workspace-a-b", true}, {"workspace-*", "workspace", false},
      {"workspace-*", "xworkspace-a", false}, {"controls", "controls", true},       {"controls", "controls-2", false},
      {"controls", "Controls", false},      {"a*b*c", "aXbYbc", true},              {"a*b*c", "aXbYc", true},
      {"a*b*c", "abd", false},              {"*", "", true},                        {"a**", "a", true},
  };
  for (const auto& c : cases) {
    auto p = LabelPattern::compile(c.glob);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->matches(c.label), c.matches) << c.glob << " ~ " << c.label;
  }
}

}  // namespace
}  // namespace kv3::config
