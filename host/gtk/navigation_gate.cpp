#include "navigation_gate.hpp"

#include <glib-unix.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <utility>
#include <vector>

#include "../webext/navigation_gate_protocol.hpp"
#include "host/gtk.hpp"
#include "host/local_pages.hpp"

namespace host::gtk {
namespace {

constexpr size_t kVettedKept = 32;
// Any process of the user can connect to the gate: past a few connections
// waiting at once for the token the one waiting longest goes, so that such
// connections cannot take the program's files. While few wait, none goes for
// its time: a web process held off its core between its connect and its first
// line, on a loaded machine, is still the module, and its navigation waits on
// the answer; the few that wait hold only their files.
constexpr size_t kMostWaiting = 8;
// An accept that fails for want of files or memory leaves the connection
// queued and the socket readable: the gate listens again this much later.
constexpr guint kAcceptRetryMs = 200;

// A history entry held by reference, so that no other entry takes its
// address while the gate compares entries with it.
struct Unref {
  void operator()(WebKitBackForwardListItem* entry) const { g_object_unref(entry); }
};
using HeldEntry = std::unique_ptr<WebKitBackForwardListItem, Unref>;

HeldEntry hold(WebKitBackForwardListItem* entry) {
  return HeldEntry(entry ? WEBKIT_BACK_FORWARD_LIST_ITEM(g_object_ref(entry)) : nullptr);
}

struct Gated {
  WebKitWebView* view;
  TopLevelHandler handler;
  PageReturns returns;
  std::deque<std::string> vetted;  // top-level addresses the module asked about and that were allowed
  std::string shown;               // the last page the top level committed that the handler allowed
  ReturnCount returned;            // the pages this view brought back
  ReturnCount moved;               // the pages that moved through history by themselves
  HeldEntry at;                    // the history entry the view went to last other than by a history move
  HeldEntry going_past;            // the entry the gate sent the view to, past a refused one
  HeldEntry stopped_at;            // the entry of the page's own move the gate stopped last
  bool moving_in_history = false;  // whether the top level's last load started as a move through history
  bool user_acted = false;         // whether the user pressed a key or button in the view since the last commit
  bool move_held = false;          // whether that move is the page's own, past the caps, and was stopped
  std::optional<std::string> box_asker;    // whose alert, confirm or prompt runs now, as the module told it
  std::optional<std::string> leave_asker;  // whose document hears now whether it may be left, as the module told it
};

class Gate;

// A connection to the gate. It is the module's once a line of it shows the
// token; until then it only waits for that (kMostWaiting).
struct Client {
  Gate* gate;
  int fd;
  std::string buffer;
  guint source = 0;  // its readable watch
};

class Gate {
 public:
  static Gate& get() {
    static Gate* gate = new Gate();  // lives for the process
    return *gate;
  }

  const std::string& address() const { return address_; }
  const std::string& token() const { return token_; }
  NavigationGateListening listening() const {
    NavigationGateListening now = listening_;
    now.listening = listen_source_ != 0;
    now.waiting = waiting_.size();
    return now;
  }

  void add(Gated* gated) { views_.push_back(gated); }
  void remove(Gated* gated) { std::erase(views_, gated); }

