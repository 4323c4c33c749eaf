// The host's page road with the real web view: local pages over the
// program's own scheme with their content-security policy, `invoke` through
// the access check to the handler and back, host events and evaluated
// scripts, and frames that must not reach any command.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <mutex>
#include <ostream>
#include <set>

#include "config/context.hpp"
#include "gui_harness.hpp"
#include "kv3/base/crypto.hpp"

namespace kv3 {
namespace {

using host::Json;

std::string csp_hash(const std::string& script) {
  auto d = sha256(script);
  return "'sha256-" + base64_encode(std::string(d.begin(), d.end())) + "'";
}

const std::string kHashedScript =
    "window.violations = [];"
    "document.addEventListener('securitypolicyviolation', (e) => window.violations.push(e.violatedDirective));"
    "window.hashedRan = true;";
const std::string kUnhashedScript = "window.unhashedRan = true;";

// Offers the bridge's scripts a port of the page's own on `doc`, as they
// offer each other theirs, and posts a command on it; whether an offer was
// taken. Defines `offerPort`.
const std::string kOfferPort = R"JS(
  const offerPort = (doc) => {
    const mine = new EventTarget();
    const taken = !doc.dispatchEvent(new MouseEvent('kv3-host-port', { relatedTarget: mine, cancelable: true }));
    mine.dispatchEvent(new CustomEvent('kv3-host-request',
        { detail: JSON.stringify({ id: 1, cmd: 'probe', args: {} }) }));
    return taken;
  };
)JS";

// Probes every road a frame could post a command on (the bridge's port
// offered on its own document and, same-origin, on the top page's), then
// tells the top page it has loaded (with what it found of the host's page API).
const std::string kFrameScript = kOfferPort + R"JS(
  const found = {
    api: typeof window.__KV3_HOST__ !== 'undefined',
    handler: !!(window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.kv3ipc),
    port: offerPort(document),
  };
  try { found.port = offerPort(parent.document) || found.port; } catch (_) {}  // a data: frame cannot reach it
  try { window.webkit.messageHandlers.kv3ipc.postMessage(JSON.stringify({ cmd: 'probe', args: {} })); } catch (_) {}
  parent.postMessage({ cmd: 'probe', args: {} }, '*');
  parent.postMessage(JSON.stringify({ id: 1, cmd: 'probe', args: {} }), '*');
  parent.postMessage({ loaded: location.protocol, found }, '*');
)JS";

std::string html(const std::string& body) { return "<!doctype html><html><head><meta charset=utf-8></head><body>" + body + "</body></html>"; }

std::string data_url(const std::string& doc) {
  std::string out = "data:text/html;charset=utf-8,";
  for (unsigned char c : doc) {
    if (std::isalnum(c)) {
      out += static_cast<char>(c);
    } else {
      char b[4];
      std::snprintf(b, sizeof b, "%%%02X", c);
      out += b;
    }
  }
  return out;
}

std::optional<host::LocalAsset> test_pages(const std::string& path) {
  const std::string csp = config::csp_with_hashes(config::csp_text(), {csp_hash(kHashedScript)});
  // The frames page must allow frames and inline scripts to host its probes.
  const std::string frames_csp = "default-src 'self'; script-src 'self' 'unsafe-inline'; frame-src 'self' data:";
  if (path == "/csp.html")
    return host::LocalAsset{html("<script>" + kHashedScript + "</script><script>" + kUnhashedScript + "</script>"),
                            "text/html", csp};
  if (path == "/page.html") return host::LocalAsset{html("<p>page</p>"), "text/html", csp};
  if (path == "/frames.html")
    return host::LocalAsset{
        html("<script>window.loaded = []; window.addEventListener('message', (e) => {"
             " if (e.data && e.data.loaded) window.loaded.push(e.data); });</script>"
             "<iframe src=\"/frame.html\"></iframe>"
             "<iframe src=\"" + data_url(html("<script>" + kFrameScript + "</script>")) + "\"></iframe>"),
        "text/html", frames_csp};
  if (path == "/listeners.html") return host::LocalAsset{html("<iframe></iframe>"), "text/html", frames_csp};
  if (path == "/frame.html") return host::LocalAsset{html("<script>" + kFrameScript + "</script>"), "text/html", frames_csp};
  return std::nullopt;
}

