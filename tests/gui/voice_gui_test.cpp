// The private radio in the real engine: the program's own start-up, its
// public workspace window on the service origin (routed to the fake service)
// with the injected page bridge, the fake radio engine and a saved sign-in,
// all given in-process. A stand-in workspace page joins, hears "ulmix:voice"
// events and leaves; minimised (a window manager runs: KV3_NEEDS_WM), it stops
// hearing level meters but still hears the other events. Joined, it opens its
// Private Radio sheet through the real confirmation (Enter answers it OK,
// Escape cancels), and the window manager shows how the sheet is owned and
// offered.
#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <cmath>
#include <filesystem>

#include "typed_keys.hpp"  // before the host headers: its x11.hpp keeps Xlib's macros off the host's types
#include "x_desk.hpp"

#include "auth_broker/saved_sign_in.hpp"
#include "auth_broker/service_request.hpp"
#include "auth_broker/state.hpp"
#include "config/context.hpp"
#include "config/product.hpp"
#include "fake_engine_folder.hpp"
#include "fake_service.hpp"
#include "gtk_host.hpp"
#include "gui_harness.hpp"
#include "config/local_assets.hpp"
#include "lib/window_kinds.hpp"
#include "shell/setup.hpp"
#include "shell/startup.hpp"
#include "memory_credential_store.hpp"
#include "voice/state.hpp"
#include "webkit_test_env.hpp"