 private:
  Gate() {
    std::random_device random;
    char text[33];
    for (int i = 0; i < 16; ++i) std::snprintf(text + 2 * i, 3, "%02x", static_cast<unsigned>(random() & 0xff));
    token_ = text;
    address_ = "kv3-navigation-gate-" + std::to_string(getpid()) + "-" + token_.substr(0, 8);
    listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path + 1, address_.data(), address_.size());
    auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + address_.size());
    if (listen_fd_ < 0 || bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), length) != 0 ||
        listen(listen_fd_, 16) != 0) {
      if (listen_fd_ >= 0) close(listen_fd_);
      listen_fd_ = -1;
      return;  // every gated top-level request is then refused by the module
    }
    listen_now();
  }

  void listen_now() {
    retry_timer_ = 0;
    listen_source_ = g_unix_fd_add(listen_fd_, G_IO_IN, &Gate::on_accept, this);
  }

  static gboolean on_accept(int fd, GIOCondition, gpointer data) {
    auto* gate = static_cast<Gate*>(data);
    ++gate->listening_.wakes;
    // A few each time: one taken in now is read at least once more, after
    // the loop's next look at every socket, before a newer one can push it out.
    for (size_t tried = 0; tried < kMostWaiting; ++tried) {
      int client = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (client < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return G_SOURCE_CONTINUE;
        // Out of files or memory (or refused otherwise): the connection stays
        // queued, so the socket stays readable. Listening on would spin.
        gate->listen_source_ = 0;
        ++gate->listening_.pauses;
        gate->retry_timer_ = g_timeout_add(kAcceptRetryMs, [](gpointer gate) {
          static_cast<Gate*>(gate)->listen_now();
          return G_SOURCE_REMOVE;
        }, gate);
        return G_SOURCE_REMOVE;
      }
      ucred peer{};
      socklen_t size = sizeof peer;
      if (getsockopt(client, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.uid != getuid()) {
        close(client);
        continue;
      }
      ++gate->listening_.accepted;
      gate->take_in(new Client{gate, client, {}});
    }
    return G_SOURCE_CONTINUE;
  }

  void take_in(Client* client) {
    waiting_.push_back(client);
    // Past the few that may wait, the one waiting longest goes, unless its
    // token has come meanwhile.
    while (waiting_.size() > kMostWaiting) {
      Client* longest = waiting_.front();
      if (serve(*longest) && !waiting_.empty() && waiting_.front() == longest) drop(longest);
    }
    // The module's line is most often there already.
    if (!serve(*client)) return;
    client->source = g_unix_fd_add(client->fd, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                                   &Gate::on_readable, client);
  }

  // Closes `client` and forgets it.
  void drop(Client* client) {
    std::erase(waiting_, client);
    if (client->source) g_source_remove(client->source);
    close(client->fd);
    delete client;
  }

  static gboolean on_readable(int, GIOCondition, gpointer data) {
    auto* client = static_cast<Client*>(data);
    return client->gate->serve(*client) ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
  }

  // Reads what `client` sent and answers each whole line; false once it is
  // closed: by its end, a failure, a line past the bound, or a line without
  // the token (answered "D" first), which the module never sends.
  bool serve(Client& client) {
    char buffer[4096];
    for (;;) {
      ssize_t n = recv(client.fd, buffer, sizeof buffer, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
      if (n <= 0) break;  // closed by the web process, or failed
      client.buffer.append(buffer, static_cast<size_t>(n));
      size_t end;
      while ((end = client.buffer.find('\n')) != std::string::npos) {
        std::string line = client.buffer.substr(0, end);
        client.buffer.erase(0, end + 1);
        if (!shows_token(line)) {
          (void)send(client.fd, "D\n", 2, MSG_NOSIGNAL);
          drop(&client);
          return false;
        }
        token_shown(client);
        const char* answer = this->answer(line) ? "A\n" : "D\n";
        (void)send(client.fd, answer, 2, MSG_NOSIGNAL);
      }
      if (client.buffer.size() > navigation_gate::kMostLine) break;
    }
    drop(&client);
    return false;
  }

  bool shows_token(std::string_view line) const {
    return line.size() > token_.size() && line.starts_with(token_) && line[token_.size()] == ' ';
  }

  // The module's connection from now on: it stays as long as the module keeps it.
  void token_shown(Client& client) { std::erase(waiting_, &client); }

  // "<token> <page id> <address>", or who asks in a message box of the page's.
  bool answer(const std::string& line) {
    auto first = line.find(' ');
    auto second = first == std::string::npos ? first : line.find(' ', first + 1);
    if (second == std::string::npos || line.compare(0, first, token_) != 0) return false;
    guint64 page = g_ascii_strtoull(line.substr(first + 1, second - first - 1).c_str(), nullptr, 10);
    std::string address = line.substr(second + 1);
    for (Gated* gated : views_) {
      if (webkit_web_view_get_page_id(gated->view) != page) continue;
      if (note_asker(*gated, address)) return true;
      TopLevelHandler handler = gated->handler;  // the handler may detach the view
      bool allowed = handler(address);
      if (allowed && std::find(views_.begin(), views_.end(), gated) != views_.end()) {
        gated->vetted.push_back(address);
        if (gated->vetted.size() > kVettedKept) gated->vetted.pop_front();
      }
      return allowed;
    }
    return false;
  }

  // Who asks in the box the view opens next, as the module tells it; each
  // telling holds until it is over (see navigation_gate_protocol.hpp and
  // host/webext/box_askers.cpp).
  static bool note_asker(Gated& gated, std::string_view told) {
    const auto after = [told](std::string_view prefix) { return std::string(told.substr(prefix.size())); };
    if (told.starts_with(navigation_gate::kBoxAsks)) {
      gated.box_asker = after(navigation_gate::kBoxAsks);
    } else if (told == navigation_gate::kBoxOver) {
      gated.box_asker.reset();
    } else if (told.starts_with(navigation_gate::kLeaveAsks)) {
      gated.leave_asker = after(navigation_gate::kLeaveAsks);
    } else if (told == navigation_gate::kLeaveOver) {
      gated.leave_asker.reset();
    } else if (told == navigation_gate::kNewDocument) {
      gated.box_asker.reset();
      gated.leave_asker.reset();
    } else {
      return false;
    }
    return true;
  }

 public:
  Gated* find(WebKitWebView* view) const {
    auto found = std::find_if(views_.begin(), views_.end(), [view](Gated* gated) { return gated->view == view; });
    return found == views_.end() ? nullptr : *found;
  }

 private:
  std::string address_, token_;
  int listen_fd_ = -1;
  guint listen_source_ = 0;  // 0 while paused
  guint retry_timer_ = 0;
  std::deque<Client*> waiting_;  // for their token, the longest waiting first
  NavigationGateListening listening_;
  std::vector<Gated*> views_;
};

bool is_about_document(std::string_view address) { return address == "about:blank" || address == "about:srcdoc"; }

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  auto* gated = static_cast<Gated*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    // about:blank and about:srcdoc pass here for any frame; the top level's
    // are decided when their load commits (on_load_changed).
    auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (!uri) uri = "";
    const std::string_view address = uri;
    bool loadable = address.starts_with("https:") || address.starts_with("http:") || address.starts_with("data:") ||
                    address.starts_with("blob:") || is_about_document(address);
    // The program's own pages leave no request the module could see: they
    // load, in any frame, only where the window's handler allows them.
    if (!loadable && is_local_page(uri)) {
      TopLevelHandler handler = gated->handler;
      loadable = handler(uri);
    }
    if (loadable) webkit_policy_decision_use(decision);
    else webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    if (!webkit_response_policy_decision_is_main_frame_main_resource(response)) return FALSE;
    const char* uri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
    std::string address = uri ? uri : "";
    auto vetted = std::find(gated->vetted.begin(), gated->vetted.end(), address);
    if (vetted != gated->vetted.end()) {
      gated->vetted.erase(vetted);
      return FALSE;  // the usual handling: show or download
    }
    TopLevelHandler handler = gated->handler;
    if (handler(address)) return FALSE;
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE;
}

