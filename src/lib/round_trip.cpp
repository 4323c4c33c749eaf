#include "lib/round_trip.hpp"

#include <pthread.h>

#include <atomic>
#include <system_error>
#include <thread>
#include <vector>

#include "kv3/base/uuid.hpp"
#include "lib/caller.hpp"
#include "lib/controls.hpp"

namespace kv3::lib {
namespace {

std::atomic<int> g_running_waiters{0};

HostState& host_state(host::App& app) { return app.state<HostState>(); }

bool request_open(host::App& app, const std::string& id) {
  return host_state(app).open_request.with(
      [&](std::optional<PrepareRequest>& r) { return r && r->request_id == id; });
}

// Window work of an outcome happens on the main thread; the waiter posts it there.
void on_main(host::App& app, std::function<void()> work) {
  if (app.on_main_thread()) work();
  else app.post_to_main(std::move(work));
}

void block_close(host::App& app) {
  reveal_controls(app);
  (void)emit_to_controls(app, "ulmix:close-blocked");
}

void close_approved_window(host::App& app, const std::string& label) {
  auto& approved = host_state(app).close_approved;
  approved.with([&](std::set<std::string>& s) { s.insert(label); });
  auto w = app.get_window(label);
  // An approval the window never uses must not let a later window of the
  // same label close unasked.
  if (!w || !w->close())
    approved.with([&](std::set<std::string>& s) { s.erase(label); });
}

void carry_out(host::App& app, const PrepareRequest& request, bool allowed) {
  switch (request.kind()) {
    case RequestKind::Close:
      if (allowed) close_approved_window(app, *request.target_label);
      else block_close(app);
      return;
    case RequestKind::RenderingRestart:
      if (allowed) {
        app.restart();
      } else {
        for (auto& w : app.windows())
          if (workspace_slug_of_label(w->label())) (void)w->eval(std::string(kRenderingRestartCancelledScript));
      }
      return;
    case RequestKind::Quit:
      if (allowed) app.exit(0);
      else block_close(app);
      return;
    case RequestKind::SoftwareUpdateRestart: {
      nlohmann::ordered_json payload = {{"id", request.request_id}, {"allowed", allowed}};
      (void)emit_json_to_controls(app, "ulmix:restart-ready", payload);
      return;
    }
  }
}

// Settles the request as refused once the wait is over. It ends early when the
// request is settled some other way: it would find nothing to do then.
void start_waiter(host::App& app, const std::string& id) {
  auto clock = app.clock();
  auto deadline = clock->now() + kAnswerWait;
  ++g_running_waiters;
  try {
    std::thread waiter([&app, clock, id, deadline] {
      pthread_setname_np(pthread_self(), "kv3-rt-waiter");
      if (!clock->wait_until(deadline, [&] { return !request_open(app, id); })) settle_request(app, id, false);
      --g_running_waiters;
    });
    waiter.detach();
  } catch (const std::system_error&) {
    --g_running_waiters;
    // Without a waiter a silent page would hold the request open for good.
    settle_request(app, id, false);
  }
}

bool awaits(host::App& app, const std::string& id, const std::string& label) {
  return host_state(app).open_request.with(
      [&](std::optional<PrepareRequest>& r) { return r && r->request_id == id && r->awaiting.count(label) > 0; });
}

// A later start that hands a link over while the pages are asked waits for
// their answer (App::hold_hand_overs); meanwhile the windows asked come into
// view, so that whoever started it sees what the program waits on.
void show_asked_windows(host::App& app, const std::string& id) {
  const auto asked = host_state(app).open_request.with([&](const std::optional<PrepareRequest>& r) {
    return r && r->request_id == id ? r->awaiting : std::set<std::string>{};
  });
  for (const auto& label : asked) {
    if (auto w = app.get_window(label)) {
      (void)w->show();
      (void)w->raise();
    }
  }
}

enum class Ask { Accepts, Refuses, Awaited };
// How a window is asked: for the first time or again (its document replaced
// before it answered), and whether for the user's own leaving.
struct Asking {
  bool again = false;
  bool user_leaving = false;
};
Ask ask_window(host::App& app, host::Window& window, std::string_view slug, const std::string& id, Asking asking);

// Records what asking the window comes to now; a page that is awaited
// answers later, or the host tells what became of the question.
void put_question(host::App& app, host::Window& window, std::string_view slug, const std::string& id, Asking asking) {
  switch (ask_window(app, window, slug, id, asking)) {
    case Ask::Accepts: record_acknowledgement(app, window.label(), id, true); break;
    case Ask::Refuses: record_acknowledgement(app, window.label(), id, false); break;
    case Ask::Awaited: break;
  }
}

// A page that cannot answer accepts, as soon as the host knows, since it
// could only hold the request until the wait runs out: one not asked (see
// page_is_asked), one whose address cannot be read, and one the host finds
// cannot hear the question (nothing in it listens, the host's error page, a
// document that came with an HTTP error status, its web process gone or not
// answering) or that heard it and then could no longer answer (its process
// ended or stopped answering). A document replaced before its page answered
// hands the question on to the one that replaced it, once: a page that
// replaces itself each time it hears the question would otherwise hold the
// request until the wait runs out, so the second replacement accepts. The
// user's leaving answers the boxes open when the user acted, not those of a
// document asked again.
Ask ask_window(host::App& app, host::Window& window, std::string_view slug, const std::string& id, Asking asking) {
  auto address = window.url();
  if (!address || !page_is_asked(window.label(), slug, *address)) return Ask::Accepts;
  const std::string& label = window.label();
  auto accept = [&app, label, id] { record_acknowledgement(app, label, id, true); };
  auto ask_again = [&app, label, slug = std::string(slug), id, again = asking.again, accept] {
    if (again) return accept();
    if (!awaits(app, id, label)) return;
    if (auto w = app.get_window(label)) put_question(app, *w, slug, id, {.again = true});
  };
  host::PageQuestion question{std::string(kPrepareQuitEvent), prepare_quit_script(id), accept, ask_again,
                              asking.user_leaving};
  if (!window.ask_page(std::move(question))) return Ask::Refuses;
  return Ask::Awaited;
}

}  // namespace

int running_waiters() { return g_running_waiters.load(); }

std::string prepare_quit_script(const std::string& request_id) {
  return "window.dispatchEvent(new CustomEvent('" + std::string(kPrepareQuitEvent) + "',{detail:{id:" +
         host::Json(request_id).dump() + "}}));";
}

bool page_is_asked(std::string_view label, std::string_view slug, const std::string& address) {
  auto url = parse_url(address);
  if (!url || (!is_workspace_path(slug, *url) && !mission_station_path_ok(slug, *url))) return false;
  // A page whose answer the caller check would refuse could only hold the
  // request until the wait runs out.
  return calling_workspace_slug(label, address).ok();
}

Result<std::string> prepare_request(host::App& app, std::optional<std::string> target_label, bool quit,
                                    bool rendering_restart) {
  std::vector<host::WindowPtr> asked;
  std::string id;
  {
    auto slot = host_state(app).open_request.lock();
    if (slot->has_value()) return fail(std::string(kAnotherRequestOpen));
    id = new_uuid();
    PrepareRequest request{id, target_label, {}, quit, rendering_restart};
    for (auto& w : app.windows()) {
      if (!workspace_slug_of_label(w->label())) continue;
      if (target_label && w->label() != *target_label) continue;
      request.awaiting.insert(w->label());
      asked.push_back(w);
    }
    *slot = std::move(request);
  }
  // A hand-over meanwhile would navigate a page being asked, and the page's
  // answer would be lost with it: it waits until the outcome is carried out.
  app.hold_hand_overs([&app, id] { show_asked_windows(app, id); });
  if (asked.empty()) {
    settle_request(app, id, true);
    return id;
  }
  // The quit and a window's close are the user leaving; a restart is not.
  const Asking asking{.user_leaving = quit || target_label.has_value()};
  for (auto& w : asked) put_question(app, *w, *workspace_slug_of_label(w->label()), id, asking);
  if (request_open(app, id)) start_waiter(app, id);
  return id;
}

bool quit_or_restart_open(host::App& app) {
  return host_state(app).open_request.with(
      [](const std::optional<PrepareRequest>& request) { return request && !request->target_label; });
}

void record_acknowledgement(host::App& app, const std::string& label, const std::string& request_id, bool allowed) {
  bool settles = host_state(app).open_request.with([&](std::optional<PrepareRequest>& r) {
    if (!r || r->request_id != request_id) return false;
    if (r->awaiting.erase(label) == 0) return false;
    return !allowed || r->awaiting.empty();
  });
  if (settles) settle_request(app, request_id, allowed);
}

void settle_request(host::App& app, const std::string& request_id, bool allowed) {
  auto taken = host_state(app).open_request.with([&](std::optional<PrepareRequest>& r) {
    std::optional<PrepareRequest> out;
    if (r && r->request_id == request_id) {
      out = std::move(r);
      r.reset();
    }
    return out;
  });
  if (!taken) return;
  app.clock()->notify();
  on_main(app, [&app, request = std::move(*taken), allowed] {
    carry_out(app, request, allowed);
    app.let_hand_overs_go();
  });
}

Result<Reply> prepare_restart(host::App& app, const Call&) {
  auto id = prepare_request(app, std::nullopt, false, false);
  if (!id) return id.failure();
  return Reply(*id);
}

Result<Reply> cancel_restart(host::App& app, const Call& call) {
  const auto id = arg_text(call, "id");
  settle_request(app, id, false);
  return nullptr;
}

Result<Reply> acknowledge_restart(host::App& app, const Call& call) {
  const auto id = arg_text(call, "id");
  const bool allowed = arg_bool(call, "allowed");
  record_acknowledgement(app, call.window_label, id, allowed);
  return nullptr;
}

}  // namespace kv3::lib