namespace kv3 {
namespace {

using host::Json;
using test::FakeReply;

const std::string kPage = "https://" + std::string(config::service_host()) + "/org/qdr-corp/kv-3";
const std::string kToken(64, 'a');

// The stand-in for the service's workspace page: it keeps every radio event.
const char* kStandInPage = R"(<!doctype html><meta charset=utf-8><title>KV-3</title>
<script>
  window.voiceEvents = [];
  window.addEventListener('ulmix:voice', (e) => window.voiceEvents.push(e.detail));
</script>)";

struct World {
  test::FakeService service;
  test::FakeEngineFolder engine;
  std::shared_ptr<test::MemoryCredentialStore> store = std::make_shared<test::MemoryCredentialStore>();
  World() {
    service.route("GET", "/org/qdr-corp/kv-3", FakeReply::html(kStandInPage));
    service.route("POST", "/api/voice/ticket", [](const test::RecordedRequest& r) {
      auto body = Json::parse(r.body);
      return FakeReply::json(200, {{"sessionId", body["sessionId"]}, {"origin", "https://relay.ulmix.test/"},
                                   {"ticket", "gui-ticket"}, {"participantAccess", "member"}});
    });
    store->put(std::string(auth_broker::kSignInService), "qdr-corp",
               auth_broker::stored_form({kToken, "/org/qdr-corp/kv-3"}));
  }
};

World& world() {
  static World w;
  return w;
}

testing::GuiHarness& gui() {
  auto context = lib::on_config_thread([] { return config::generated_context(config::compiled_asset_table()); });
  lib::RunOptions options;
  // Test-only configuration, in-process, before the program's own setup
  // opens the public workspace window.
  options.setup = [](host::App& app) -> Status {
    auto& w = world();
    auto& radio = app.state<voice::State>();
    radio.config.manifest = w.engine.manifest_text();
    radio.config.voice_folder = w.engine.path();
    app.state<auth_broker::BrokerState>().store = w.store;
    w.service.use_for_service_requests();
    // Test-only: every web context of the host reaches the stand-in service.
    host::gtk::set_web_context_hook(
        [&w](void* context) { test::route_context_to(WEBKIT_WEB_CONTEXT(context), w.service); });
    return lib::setup_app(app);
  };
  host::Builder builder = lib::make_builder(options);
  builder.access_check(context.access);
  return testing::GuiHarness::build(std::move(builder), config::host_config(context));
}

TEST(VoiceGui, APageJoinsHearsItsRadioAndLeaves) {
  auto& g = gui();
  ASSERT_TRUE(g.wait_loaded("workspace-qdr-corp", kPage));
  auto page = [&](const std::string& body) {
    auto r = g.eval("workspace-qdr-corp", body);
    EXPECT_TRUE(r) << body << ": " << (r ? "" : r.error());
    return r ? *r : Json();
  };
  auto events_of_kind = [&](const std::string& kind) {
    return page("return window.voiceEvents.filter((e) => e && e.kind === '" + kind + "').length;").get<int>();
  };

  // A shown page, out of the radio, that has heard nothing yet.
  auto window = g.app().get_window("workspace-qdr-corp");
  ASSERT_TRUE(window->unminimize());
  ASSERT_TRUE(g.run_until([&] {
    auto minimised = window->is_minimized();
    return minimised && !*minimised;
  }));
  if (voice::current_radio_workspace(g.app().state<voice::State>())) {
    EXPECT_EQ(page("return await window.__ULMIX_ZADIDER__.voice.leave();"), nullptr);
  }
  page("window.voiceEvents = []; return true;");
  const size_t sent = world().engine.requests().size();

  auto joined = page("return await window.__ULMIX_ZADIDER__.voice.join({ organizationOnly: true });");
  EXPECT_EQ(joined["connected"], true) << joined.dump();
  ASSERT_TRUE(g.run_until([&] {
    return page("return window.voiceEvents.some((e) => e && e.state && e.state.connected === true);") == true;
  }));
  auto status = page("return await window.__ULMIX_ZADIDER__.voice.status();");
  EXPECT_EQ(status["state"]["connected"], true);
  EXPECT_EQ(status["scope"]["organizationOnly"], true);

  // Level meters reach a page that is shown.
  const std::string burst = R"(return await window.__ULMIX_ZADIDER__.voice.control({ kind: "diagnostics",
      fake: [{ levels: 3 }, { send: { kind: "reconnecting" } }, { reply: { ok: true } }] });)";
  EXPECT_EQ(page(burst)["ok"], true);
  ASSERT_TRUE(g.run_until([&] { return events_of_kind("reconnecting") == 1; }));
  EXPECT_EQ(events_of_kind("levels"), 3);

  // Minimised, it hears everything but the level meters.
  ASSERT_TRUE(window->minimize());
  ASSERT_TRUE(g.run_until([&] {
    auto minimised = window->is_minimized();
    return minimised && *minimised;
  }));
  EXPECT_EQ(page(burst)["ok"], true);
  ASSERT_TRUE(g.run_until([&] { return events_of_kind("reconnecting") == 2; }));
  EXPECT_EQ(events_of_kind("levels"), 3);

  EXPECT_EQ(page("return await window.__ULMIX_ZADIDER__.voice.leave();"), nullptr);
  ASSERT_TRUE(g.run_until([&] { return events_of_kind("disconnected") == 1; }));
  EXPECT_FALSE(voice::current_radio_workspace(g.app().state<voice::State>()));
  const auto kinds = world().engine.request_kinds();
  EXPECT_EQ(std::vector<std::string>(kinds.begin() + std::min(sent, kinds.size()), kinds.end()),
            (std::vector<std::string>{"connect", "diagnostics", "diagnostics"}));
}

// ---- the Private Radio sheet ----

const std::string kWorkspace = "workspace-qdr-corp";
const std::string kSheet = lib::sheet_label(kWorkspace);
const std::string kSheetPage = "kv3://localhost/private-radio.html";
const std::string kReadyNet = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string kWaitingNet = "1b4e28ba-2fa1-11d2-883f-0016d3cca427";

// The script's value; a failure fails the test and gives null.
Json in_page(const std::string& label, const std::string& body) {
  auto r = gui().eval(label, body);
  EXPECT_TRUE(r) << body << ": " << (r ? "" : r.error());
  return r ? *r : Json();
}
bool until_true(const std::string& label, const std::string& body) {
  return gui().run_until([&] {
    auto r = gui().eval(label, body);
    return r && *r == true;
  });
}

std::shared_ptr<host::gtk::GtkWebWindow> gtk_window_of(const std::string& label) {
  return std::dynamic_pointer_cast<host::gtk::GtkWebWindow>(gui().app().get_window(label));
}
unsigned long xid_of(const std::string& label) {
  auto w = gtk_window_of(label);
  GdkWindow* window = w ? gtk_widget_get_window(GTK_WIDGET(w->window())) : nullptr;
  return window ? gdk_x11_window_get_xid(window) : 0;
}