// Loads the last allowed page again, unless it or the window's pages came
// back too often lately (see ReturnCount).
void bring_back_shown(Gated& gated) {
  if (count_return(gated.returned, gated.shown, gated.returns.now())) {
    webkit_web_view_load_uri(gated.view, gated.shown.c_str());
    return;
  }
  auto kept_leaving = gated.returns.kept_leaving;
  kept_leaving(gated.shown);
}

// Where `entry` stands in `history` from its current entry (back negative).
std::optional<int> offset_in(WebKitBackForwardList* history, WebKitBackForwardListItem* entry) {
  if (!entry) return std::nullopt;
  if (entry == webkit_back_forward_list_get_current_item(history)) return 0;
  for (int step = 1;; ++step) {
    WebKitBackForwardListItem* back = webkit_back_forward_list_get_nth_item(history, -step);
    WebKitBackForwardListItem* forward = webkit_back_forward_list_get_nth_item(history, step);
    if (back == entry) return -step;
    if (forward == entry) return step;
    if (!back && !forward) return std::nullopt;
  }
}

// A move through history onto the entry of a document the window refuses (a
// page left itself for it and was brought back, which left the entry behind
// it) goes on past it, the way it went: from an earlier entry forward,
// otherwise back; with no entry further that way, to the one on the other side.
bool go_past(Gated& gated, WebKitBackForwardList* history, WebKitBackForwardListItem* came_from) {
  const int way = offset_in(history, came_from).value_or(0) < 0 ? 1 : -1;
  WebKitBackForwardListItem* next = webkit_back_forward_list_get_nth_item(history, way);
  if (!next) next = webkit_back_forward_list_get_nth_item(history, -way);
  if (!next) return false;
  gated.going_past = hold(next);
  webkit_web_view_go_to_back_forward_list_item(gated.view, next);
  return true;
}

