#pragma once
// UI-process side of the navigation gate: asks a window's navigation handler
// about top-level navigations only, before their request leaves the engine.
//
// How a top-level navigation is told from a frame's:
// - http(s): the web-process module (host/webext) sees the request with
//   "Sec-Fetch-Dest: document" (or, plain http, asking for a document) and
//   asks the gate over a private socket; the
//   gate runs the handler on the main thread and answers; a refused request is
//   cancelled in the web process, so nothing reaches the network, and so is
//   one the module could not ask about in time, whose failure names the
//   address it was for (navigation_gate_unasked).
// - data: and blob: (local, no request leaves): the response decision of the
//   main frame's main resource asks the handler.
// - about:blank and about:srcdoc load in any frame; the top level's load of
//   either asks the handler as it commits (the first moment the view names
//   it), and one refused is replaced by the last page the handler allowed
//   (see PageReturns). Its history entry stays: a move through history onto
//   it goes on past it as if it were not there.
//   Every other scheme is refused in every frame (no frame could show it).
// A main-frame response that the module did not vet (module missing or a
// request without fetch metadata) is asked about before it is shown, so a
// broken module fails closed.
//
// A move through history that the top level's page makes by itself (no input
// of the user's in the view since it was shown), wherever it lands, counts as
// a return of the page (see PageReturns).
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <webkit2/webkit2.h>

#include "host/page_returns.hpp"
#include "kv3/base/clock.hpp"
#include "kv3/base/result.hpp"

namespace host::gtk {

using TopLevelHandler = std::function<bool(const std::string& url)>;

// A page that leaves itself for a refused about: document is loaded again,
// and a page's own moves through history load, as often as ReturnCount
// allows (host/page_returns.hpp); past that, `kept_leaving` gets the page and
// the window shows something of its own in its place.
struct PageReturns {
  std::function<kv3::Clock::Steady::time_point()> now;  // the program's clock
  std::function<void(const std::string& page)> kept_leaving;
};

// Points a web context at the web-process module and the gate's socket. Call
// before the context starts its first web process.
void navigation_gate_prepare_context(WebKitWebContext* context);

// Gates the top-level navigations of `view` through `handler` (called on the
// main thread). Handles the NAVIGATION_ACTION and RESPONSE decisions of the
// view; other decisions are left to other handlers.
void navigation_gate_attach(WebKitWebView* view, TopLevelHandler handler, PageReturns returns);

// Registers a view without a navigation handler: the module's questions about
// its top-level requests are answered "allow" and the view keeps the usual
// handling of every decision.
void navigation_gate_allow_all(WebKitWebView* view);

// Who asks in the message box `view` opens now (a leave-page box when
// `leaving`): the origin of the document of the frame that opened it as the
// engine serializes it ("null" when opaque), as the view's web process told
// it for this box (host/webext/box_askers.cpp); nothing when it told none, or
// the view is not gated. A telling holds only until its box opens or its call
// or dispatch is over; any box ends what was told before it, of either kind.
std::optional<std::string> navigation_gate_box_asker(WebKitWebView* view, bool leaving);

// The address of a top-level load that failed as `failed` because its web
// process could not ask the gate about it in time; nothing for any other.
std::optional<std::string> navigation_gate_unasked(std::string_view failed);

// The process id of the web process that renders `view`'s page, as that
// process tells it; the main loop runs meanwhile, for at most `limit`.
kv3::Result<int> navigation_gate_web_process_id(WebKitWebView* view, std::chrono::milliseconds limit);

// Where the web-process module is looked for.
std::string navigation_gate_module_dir();

// What the gate's listener has done since the program started, for tests.
struct NavigationGateListening {
  uint64_t wakes = 0;     // the times it woke to take connections in
  uint64_t accepted = 0;  // the connections it took in (the user's own processes')
  uint64_t pauses = 0;    // the times it stopped listening a while, an accept having failed
  bool listening = false;  // whether it listens now
  size_t waiting = 0;      // connections taken in that have not shown the token yet
};
NavigationGateListening navigation_gate_listening();

}  // namespace host::gtk