// The shown OK/Cancel question titled `title`, if any.
GtkMessageDialog* shown_question(const std::string& title) {
  GtkMessageDialog* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* it = all; it; it = it->next) {
    const char* named = gtk_window_get_title(GTK_WINDOW(it->data));
    if (GTK_IS_MESSAGE_DIALOG(it->data) && gtk_widget_get_visible(GTK_WIDGET(it->data)) && named && title == named)
      found = GTK_MESSAGE_DIALOG(it->data);
  }
  g_list_free(all);
  return found;
}

// The workspace page has joined its radio and the engine reports it connected;
// the engine lists `rooms` to the sheet.
void join_radio(const Json& rooms) {
  auto& g = gui();
  ASSERT_TRUE(g.wait_loaded(kWorkspace, kPage));
  world().engine.instruct({{"participant", {{{"reply", {{"result", {{"rooms", rooms}, {"selected", nullptr},
                                                                     {"canManageNets", false}, {"canOrganize", false},
                                                                     {"fingerprint", "ab cd"}}}}}}}}});
  if (voice::current_radio_workspace(g.app().state<voice::State>())) return;
  auto joined = in_page(kWorkspace, "return await window.__ULMIX_ZADIDER__.voice.join({ organizationOnly: true });");
  ASSERT_EQ(joined.value("connected", false), true) << joined.dump();
  ASSERT_TRUE(until_true(kWorkspace, "return (await window.__ULMIX_ZADIDER__.voice.status()).state.connected === true;"));
}

// The workspace page asks for its sheet; the real question it gets, once shown.
GtkMessageDialog* ask_for_the_sheet() {
  EXPECT_EQ(in_page(kWorkspace, "window.sheetOpened = undefined; window.__ULMIX_ZADIDER__.openPrivateRadio()"
                                  ".then((v) => { window.sheetOpened = { value: v }; },"
                                  " (e) => { window.sheetOpened = { error: String(e && e.message || e) }; });"
                                  " return true;"), true);
  GtkMessageDialog* question = nullptr;
  EXPECT_TRUE(gui().run_until([&] { return (question = shown_question("Private Radio")) != nullptr; }));
  return question;
}

// The workspace page asks for its sheet; the user answers the real question
// with OK. Checks the question on the way and answers the call's outcome.
Json open_sheet_answering_ok() {
  GtkMessageDialog* question = ask_for_the_sheet();
  if (!question) return nullptr;
  gchar* text = nullptr;
  g_object_get(question, "text", &text, nullptr);
  EXPECT_STREQ(text, "Open the Private Radio controls for this workspace?");
  g_free(text);
  EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(question)), gtk_window_of(kWorkspace)->window());
  GtkWidget* ok = gtk_dialog_get_widget_for_response(GTK_DIALOG(question), GTK_RESPONSE_OK);
  EXPECT_TRUE(GTK_IS_BUTTON(ok));
  if (GTK_IS_BUTTON(ok)) gtk_button_clicked(GTK_BUTTON(ok));
  EXPECT_TRUE(until_true(kWorkspace, "return window.sheetOpened !== undefined;"));
  return in_page(kWorkspace, "return window.sheetOpened;");
}

// A joined workspace with its sheet open on its page, after a dialog answered OK.
void open_sheet(const Json& rooms) {
  auto& g = gui();
  join_radio(rooms);
  if (auto open = g.app().get_window(kSheet)) {
    ASSERT_TRUE(open->close());
    ASSERT_TRUE(g.run_until([] { return !gui().app().get_window(kSheet); }));
  }
  EXPECT_EQ(open_sheet_answering_ok(), Json({{"value", nullptr}}));
  ASSERT_TRUE(g.wait_loaded(kSheet, kSheetPage));
}

Json room(const std::string& id, const std::string& label, bool active, bool ready) {
  return {{"id", id}, {"label", label}, {"active", active}, {"ready", ready}, {"owned", false}, {"revision", 1}};
}