// A move through history is the page's own when no key, button or touch
// reached the view since the page was shown (the engine reports no user
// gesture for history moves), and the gate did not make it going past a
// refused entry (go_past). Each is counted as it starts (ReturnCount,
// kOwnMoveCaps), so that a page that moves on each time it is shown,
// wherever it lands, is held as one that leaves on each show: past the caps
// the move is stopped before its page could run and move on again, and once
// it has stopped the window is told (tell_move_held).
void count_own_move(Gated& gated, WebKitBackForwardListItem* entry) {
  const bool own = gated.moving_in_history && !gated.user_acted && entry != gated.going_past.get();
  gated.going_past.reset();
  gated.move_held = own && !gated.shown.empty() &&
                    !count_return(gated.moved, gated.shown, gated.returns.now(), kOwnMoveCaps);
  if (!gated.move_held) return;
  gated.stopped_at = hold(entry);
  webkit_web_view_stop_loading(gated.view);
}

void tell_move_held(Gated& gated) {
  gated.move_held = false;
  auto kept_leaving = gated.returns.kept_leaving;
  kept_leaving(gated.shown);
}

// An about: document leaves no request and gets no response decision, the
// navigation decision does not say which frame navigates, and the view tells
// the address of the top level's load of one only when it commits (its start
// still names the page before): there, one the handler refuses is replaced at
// once by the last page the handler allowed, so the window shows its own page
// again. A move through history onto one goes on past it (go_past), as a
// plain view goes on past the document.
void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* gated = static_cast<Gated*>(data);
  WebKitBackForwardList* history = webkit_web_view_get_back_forward_list(view);
  // The view makes the entry a history move goes to current as the move's
  // load starts; a new load starts on the entry the view went to last, which
  // it replaces or adds an entry after.
  WebKitBackForwardListItem* entry = webkit_back_forward_list_get_current_item(history);
  if (event == WEBKIT_LOAD_STARTED) {
    // A stopped move leaves the entry it went to current a while, until the
    // view puts its history back: a load that starts meanwhile is no move.
    gated->moving_in_history = entry != gated->at.get() && entry != gated->stopped_at.get();
    gated->stopped_at.reset();
    count_own_move(*gated, entry);
  }
  if (event != WEBKIT_LOAD_COMMITTED) return;
  gated->user_acted = false;
  const char* uri = webkit_web_view_get_uri(view);
  const std::string address = uri ? uri : "";
  HeldEntry came_from = std::exchange(gated->at, hold(entry));
  if (gated->move_held) {  // it committed before it stopped
    tell_move_held(*gated);
    return;
  }
  if (is_about_document(address)) {
    TopLevelHandler handler = gated->handler;
    if (!handler(address)) {
      if (gated->moving_in_history && go_past(*gated, history, came_from.get())) return;
      if (!gated->shown.empty()) bring_back_shown(*gated);
      return;
    }
  }
  gated->shown = address;
}

// An entry added without a top-level commit (`pushState`, a fragment, a
// frame's load) is where the view now is: a load that starts there is a new
// one, not a move through history.
void on_history_changed(WebKitBackForwardList*, WebKitBackForwardListItem* added, gpointer, gpointer data) {
  if (added) static_cast<Gated*>(data)->at = hold(added);
}

gboolean on_user_input(GtkWidget*, GdkEvent*, gpointer data) {
  static_cast<Gated*>(data)->user_acted = true;
  return FALSE;  // the view handles it as usual
}

gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, char* uri, GError*, gpointer) {
  // A refused navigation: the page stays, without an error page.
  return uri && std::strcmp(uri, navigation_gate::kRefusedAddress) == 0;
}

// After the view's other handlers have taken the stopped move's failure for
// what it is, so the window's page comes after it. The page that moved stays,
// and the view puts its history back on the page's entry (`at`).
gboolean on_move_stopped(WebKitWebView*, WebKitLoadEvent, char*, GError*, gpointer data) {
  auto* gated = static_cast<Gated*>(data);
  if (!gated->move_held) return FALSE;
  tell_move_held(*gated);
  return FALSE;
}

}  // namespace

std::string navigation_gate_module_dir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    auto installed = exe.parent_path().parent_path() / "lib" / "space.qdrcorp.kv3.public" / "webext";
    if (std::filesystem::is_directory(installed, ec)) return installed.string();
  }
