/*
 * Turns links into the path of a case page and brings the public workspace window to it. An event
 * goes from on_deep_link through parsing and deep_link_target to open_public_workspace, whose
 * single task calls open_case_link. The start opens its window through open_start_workspace, and
 * acts given to after_start_opening meanwhile are held back in the shared StartOpening state.
 */
#include "shell/deep_links.hpp"

#include <algorithm>
#include <cctype>
#include <utility>

#include "config/product.hpp"
#include "kv3/base/json_strict.hpp"
#include "kv3/base/uuid.hpp"
#include "lib/controls.hpp"
#include "shell/window_builder.hpp"

namespace kv3::lib {

std::optional<std::string> deep_link_target(const Url& url) {
  if (url.scheme != config::kDeepLinkScheme) return std::nullopt;
  if (!url.host || *url.host != "case") return std::nullopt;
  if (!url.username.empty() || !url.password.empty()) return std::nullopt;
  if (url.port) return std::nullopt;
  if (url.query || url.fragment) return std::nullopt;
  // One slash and the 36 characters of a UUID with hyphens, so a trailing slash or a second
  // segment is refused.
  if (url.path.size() != 37 || url.path.front() != '/') return std::nullopt;
  std::string id = url.path.substr(1);
  if (!is_uuid_text(id)) return std::nullopt;
  std::transform(id.begin(), id.end(), id.begin(), [](unsigned char c) { return std::tolower(c); });
  return std::string(kPublicWorkspacePath) + "?case=" + id;
}

void on_deep_link_urls(host::App& app, const std::vector<std::string>& urls) {
  std::vector<Url> parsed;
  for (const auto& text : urls) {
    auto url = parse_url(text);
    if (!url) return;  // one bad element voids the whole event
    parsed.push_back(std::move(*url));
  }
  for (const auto& url : parsed) {
    if (auto target = deep_link_target(url)) {
      open_public_workspace(app, *target);
      return;
    }
  }
}

void on_deep_link(host::App& app, const std::string& payload) {
  auto doc = parse_json_strict(payload);
  if (!doc || !doc->is_array()) return;
  std::vector<std::string> urls;
  for (const auto& element : *doc) {
    if (!element.is_string()) return;
    urls.push_back(element.get<std::string>());
  }
  on_deep_link_urls(app, urls);
}

// One task at a time: tasks of their own would each wait for the main thread
// and could navigate the window in any order.
void open_public_workspace(host::App& app, const std::string& path) {
  // `next` and `opening` change under one lock, so a link either reaches the running task or
  // starts a new one. If B and C arrive while A opens, C overwrites B and the task opens A, then
  // C.
  auto& links = app.state<StartOpening>().links;
  const bool idle = links.with([&](auto& l) {
    l.next = path;
    return !std::exchange(l.opening, true);
  });
  if (!idle) return;
  app.tasks().spawn([&app, &links] {
    while (auto next = links.with([](auto& l) {
      auto path = std::exchange(l.next, std::nullopt);
      if (!path) l.opening = false;
      return path;
    }))
      open_case_link(app, *next);
  });
}

void open_start_workspace(host::App& app, const std::string& path) {
  auto& waiting = app.state<StartOpening>().waiting;
  // Set before the task is spawned, so an act that arrives before the task runs already waits.
  waiting.with([](auto& acts) { acts.emplace(); });
  app.tasks().spawn([&app, &waiting, path] {
    open_case_link(app, path);
    // Taken out under the lock but run after it, so an act may itself call after_start_opening and
    // then runs at once.
    if (auto acts = waiting.with([](auto& acts) { return std::exchange(acts, std::nullopt); }))
      for (auto& act : *acts) act();
  });
}

void after_start_opening(host::App& app, std::function<void()> act) {
  const bool waits = app.state<StartOpening>().waiting.with([&](auto& acts) {
    if (acts) acts->push_back(std::move(act));
    return acts.has_value();
  });
  if (!waits) act();
}

void open_case_link(host::App& app, const std::string& path) {
  if (auto window = app.get_window(kPublicWorkspaceLabel)) {
    // A path without a case only brings the window forward and leaves its page as it is.
    if (path.find("?case=") != std::string::npos) {
      if (auto url = parse_url(config::service_origin() + path)) (void)window->load_url(url->serialize());
    }
    (void)window->show();
    (void)window->set_focus();
    return;
  }
  if (!build_workspace_window(app, kPublicWorkspaceSlug, kPublicWorkspaceLabel, path)) reveal_controls(app);
}

}  // namespace kv3::lib