TEST(PrivateRadioSheet, OpensOwnedAndOutOfTheTaskbarListsTheNetsAndTuneClosesIt) {
  auto& g = gui();
  test::XDesk desk;
  ASSERT_TRUE(desk.ok());
  open_sheet({room(kReadyNet, "Ops net", true, true), room(kWaitingNet, "Quiet net", false, false)});

  // The window manager's view of the sheet: in front, owned by the opener, no
  // taskbar entry, resizable but never maximized, not even when asked to.
  const unsigned long sheet = xid_of(kSheet), opener = xid_of(kWorkspace);
  ASSERT_NE(sheet, 0u);
  EXPECT_TRUE(g.run_until([&] { return desk.active() == sheet; })) << "shown, then focused";
  EXPECT_EQ(desk.property(sheet, "WM_TRANSIENT_FOR", XA_WINDOW), std::vector<unsigned long>{opener});
  EXPECT_TRUE(g.run_until([&] { return desk.has_state(sheet, "_NET_WM_STATE_SKIP_TASKBAR"); }));
  ASSERT_TRUE(g.run_until([&] { return desk.lists(sheet, "_NET_WM_ALLOWED_ACTIONS", "_NET_WM_ACTION_RESIZE"); }));
  // The Motif functions: a list without maximize (nor the "all but" bit).
  const auto motif = desk.property(sheet, "_MOTIF_WM_HINTS", desk.atom("_MOTIF_WM_HINTS"));
  ASSERT_GE(motif.size(), 2u);
  EXPECT_EQ(motif[0] & 1, 1u) << "the functions are given";
  EXPECT_EQ(motif[1] & (1 | 16), 0u) << "neither all nor maximize: " << motif[1];
  // Openbox offers maximize anyway; a maximize is undone. A request it grants
  // after them marks that it has decided them.
  desk.ask_state(sheet, "_NET_WM_STATE_MAXIMIZED_VERT");
  desk.ask_state(sheet, "_NET_WM_STATE_MAXIMIZED_HORZ");
  desk.ask_state(sheet, "_NET_WM_STATE_ABOVE");
  ASSERT_TRUE(g.run_until([&] { return desk.has_state(sheet, "_NET_WM_STATE_ABOVE"); }));
  EXPECT_TRUE(g.run_until([&] {
    return !desk.has_state(sheet, "_NET_WM_STATE_MAXIMIZED_VERT") &&
           !desk.has_state(sheet, "_NET_WM_STATE_MAXIMIZED_HORZ");
  }));
  desk.ask_state(sheet, "_NET_WM_STATE_ABOVE", false);

  GdkRGBA background{};
  webkit_web_view_get_background_color(gtk_window_of(kSheet)->view(), &background);
  EXPECT_EQ((std::vector<long>{std::lround(background.red * 255), std::lround(background.green * 255),
                               std::lround(background.blue * 255), std::lround(background.alpha * 255)}),
            (std::vector<long>{17, 28, 35, 255}));
  EXPECT_TRUE(std::filesystem::is_directory(g.app().paths().local_data / "private-radio-webviews" / "qdr-corp"));

  // The page lists the engine's nets.
  ASSERT_TRUE(until_true(kSheet, "return document.querySelectorAll('[data-net]').length === 2;"));
  auto names = in_page(kSheet, "return [...document.querySelectorAll('[data-net] h3')].map((h) => h.textContent);");
  EXPECT_EQ(names, Json({"Ops net", "Quiet net"}));

  // A navigation elsewhere is refused before its request leaves: its load
  // starts and finishes without committing, the page stays, and the service
  // never hears of it.
  const std::string elsewhere = world().service.origin() + "/elsewhere";
  auto view = gtk_window_of(kSheet)->view();
  std::vector<WebKitLoadEvent> loads;
  gulong watch = g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer data) {
    static_cast<std::vector<WebKitLoadEvent>*>(data)->push_back(e);
  }), &loads);
  ASSERT_EQ(in_page(kSheet, "location.href = " + Json(elsewhere).dump() + "; return true;"), true);
  EXPECT_TRUE(g.run_until([&] { return !loads.empty() && loads.back() == WEBKIT_LOAD_FINISHED; }));
  g_signal_handler_disconnect(view, watch);
  EXPECT_EQ(loads, (std::vector<WebKitLoadEvent>{WEBKIT_LOAD_STARTED, WEBKIT_LOAD_FINISHED}));
  EXPECT_EQ(in_page(kSheet, "return location.href;"), kSheetPage);
  EXPECT_TRUE(world().service.requests_to("/elsewhere").empty());

  // Tune selects the net, closes the sheet and gives the opener the focus.
  const size_t sent = world().engine.requests().size();
  ASSERT_EQ(in_page(kSheet, "document.querySelector('[data-net=\"" + kReadyNet + "\"] button.tune').click();"
                            " return true;"),
            true);
  ASSERT_TRUE(g.run_until([] { return !gui().app().get_window(kSheet); }));
  const auto requests = world().engine.requests();
  std::vector<Json> selects;
  for (size_t i = sent; i < requests.size(); ++i)
    if (requests[i].value("kind", "") == "participant-select") selects.push_back(requests[i]);
  ASSERT_EQ(selects.size(), 1u);
  EXPECT_EQ(selects[0]["netId"], kReadyNet);
  EXPECT_TRUE(g.run_until([&] { return desk.active() == opener; })) << "active: " << desk.active();
}