struct Seen {
  std::mutex mutex;
  std::vector<host::InvokeRequest> calls;
  std::vector<host::CallOrigin> origins;
  std::vector<std::string> commands() {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (auto& c : calls) out.push_back(c.command);
    return out;
  }
};
Seen& seen() {
  static Seen s;
  return s;
}

class Ipc : public ::testing::Test {
 protected:
  static testing::GuiHarness& gui() {
    host::Builder b;
    b.access_check([](const std::string&, const std::string&, host::CallOrigin origin, const std::string& command) -> Status {
      {
        std::lock_guard lock(seen().mutex);
        seen().origins.push_back(origin);
      }
      if (command == "denied") return fail("Command denied not allowed by ACL");
      return {};
    });
    b.invoke_handler([](host::App& app, const host::InvokeRequest& request, host::ResponderPtr reply) {
      {
        std::lock_guard lock(seen().mutex);
        seen().calls.push_back(request);
      }
      if (request.command == "echo") reply->resolve(Json{{"args", request.args}, {"label", request.window_label},
                                                         {"page", request.page_url}});
      else if (request.command == "fail") reply->reject("Join a radio first.");
      else if (request.command == "length") reply->resolve(Json(request.args.dump().size()));
      else if (request.command == "later") app.tasks().spawn_blocking([reply] { reply->resolve(Json(42)); });
      else if (request.command == "twice") {
        reply->resolve(Json(1));
        reply->resolve(Json(2));
      }
      // "ignored": no reply at all
    });
    host::HostConfig config;
    config.product_name = "KV-3 test";
    config.version = "1.0.0-test";
    config.identifier = "space.qdrcorp.kv3.guitest";
    config.assets = test_pages;
    return testing::GuiHarness::build(std::move(b), std::move(config));
  }

  static host::WindowPtr open(const std::string& label, const std::string& path) {
    auto& g = gui();
    if (auto w = g.app().get_window(label)) return w;
    host::WindowSpec spec;
    spec.label = label;
    spec.url = host::local_url(path);
    spec.visible = false;
    auto w = g.app().build_window(spec);
    EXPECT_TRUE(w) << (w ? "" : w.error());
    EXPECT_TRUE(g.wait_loaded(label, spec.url)) << label;
    return w ? *w : nullptr;
  }
};

TEST_F(Ipc, LocalPageLoadsOverTheOwnSchemeAndTheCspBlocksUnhashedInlineScripts) {
  open("csp", "csp.html");
  auto r = gui().eval("csp", "return {hashed: window.hashedRan === true, unhashed: window.unhashedRan === true,"
                             " violations: window.violations};");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["hashed"], true);
  EXPECT_EQ((*r)["unhashed"], false);
  EXPECT_EQ((*r)["violations"], Json::array({"script-src-elem"}));
  EXPECT_EQ(*gui().app().get_window("csp")->url(), "kv3://localhost/csp.html");
}

TEST_F(Ipc, InvokeRepliesOnceWithJsonOrRejectsWithThePlainMessage) {
  open("page", "page.html");
  const struct {
    std::string command;
    Json expected;  // {"value": ...} or {"error": ...}
  } cases[] = {
      {"echo", {{"value", {{"args", {{"a", {1, "two", nullptr}}}}, {"label", "page"},
                           {"page", "kv3://localhost/page.html"}}}}},
      {"fail", {{"error", "Join a radio first."}}},
      {"denied", {{"error", "Command denied not allowed by ACL"}}},
      {"later", {{"value", 42}}},
      {"twice", {{"value", 1}}},
      {"ignored", {{"error", "Command ignored was not answered"}}},
  };
  for (const auto& c : cases) {
    auto r = gui().eval("page", "try { return {value: await window.__KV3_HOST__.invoke('" + c.command +
                                    "', {a: [1, 'two', null]})}; } catch (e) {"
                                    " return {error: e, plain: typeof e === 'string'}; }");
    EXPECT_TRUE(r) << c.command << ": " << r.error();
    if (!r) continue;
    if (c.expected.contains("error")) {
      EXPECT_EQ((*r)["error"], c.expected["error"]) << c.command;
      EXPECT_EQ((*r)["plain"], true) << c.command;
    } else {
      EXPECT_EQ((*r)["value"], c.expected["value"]) << c.command;
    }
  }
  std::lock_guard lock(seen().mutex);
  for (auto origin : seen().origins) EXPECT_EQ(origin, host::CallOrigin::Local);
  for (auto& call : seen().calls) EXPECT_NE(call.command, "denied");  // refused before the handler
}