#ifdef KV3_WEBEXT_BUILD_DIR
  return KV3_WEBEXT_BUILD_DIR;
#else
  return {};
#endif
}

NavigationGateListening navigation_gate_listening() { return Gate::get().listening(); }

std::optional<std::string> navigation_gate_unasked(std::string_view failed) {
  if (!failed.starts_with(navigation_gate::kUnaskedPrefix)) return std::nullopt;
  return std::string(failed.substr(navigation_gate::kUnaskedPrefix.size()));
}

kv3::Result<int> navigation_gate_web_process_id(WebKitWebView* view, std::chrono::milliseconds limit) {
  struct Outcome {
    bool done = false;
    std::optional<int> pid;
  };
  auto outcome = std::make_shared<Outcome>();
  webkit_web_view_send_message_to_page(
      view, webkit_user_message_new(navigation_gate::kProcessIdMessage, nullptr), nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::shared_ptr<Outcome>> holder(static_cast<std::shared_ptr<Outcome>*>(data));
        WebKitUserMessage* reply = webkit_web_view_send_message_to_page_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
        GVariant* pid = reply ? webkit_user_message_get_parameters(reply) : nullptr;
        if (pid && g_variant_is_of_type(pid, G_VARIANT_TYPE_INT32)) (*holder)->pid = g_variant_get_int32(pid);
        if (reply) g_object_unref(reply);
        (*holder)->done = true;
      },
      new std::shared_ptr<Outcome>(outcome));
  if (!run_main_loop_until([&] { return outcome->done; }, std::chrono::steady_clock::now() + limit))
    return kv3::fail("the web process did not answer");
  if (!outcome->pid) return kv3::fail("the page's process gave no process id");
  return *outcome->pid;
}

void navigation_gate_prepare_context(WebKitWebContext* context) {
  Gate& gate = Gate::get();
  webkit_web_context_set_web_extensions_directory(context, navigation_gate_module_dir().c_str());
  webkit_web_context_set_web_extensions_initialization_user_data(
      context, g_variant_new(navigation_gate::kInitDataType, gate.address().c_str(), gate.token().c_str()));
}

namespace {

Gated* register_view(WebKitWebView* view, TopLevelHandler handler, PageReturns returns = {}) {
  auto* gated = new Gated{view, std::move(handler), std::move(returns), {}, {}, {}, {}, {}, {}, {}, false, false, false,
                          {}, {}};
  Gate::get().add(gated);
  g_object_weak_ref(
      G_OBJECT(view),
      [](gpointer data, GObject* view) {
        auto* gated = static_cast<Gated*>(data);
        // The view's history outlives this moment a little.
        g_signal_handlers_disconnect_by_data(webkit_web_view_get_back_forward_list(WEBKIT_WEB_VIEW(view)), gated);
        Gate::get().remove(gated);
        delete gated;
      },
      gated);
  return gated;
}

}  // namespace

std::optional<std::string> navigation_gate_box_asker(WebKitWebView* view, bool leaving) {
  Gated* gated = Gate::get().find(view);
  if (!gated) return std::nullopt;
  // The engine shows one box at a time: what was told for the other kind
  // did not head this one and is over by now.
  auto told = std::exchange(leaving ? gated->leave_asker : gated->box_asker, std::nullopt);
  gated->box_asker.reset();
  gated->leave_asker.reset();
  return told;
}

void navigation_gate_allow_all(WebKitWebView* view) {
  register_view(view, [](const std::string&) { return true; });
}

void navigation_gate_attach(WebKitWebView* view, TopLevelHandler handler, PageReturns returns) {
  Gated* gated = register_view(view, std::move(handler), std::move(returns));
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), gated);
  g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), nullptr);
  g_signal_connect(webkit_web_view_get_back_forward_list(view), "changed", G_CALLBACK(on_history_changed), gated);
  for (const char* input : {"button-press-event", "key-press-event", "touch-event"})
    g_signal_connect(view, input, G_CALLBACK(on_user_input), gated);
  // After the view's other handlers: the window takes the refused document's
  // commit for what it is before the load that replaces it (the page again,
  // or the window's error page) begins.
  g_signal_connect_after(view, "load-changed", G_CALLBACK(on_load_changed), gated);
  g_signal_connect_after(view, "load-failed", G_CALLBACK(on_move_stopped), gated);
}

}  // namespace host::gtk