// A blank or frame-source document is no page of the sheet: sent there, the
// sheet shows its own page again, with its Done button.
TEST(PrivateRadioSheet, SentToABlankDocumentTheSheetShowsItsPageAgain) {
  auto& g = gui();
  open_sheet(Json::array());
  for (const std::string blank : {"about:blank", "about:srcdoc"}) {
    test::LoadWatch watch(gtk_window_of(kSheet)->view());
    ASSERT_EQ(in_page(kSheet, "location.href = " + Json(blank).dump() + "; return true;"), true);
    EXPECT_TRUE(g.run_until([&] { return watch.finished_after(blank, kSheetPage); })) << blank << watch.describe();
    EXPECT_TRUE(g.wait_loaded(kSheet, kSheetPage))
        << blank << ": " << in_page(kSheet, "return location.href + ' ' + document.readyState;") << watch.describe();
    EXPECT_EQ(in_page(kSheet, "return document.getElementById('done') !== null;"), true) << blank;
  }
}

// The question answered with keys typed on the keyboard (XTest), as a system
// OK / Cancel message box answers them: Escape cancels, Enter answers OK.
TEST(PrivateRadioSheet, TheQuestionCancelsOnEscapeAndOpensTheSheetOnEnter) {
  auto& g = gui();
  join_radio(Json::array());
  if (auto open = g.app().get_window(kSheet)) {
    ASSERT_TRUE(open->close());
    ASSERT_TRUE(g.run_until([] { return !gui().app().get_window(kSheet); }));
  }
  const struct {
    const char* typed;
    KeySym key;
    bool opens;
  } answers[] = {{"Escape", XK_Escape, false}, {"Enter", XK_Return, true}};
  for (const auto& answer : answers) {
    SCOPED_TRACE(answer.typed);
    GtkMessageDialog* question = ask_for_the_sheet();
    ASSERT_TRUE(question);
    // The window manager gives the question the keyboard as it maps it.
    ASSERT_TRUE(g.run_until([&] { return gtk_window_is_active(GTK_WINDOW(question)) != FALSE; }));
    test::type_chord({answer.key});
    ASSERT_TRUE(until_true(kWorkspace, "return window.sheetOpened !== undefined;"));
    EXPECT_EQ(in_page(kWorkspace, "return window.sheetOpened;"), Json({{"value", nullptr}}));
    EXPECT_EQ(g.app().get_window(kSheet) != nullptr, answer.opens);
  }
}

TEST(PrivateRadioSheet, LeavingTheRadioClosesAnOpenSheet) {
  auto& g = gui();
  open_sheet(Json::array());
  EXPECT_EQ(in_page(kWorkspace, "return await window.__ULMIX_ZADIDER__.voice.leave();"), nullptr);
  EXPECT_TRUE(g.run_until([] { return !gui().app().get_window(kSheet); }));
}

}  // namespace
}  // namespace kv3