TEST_F(Ipc, MessagesLargerOrDeeperThanAnyCallAreRefusedBeforeParsing) {
  open("page", "page.html");
  const struct {
    const char* args;
    Json expected;
  } cases[] = {
      {"{content: 'A'.repeat(16000000), name: 'big.bin'}", {{"value", 16000031}}},
      {"{content: 'A'.repeat(17 * 1024 * 1024)}", {{"error", "invalid request"}}},
      {"{deep: JSON.parse('['.repeat(28) + ']'.repeat(28))}", {{"value", 65}}},
      {"{deep: JSON.parse('['.repeat(1000) + ']'.repeat(1000))}", {{"error", "invalid request"}}},
  };
  for (const auto& c : cases) {
    auto r = gui().eval("page", std::string("try { return {value: await window.__KV3_HOST__.invoke('length', ") +
                                    c.args + ")}; } catch (e) { return {error: e}; }");
    EXPECT_TRUE(r) << c.args << ": " << r.error();
    if (!r) continue;
    EXPECT_EQ(*r, c.expected) << c.args;
  }
}

TEST_F(Ipc, HostEventsReachListenersAndEvaluatedScriptsDispatchDomEvents) {
  open("page", "page.html");
  auto r = gui().eval("page", R"JS(
      window.got = [];
      window.addEventListener('ulmix:voice', (e) => window.got.push({dom: e.detail}));
      await window.__KV3_HOST__.listen('ulmix:native-section', (e) => window.got.push({host: e.payload}));
      return true;)JS");
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(gui().app().emit_to("page", "ulmix:native-section", Json("updates")));
  ASSERT_TRUE(gui().app().emit_to("page", "ulmix:not-listened", Json(1)));
  ASSERT_TRUE(gui().app().get_window("page")->eval(
      "window.dispatchEvent(new CustomEvent('ulmix:voice', {detail: {state: 'connected'}}));"));
  Json got;
  ASSERT_TRUE(gui().run_until([&] {
    auto v = gui().eval("page", "return window.got;");
    if (v) got = *v;
    return got.size() == 2;
  })) << got;
  EXPECT_EQ(got, Json::parse(R"([{"host": "updates"}, {"dom": {"state": "connected"}}])"));
}

TEST_F(Ipc, FramesHaveNoInvokePathAndNothingTheyPostReachesACommand) {
  open("frames", "frames.html");
  Json loaded;
  ASSERT_TRUE(gui().run_until([&] {
    auto v = gui().eval("frames", "return window.loaded;");
    if (v) loaded = *v;
    return loaded.size() == 2;
  })) << loaded;
  std::set<std::string> protocols;
  for (auto& frame : loaded) {
    protocols.insert(frame["loaded"].get<std::string>());
    EXPECT_EQ(frame["found"]["api"], false) << frame;
    EXPECT_EQ(frame["found"]["handler"], false) << frame;
    EXPECT_EQ(frame["found"]["port"], false) << frame;
  }
  EXPECT_EQ(protocols, (std::set<std::string>{"kv3:", "data:"}));
  // Messages of one page arrive in order: once this call is answered, any probe
  // would have been seen before it.
  {
    std::lock_guard lock(seen().mutex);
    seen().calls.clear();
  }
  auto r = gui().eval("frames", "return await window.__KV3_HOST__.invoke('echo', {});");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(seen().commands(), std::vector<std::string>{"echo"});
}

// The bridge's two scripts meet on a port before any script of the page
// runs; a port the page offers afterwards, as they offered theirs, is taken
// by neither: nothing the page posts on it reaches a command, and the page
// hears none of its own calls, which go on being answered.
TEST_F(Ipc, APageCannotPutAPortOfItsOwnBetweenTheBridgesScripts) {
  open("offers", "page.html");
  {
    std::lock_guard lock(seen().mutex);
    seen().calls.clear();
  }
  auto r = gui().eval("offers", kOfferPort + R"JS(
      const mine = new EventTarget(), heard = [];
      mine.addEventListener('kv3-host-request', (e) => heard.push(e.detail));
      const taken = !document.dispatchEvent(new MouseEvent('kv3-host-port', { relatedTarget: mine, cancelable: true }));
      const posted = offerPort(document);
      const echo = await Promise.race([window.__KV3_HOST__.invoke('echo', {n: 1}).then((v) => v.args),
                                       new Promise((resolve) => setTimeout(() => resolve('unanswered'), 20000))]);
      return {taken: taken || posted, heard, echo};)JS");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, Json::parse(R"({"taken": false, "heard": [], "echo": {"n": 1}})"));
  // Messages of one page arrive in order: the echo came after any probe.
  EXPECT_EQ(seen().commands(), std::vector<std::string>{"echo"});
}

// A page that rewrites itself with document.open() keeps its road to the
// host: its calls are answered and host events reach it, also what it
// started before the rewrite.
TEST_F(Ipc, CallsAndHostEventsGoOnAfterThePageRewritesItself) {
  open("rewrites", "page.html");
  auto set = gui().eval("rewrites", R"JS(
      window.got = {};
      await window.__KV3_HOST__.listen('ulmix:native-section', (e) => { window.got.host = e.payload; });
      window.__KV3_HOST__.invoke('later', {}).then((v) => { window.got.before = v; });
      document.open(); document.write('<p>new</p>'); document.close();
      window.__KV3_HOST__.invoke('echo', {n: 1}).then((v) => { window.got.after = v.args; },
                                                    (e) => { window.got.failed = e; });
      return true;)JS");
  ASSERT_TRUE(set) << set.error();
  ASSERT_TRUE(gui().app().emit_to("rewrites", "ulmix:native-section", Json("updates")));
  Json got;
  // Each answer comes in a few milliseconds: a road that lost its listener never answers.
  gui().run_until(
      [&] {
        auto v = gui().eval("rewrites", "return window.got;");
        if (v) got = *v;
        return got.size() >= 3;
      },
      std::chrono::seconds(20));
  EXPECT_EQ(got, Json::parse(R"({"before": 42, "after": {"n": 1}, "host": "updates"})"));
}

// Whether the question `event` went to the page of `label` ("heard": the
// script that dispatches it ran) or the host said it went "unheard".
std::string ask(testing::GuiHarness& gui, const std::string& label, const std::string& event) {
  auto unheard = std::make_shared<bool>(false);
  auto w = gui.app().get_window(label);
  if (!w || !w->ask_page({event, "window.heard.push(" + Json(event).dump() + ");", [unheard] { *unheard = true; }}))
    return "not asked";
  auto heard = [&] {
    auto v = gui.eval(label, "return window.heard.includes(" + Json(event).dump() + ");");
    return v && *v == true;
  };
  if (!gui.run_until([&] { return *unheard || heard(); })) return "no word";
  return *unheard ? "unheard" : "heard";
}

// The host puts a question only to a top window that listens for it, as the
// page's own calls leave it: one listener per type, callback and capture, a
// `once` one gone when it has been invoked, a `signal` one when the signal
// aborts; listeners elsewhere never hear what is dispatched on the window.
TEST_F(Ipc, AQuestionGoesOnlyToATopWindowThatListensForIt) {
  open("listeners", "listeners.html");
  const struct {
    const char* what;
    const char* calls;  // with the question's type in `t` and a listener `f`
    bool heard;
  } cases[] = {
      {"a listener", "window.addEventListener(t, f);", true},
      {"a call without window.", "addEventListener(t, f);", true},
      {"a listener object", "window.addEventListener(t, {handleEvent() {}});", true},
      {"a listener added from a frame", "document.querySelector('iframe').contentWindow.top.addEventListener(t, f);",
       true},
      {"none", "", false},
      {"removed", "window.addEventListener(t, f); window.removeEventListener(t, f);", false},
      {"added twice, removed once", "addEventListener(t, f); addEventListener(t, f, {passive: true}); removeEventListener(t, f);",
       false},
      {"a capture listener, another removed", "addEventListener(t, f, true); removeEventListener(t, f);", true},
      {"a capture listener removed", "addEventListener(t, f, {capture: true}); removeEventListener(t, f, true);", false},
      {"once, not invoked yet", "addEventListener(t, f, {once: true});", true},
      {"once, invoked", "addEventListener(t, f, {once: true}); dispatchEvent(new Event(t));", false},
      {"once, adding itself again when invoked",
       "const g = () => addEventListener(t, g, {once: true}); g(); dispatchEvent(new Event(t));", true},
      {"a signal aborted", "const c = new AbortController(); addEventListener(t, f, {signal: c.signal}); c.abort();",
       false},
      {"a signal aborted before", "addEventListener(t, f, {signal: AbortSignal.abort()});", false},
      {"a signal told 'abort' without aborting",
       "const c = new AbortController(); addEventListener(t, f, {signal: c.signal});"
       " c.signal.dispatchEvent(new Event('abort'));",
       true},
      {"a refused call", "try { addEventListener(t, f, {signal: {}}); } catch (_) {}", false},
      {"no listener given", "addEventListener(t, null);", false},
      {"on the document", "document.addEventListener(t, f);", false},
      {"on a frame's window", "document.querySelector('iframe').contentWindow.addEventListener(t, f);", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string event = "kv3-question-" + std::to_string(++n);
    auto set = gui().eval("listeners", "window.heard = window.heard || []; const t = " + Json(event).dump() +
                                           ", f = () => {};" + c.calls + " return true;");
    EXPECT_TRUE(set) << c.what << ": " << set.error();
    if (!set) continue;
    EXPECT_EQ(ask(gui(), "listeners", event), c.heard ? "heard" : "unheard") << c.what;
  }
}

// The page's calls on the top window act as the same calls on a frame's
// window, where the host keeps nothing.
TEST_F(Ipc, KeepingWhatTheTopWindowListensForChangesNoCallOfThePage) {
  open("listeners", "listeners.html");
  auto run = [](const std::string& target) {
    return gui().eval("listeners", "const w = " + target + R"JS(, t = 'kv3-behaviour', got = [], reads = [];
      w.addEventListener(t, () => got.push('once'), {once: true});
      const c = new w.AbortController();
      w.addEventListener(t, () => got.push('aborted'), {signal: c.signal});
      c.abort();
      w.addEventListener(t, () => got.push('capture'), true);
      const f = () => got.push('twice');
      w.addEventListener(t, f);
      w.addEventListener(t, f);
      const options = {};
      for (const key of ['capture', 'once', 'passive', 'signal', 'other'])
        Object.defineProperty(options, key, {get() { reads.push(key); return key === 'passive' || undefined; }});
      w.addEventListener(t, (e) => { e.preventDefault(); got.push(e.defaultPrevented ? 'active' : 'passive'); }, options);
      const removed = () => got.push('removed');
      w.addEventListener(t, removed, {capture: true});
      w.removeEventListener(t, removed, {capture: true});
      for (let i = 0; i < 2; i++) w.dispatchEvent(new w.Event(t, {cancelable: true}));
      const threw = [];
      for (const call of [() => w.addEventListener(t), () => w.addEventListener(t, f, {signal: {}}),
                          () => w.addEventListener(Symbol(), f), () => w.addEventListener(t, 1),
                          () => w.removeEventListener(t)])
        try { call(); threw.push('nothing'); } catch (e) { threw.push(e.constructor.name); }
      const rewriting = ['open', 'write', 'writeln'].map((m) => [w.document[m].name, w.document[m].length]);
      return {got, reads, threw, length: w.addEventListener.length, name: w.addEventListener.name, rewriting};)JS");
  };
  auto top = run("window");
  auto frame = run("document.querySelector('iframe').contentWindow");
  ASSERT_TRUE(top) << top.error();
  ASSERT_TRUE(frame) << frame.error();
  EXPECT_EQ(*top, *frame);
  EXPECT_EQ((*top)["got"].size(), 7u) << *top;
}

// document.open() erases the listeners of the window: the record follows,
// by every road to it, and keeps what the page adds afterwards, the same
// callback again too. An open borrowed from another realm is seen only when
// the host asks, and what was added since counts as erased too: the question
// goes unheard, which the page's yes would give. Each road rewrites a fresh page.
struct Rewrite {
  const char* what;
  const char* rewrite;  // with `f` listening for `before` and `again` until then
  const char* shows;    // the new document's text
  bool keeps_later;
};
void PrintTo(const Rewrite& road, std::ostream* out) { *out << road.what; }

const Rewrite kRewrites[] = {
    {"document.open()", "document.open(); document.write('<p>new</p>'); document.close();", "new", true},
    {"a write to the closed document", "document.write('<p>new</p>'); document.close();", "new", true},
    {"writeln", "document.writeln('<p>new</p>'); document.close();", "new", true},
    // Its write goes through the page's own prototype, which sees the erase.
    {"an open borrowed from a frame, then a write",
     "const open = document.querySelector('iframe').contentWindow.Document.prototype.open;"
     " open.call(document); document.write('<p>new</p>'); document.close();",
     "new", true},
    {"an open borrowed from a frame alone",
     "const open = document.querySelector('iframe').contentWindow.Document.prototype.open;"
     " open.call(document); document.close();",
     "", false},
};

class IpcRewrite : public Ipc, public ::testing::WithParamInterface<Rewrite> {};

TEST_P(IpcRewrite, AfterThePageRewritesItselfOnlyWhatItListensForSinceIsKept) {
  const Rewrite& road = GetParam();
  static int n = 0;
  const std::string label = "rewritten-" + std::to_string(++n);
  open(label, "listeners.html");
  const std::string before = "kv3-before-" + std::to_string(n), again = "kv3-again-" + std::to_string(n);
  auto set = gui().eval(label, "window.heard = []; const f = () => {}, once = () => {};"
                               "const c = new AbortController();"
                               "addEventListener('" + before + "', f); addEventListener('" + again + "', f);"
                               "addEventListener('" + before + "', once, {once: true, signal: c.signal});" +
                               road.rewrite + "addEventListener('" + again + "', f); c.abort(); return true;");
  ASSERT_TRUE(set) << set.error();
  EXPECT_EQ(ask(gui(), label, before), "unheard");
  EXPECT_EQ(ask(gui(), label, again), road.keeps_later ? "heard" : "unheard");
  auto shown = gui().eval(label, "return document.body.textContent.trim();");
  EXPECT_TRUE(shown && *shown == road.shows) << (shown ? shown->dump() : shown.error());
  EXPECT_TRUE(gui().app().get_window(label)->destroy());
}

INSTANTIATE_TEST_SUITE_P(Roads, IpcRewrite, ::testing::ValuesIn(kRewrites));

// What the page lets go is not kept alive by the record: listeners of 1 MB
// each, added with one signal the page keeps (as an app-wide controller), then
// removed or fired as `once`, are collected as they are from a frame's window,
// where the host keeps nothing. Allocation churn, a job at a time, brings the
// collections; a WeakRef tells what is still alive.
TEST_F(Ipc, ListenersThePageLetGoAreCollectedThoughTheirSignalLivesOn) {
  open("listeners", "listeners.html");
  const struct {
    const char* what;
    const char* let_go;  // what the page does with each listener `f` on `w`, of type `t`
    bool once;
  } roads[] = {
      {"removed", "w.removeEventListener(t, f);", false},
      {"fired once", "", true},
  };
  for (const auto& road : roads) {
    for (const char* target : {"window", "document.querySelector('iframe').contentWindow"}) {
      const std::string what = std::string(road.what) + " on " + target;
      auto set = gui().eval("listeners", std::string("const w = ") + target + R"JS(, t = 'kv3-retained';
          window.kept = window.kept || [];
          const c = new w.AbortController();
          window.kept.push(c);
          window.refs = [];
          for (let i = 0; i < 50; i++) {
            const big = new Uint8Array(1 << 20);
            big[i] = i;
            const f = () => big[i];
            w.addEventListener(t, f, {signal: c.signal, once: )JS" + (road.once ? "true" : "false") + "});" +
                                                road.let_go + R"JS(
            window.refs.push(new WeakRef(f));
          }
          w.dispatchEvent(new w.Event(t));
          return true;)JS");
      EXPECT_TRUE(set) << what << ": " << set.error();
      if (!set) continue;
      int alive = -1;
      gui().run_until(
          [&] {
            auto n = gui().eval("listeners", R"JS(
                let junk = [];
                for (let i = 0; i < 64; i++) junk.push(new Uint8Array(1 << 20));
                junk = null;
                return window.refs.filter((r) => r.deref() !== undefined).length;)JS");
            alive = n && n->is_number() ? n->get<int>() : -1;
            return alive == 0;
          },
          std::chrono::seconds(30));
      EXPECT_EQ(alive, 0) << what;
    }
  }
}

}  // namespace
}  // namespace kv3
