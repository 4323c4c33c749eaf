// The Private Radio sheet page in the real engine, served from the asset table
// under its policy and admitted by the real access tables, in a window of the
// sheet's label, with a recording host side whose answers each test scripts.
#include <gtest/gtest.h>

#include <X11/extensions/XTest.h>
#include "x11.hpp"  // before the host headers: it keeps Xlib's macros off the host's types
#include "typed_keys.hpp"

#include "config/access.hpp"
#include "config/context.hpp"
#include "gtk_host.hpp"
#include "gui_harness.hpp"
#include "shell/startup.hpp"
#include "recording_host.hpp"
#include "screenshot.hpp"

namespace kv3::lib {
namespace {

using host::Json;
using Answer = testing::ScriptedAnswer;

const std::string kLabel = "kv3-private-sheet-workspace-qdr-corp";
const std::string kPage = "kv3://localhost/private-radio.html";
const std::string kFingerprint64 = std::string(64, 'a');

// One recorder serves the whole run because the host's invoke handler is installed once and
// outlives each test. SetUp resets it, so calls and scripted answers do not leak from one test to
// the next.
testing::Recorder& recorder() {
  static testing::Recorder r;
  return r;
}

// Each private-radio action is recorded under its own name ("private_radio:list").
std::string call_name(const host::InvokeRequest& request) {
  // Other commands, such as close_private_radio, keep their plain name. A private_radio request
  // whose action is missing or not a string is recorded as "private_radio:?", which makes it
  // visible instead of failing the handler.
  if (request.command != "private_radio") return request.command;
  const auto action = request.args.find("action");
  return "private_radio:" + (action != request.args.end() && action->is_string() ? action->get<std::string>() : "?");
}

testing::GuiHarness& gui() {
  // The host is built on first use and kept until the process ends. Its windows therefore survive
  // from test to test, which is why SetUp looks for the sheet before building it.
  static testing::GuiHarness* harness = [] {
    auto context = on_config_thread([] { return config::generated_context(config::compiled_asset_table()); });
    host::Builder builder;
    builder.invoke_handler([](host::App&, const host::InvokeRequest& request, host::ResponderPtr responder) {
      // The responder is handed over with the request, so the recorder can hold an answer back and
      // send it later, as OneActionAtATime needs.
      recorder().reply(call_name(request), request.args, responder);
    });
    auto authority = config::build_access_authority();
    EXPECT_TRUE(authority) << authority.error();
    builder.access_check(config::access_check(std::make_shared<const config::AccessAuthority>(std::move(*authority))));
    return &testing::GuiHarness::build(std::move(builder), config::host_config(context));
  }();
  return *harness;
}

// The three flags are passed by position as active, ready and owned; the role line and the
// controls of a card follow from them.
Json room(const std::string& id, const std::string& label, bool active, bool ready, bool owned) {
  return {{"id", id}, {"label", label}, {"active", active}, {"ready", ready}, {"owned", owned}, {"revision", 3}};
}

// The context "7" is what the page must send back with its later actions, so the expected
// arguments in the tests repeat it. A null selected means no net is tuned.
Json list_answer(Json rooms, Json selected = nullptr, bool manage = true) {
  return {{"context", "7"},          {"workspace", "qdr-corp"}, {"selected", selected},  {"rooms", std::move(rooms)},
          {"canManageNets", manage}, {"canOrganize", true},     {"fingerprint", "ab cd"}};
}

// All tests share one window but not one document: each starts from a reloaded page that has drawn
// an empty list, and show() reloads again with the list the test wants.
class PrivateRadioPage : public ::testing::Test {
 protected:
  void SetUp() override {
    recorder().reset();
    // The page asks for its list as soon as it loads, so this answer has to be scripted before the
    // window is built.
    recorder().answer("private_radio:list", {list_answer(Json::array())});
    if (!g.app().get_window(kLabel)) {
      host::WindowSpec spec;
      spec.label = kLabel;
      spec.url = kPage;
      spec.title = "Private Radio · KV-3";
      spec.inner_size = {420, 640};
      spec.background = {17, 28, 35, 255};
      ASSERT_TRUE(g.app().build_window(spec));
      ASSERT_TRUE(g.wait_loaded(kLabel, kPage));
    }
    // Reloading even a window that was just built gives the first test the same start as the
    // others, with exactly one list call on record.
    reload();
  }

  // A fresh document whose first list has been drawn; the mark tells the old
  // document from the new.
  void reload() {
    // Clearing before the reload makes the new document's own list call number one. A test that
    // then waits for a count of two is waiting for one further refresh. The scripted answers are
    // kept, which show() relies on.
    recorder().calls.clear();
    ASSERT_TRUE(js("window.kv3Stale = true; location.reload(); return true;"));
    // A script may still reach the old document, where the mark is set. The busy attribute can
    // also be absent before the list has been asked for, so the heading is what proves that an
    // answer was drawn.
    ASSERT_TRUE(until("return !window.kv3Stale && document.readyState === 'complete' && "
                      "document.querySelector('main').getAttribute('aria-busy') === null && "
                      "!!document.querySelector('h2');"));
  }
  void show(Json answer) {
    recorder().answer("private_radio:list", {std::move(answer)});
    reload();
  }

  Result<Json> js(const std::string& body) { return g.eval(kLabel, body); }
  // The script's value, or its failure as text.
  Json val(const std::string& body) {
    // Returning the failure as text lets a comparison fail with the script's error in its message.
    auto r = js(body);
    return r ? *r : Json("error: " + r.error());
  }
  // A script that fails, as it may in the middle of a reload, counts as not yet and is tried
  // again. Only a JSON true ends the wait; other truthy values do not, hence the "!!" in the
  // scripts.
  bool until(const std::string& body) {
    return g.run_until([&] {
      auto r = js(body);
      return r && *r == true;
    });
  }
  // Clicks the first visible button or summary whose text (or accessible name)
  // is `name`, inside the card of net `net` when given.
  void click(const std::string& name, const std::string& net = "") {
    // An element inside a closed details or a hidden parent has no client rectangles, so a section
    // must be opened before its buttons can be clicked. The whole trimmed text must match:
    // "Remove" does not hit "Remove device". The click returns without waiting for the host, so
    // callers wait for its effect.
    auto r = js("const scope = " + (net.empty() ? std::string("document") : "document.querySelector('[data-net=\"" + net + "\"]')") +
                "; const hit = [...scope.querySelectorAll('button, summary')].find(b => "
                "(b.getAttribute('aria-label') || b.textContent).trim() === " + Json(name).dump() +
                " && b.getClientRects().length > 0); if (!hit) return false; hit.click(); return true;");
    ASSERT_TRUE(r && *r == true) << "no control " << name;
  }
  // Setting value from a script fires no input event and is not cut to maxLength, unlike real
  // typing. The page has to read the field when the form is submitted.
  void type(const std::string& selector, const std::string& value) {
    ASSERT_TRUE(js("const i = document.querySelector(" + Json(selector).dump() + "); i.value = " + Json(value).dump() +
                   "; return true;"));
  }
  // The fallback text equals no expected status, so status_becomes goes on polling when the page
  // cannot be read.
  std::string status() {
    auto r = js("return document.querySelector('.status').textContent;");
    return r ? r->get<std::string>() : "<no page>";
  }
  // On a timeout the message shows the last status beside the wanted one. The result is returned
  // as well, so a test can stop there with ASSERT_TRUE.
  bool status_becomes(const std::string& text) {
    bool ok = g.run_until([&] { return status() == text; });
    EXPECT_TRUE(ok) << "status: " << status() << "\nwanted: " << text;
    return ok;
  }
  // The page marks main as busy while an action runs and ignores other actions meanwhile. Tests
  // wait for this before the next click, which could otherwise be lost.
  bool idle() { return until("return document.querySelector('main').getAttribute('aria-busy') === null;"); }

  testing::GuiHarness& g = gui();
};

// What each card shows: name, role line, and which controls it holds.
TEST_F(PrivateRadioPage, StatusWordsAndControlsFollowTheFlags) {
  // The rooms cover the flag combinations that change a card. n-ready and n-tuned have equal flags
  // and differ only in being selected, so any difference between their cards comes from the
  // selection.
  show(list_answer(Json::array({room("n-ready", "Ready", true, true, false), room("n-tuned", "Tuned", true, true, false),
                                room("n-await", "Await", false, true, false), room("n-org", "Org", true, false, true),
                                room("n-guest", "Guest", true, false, false), room("n-own", "Own", true, true, true)}),
                   "n-tuned"));
  // The child selectors take just the controls directly on the card, so buttons nested in a
  // details, such as the one creating an invitation, are left out and the summary stands for them.
  auto cards = js(R"(return [...document.querySelectorAll('[data-net]')].map(c => ({
      id: c.dataset.net, role: c.querySelector('.role').textContent, tuned: c.classList.contains('tuned'),
      controls: [...c.querySelectorAll(':scope > button, :scope > form button, :scope > details > summary')]
                  .map(b => b.textContent)})))");
  ASSERT_TRUE(cards) << cards.error();
  // The tuned net moves to the front and the others keep the order of the answer. An inactive net
  // reads as awaiting approval even though its ready flag is true, as n-await shows. For active
  // nets that are not ready, the owned flag decides between the organizer's and the guest's
  // wording.
  const Json expected = Json::parse(R"([
    {"id":"n-tuned","role":"Guest · Tuned","tuned":true,"controls":["Untune"]},
    {"id":"n-ready","role":"Guest · Ready to tune","tuned":false,"controls":["Tune"]},
    {"id":"n-await","role":"Guest · Awaiting approval","tuned":false,"controls":["Tune"]},
    {"id":"n-org","role":"Organizer · Set up on another device","tuned":false,"controls":["Net settings"]},
    {"id":"n-guest","role":"Guest · Verify organizer","tuned":false,"controls":["Verify device"]},
    {"id":"n-own","role":"Organizer · Ready to tune","tuned":false,
     "controls":["Tune","Manage invitations and devices","Net settings"]}])");
  EXPECT_EQ(*cards, expected);
  EXPECT_EQ(val("return document.querySelector('.connection span').textContent;"), "Workspace · qdr-corp");

  // A tuned net that is no longer listed can still be untuned; without the
  // service's net management, owners are told why rename is missing.
  show(list_answer(Json::array({room("n-own", "Own", true, true, true)}), "n-gone", false));
  auto page = js(R"(return { untune: [...document.querySelectorAll('section > button')].map(b => b.textContent),
                             hint: [...document.querySelectorAll('section > .hint')].map(p => p.textContent),
                             settings: !!document.querySelector('[data-net] details.inner:not(:first-of-type)') };)");
  ASSERT_TRUE(page) << page.error();
  // The button sits directly in a section and not on a card, because the selected n-gone has no
  // card in this list.
  EXPECT_EQ((*page)["untune"], Json::array({"Untune unavailable net"}));
  EXPECT_EQ((*page)["hint"], Json::array({"Rename and delete become available after the radio service is updated."}));
  recorder().answer("private_radio:untune", {nullptr});
  click("Untune unavailable net");
  // The first list call came from the reload in show(), the second is the refresh that follows a
  // successful untune.
  ASSERT_TRUE(g.run_until([] { return recorder().count("private_radio:list") == 2; }));
  // No net id is sent: untuning needs only the context, which is what lets it work for a net
  // missing from the list.
  EXPECT_EQ(recorder().last("private_radio:untune"), Json({{"action", "untune"}, {"context", "7"}}));
}

TEST_F(PrivateRadioPage, FingerprintsMustMatchBeforeTheyAreSent) {
  // An active guest net that is not ready is the one that offers the fingerprint field.
  show(list_answer(Json::array({room("n-guest", "Guest", true, false, false)})));
  recorder().answer("private_radio:verify", {nullptr});
  // The first value is one digit short, the second has the full 64 characters but ends in a letter
  // that is not hexadecimal.
  for (const std::string& bad : {std::string(63, 'a'), std::string(63, 'a') + "g"}) {
    type("[data-net] input", bad);
    click("Verify device", "n-guest");
  }
  const std::string good = std::string(47, 'a') + " " + std::string(47, 'B');
  // The kept part is 47 + 1 + 45 = 93 characters, and the two outer spaces bring the field to its
  // limit of 95. The page must send the 93, with the inner space and the capitals unchanged.
  type("[data-net] input", " " + good.substr(0, 93) + " ");  // 95 characters, sent trimmed
  click("Verify device", "n-guest");
  ASSERT_TRUE(status_becomes("Organizer verified. You can tune this net."));
  // One call in total proves that neither bad value was sent, since all three clicks used the same
  // button.
  EXPECT_EQ(recorder().count("private_radio:verify"), 1);
  EXPECT_EQ(recorder().last("private_radio:verify"),
            Json({{"action", "verify"}, {"context", "7"}, {"netId", "n-guest"}, {"fingerprint", good.substr(0, 93)}}));
  auto max = val("return document.querySelector('[data-net] input').maxLength;");
  EXPECT_EQ(max, 95);
  // An invalid pattern checks nothing: it must also compile under the flag
  // newer engines compile patterns with.
  EXPECT_EQ(val(R"(const pattern = document.querySelector('[data-net] input').pattern;
                   try { new RegExp('^(?:' + pattern + ')$', 'v'); return 'valid'; } catch (e) { return String(e); })"),
            "valid");
}

TEST_F(PrivateRadioPage, OneActionAtATime) {
  show(list_answer(Json::array({room("n-own", "Own", true, true, true)})));
  // The third value holds the reply until release() is called, which keeps the page in the middle
  // of an action for as long as the test needs.
  recorder().answer("private_radio:invite", {Json{{"code", "INV-123"}}, std::nullopt, true});
  click("Manage invitations and devices", "n-own");
  ASSERT_TRUE(g.run_until([] { return recorder().count("private_radio:members") == 1; }));
  ASSERT_TRUE(idle());
  click("Create an invitation", "n-own");
  // Waiting until the host has the request makes sure the next two clicks fall inside the running
  // action.
  ASSERT_TRUE(g.run_until([] { return recorder().count("private_radio:invite") == 1; }));
  click("Refresh");
  click("Refresh requests", "n-own");
  recorder().release("private_radio:invite");
  ASSERT_TRUE(until("return document.activeElement && document.activeElement.value === 'INV-123';"));
  // The counts are read after the held answer has been drawn, so they also show that the ignored
  // clicks were not queued for later. The one list call is from the reload, the one pending call
  // from opening the section.
  EXPECT_EQ(recorder().count("private_radio:list"), 1);
  EXPECT_EQ(recorder().count("private_radio:pending"), 1);
  // The label's first child is its text node, so the wording is read without anything else the
  // label contains.
  auto shown = val(R"(return { label: document.querySelector('.invitation label').firstChild.textContent,
                              fingerprintOpen: document.querySelector('details.fingerprint').open };)");
  EXPECT_EQ(shown, Json({{"label", "One-time invitation · Valid for 5 minutes"}, {"fingerprintOpen", true}}));
}

TEST_F(PrivateRadioPage, RemovingADeviceAsksFirst) {
  show(list_answer(Json::array({room("n-own", "Own", true, true, true)})));
  const Json account = {{"organization", "o"}, {"profile", "p"}};
  // With no pending requests, the one entry the test waits for must be the member's.
  recorder().answer("private_radio:pending", {Json::array()});
  recorder().answer("private_radio:members", {Json::array({{{"fingerprint", "ff 00"}, {"account", account}}})});
  click("Manage invitations and devices", "n-own");
  ASSERT_TRUE(until("return !!document.querySelector('.requests .entry');"));
  ASSERT_TRUE(idle());

  click("Remove device", "n-own");
  ASSERT_TRUE(until("const d = document.querySelector('dialog[open]'); "
                    "return !!d && d.textContent.startsWith('Remove this device from the private net?');"));
  click("Cancel");
  ASSERT_TRUE(idle());
  // Cancelling sends nothing and does not read the members again, so the count is still the one
  // from opening the section.
  EXPECT_EQ(recorder().count("private_radio:remove"), 0);
  EXPECT_EQ(recorder().count("private_radio:members"), 1);

  recorder().answer("private_radio:remove", {nullptr});
  click("Remove device", "n-own");
  ASSERT_TRUE(until("return !!document.querySelector('dialog[open]');"));
  click("Remove");
  // The second members call is the page reading the devices again after the removal.
  ASSERT_TRUE(g.run_until([] { return recorder().count("private_radio:members") == 2; }));
  // The account goes back exactly as the members answer gave it; the fingerprint is not part of
  // the request.
  EXPECT_EQ(recorder().last("private_radio:remove"),
            Json({{"action", "remove"}, {"context", "7"}, {"netId", "n-own"}, {"account", account}}));
}

// Answered with keys typed on the keyboard (XTest), the question behaves as a
// system message box with OK and Cancel: Enter removes, Escape cancels and
// leaves the sheet open.
TEST_F(PrivateRadioPage, EnterAnswersTheRemovalQuestionWithRemoveAndEscapeCancels) {
  show(list_answer(Json::array({room("n-own", "Own", true, true, true)})));
  const Json account = {{"organization", "o"}, {"profile", "p"}};
  recorder().answer("private_radio:pending", {Json::array()});
  recorder().answer("private_radio:members", {Json::array({{{"fingerprint", "ff 00"}, {"account", account}}})});
  recorder().answer("private_radio:remove", {nullptr});
  click("Manage invitations and devices", "n-own");
  ASSERT_TRUE(until("return !!document.querySelector('.requests .entry');"));
  ASSERT_TRUE(idle());
  // The GTK type is needed to reach the native window, whose active state the test has to check.
  auto window = std::dynamic_pointer_cast<host::gtk::GtkWebWindow>(g.app().get_window(kLabel));
  ASSERT_TRUE(window);
  ASSERT_TRUE(window->show() && window->set_focus());
  // XTest keys go to whichever window has the keyboard focus, so typing before this one is active
  // would send them elsewhere.
  ASSERT_TRUE(g.run_until([&] { return bool(gtk_window_is_active(window->window())); }));

  // Each number is the total of removals after that key. Escape comes first and must leave it at
  // 0, then Enter raises it to 1, and the members calls go from 1 to 2 with it.
  const std::pair<KeySym, int> answers[] = {{XK_Escape, 0}, {XK_Return, 1}};
  for (const auto& [key, removals] : answers) {
    SCOPED_TRACE(XKeysymToString(key));
    click("Remove device", "n-own");
    ASSERT_TRUE(until("return !!document.querySelector('dialog[open]');"));
    test::type_chord({key});
    // The dialog element must be gone, not merely closed, before the next round looks for an open
    // one.
    ASSERT_TRUE(until("return !document.querySelector('dialog');"));
    ASSERT_TRUE(idle());
    EXPECT_EQ(recorder().count("private_radio:remove"), removals);
    EXPECT_EQ(recorder().count("private_radio:members"), 1 + removals);
  }
  // Escape on the sheet itself asks the host to close it, so a count of zero shows that the key
  // was used up by the question.
  EXPECT_EQ(recorder().count("close_private_radio"), 0);
  EXPECT_EQ(status(), "");
}

TEST_F(PrivateRadioPage, RequestingAdmissionOpensTheFingerprint) {
  recorder().answer("private_radio:claim", {nullptr});
  click("Join with an invitation");
  // The outer spaces must not reach the host: the claim below carries "CODE-1".
  type("details.action form input", "  CODE-1 ");
  click("Request admission");
  ASSERT_TRUE(status_becomes("Request sent. Share your full device fingerprint with the organizer."));
  EXPECT_EQ(recorder().last("private_radio:claim"), Json({{"action", "claim"}, {"context", "7"}, {"text", "CODE-1"}}));
  // After the request the join section folds up and the fingerprint opens, so the text the status
  // asks the user to share is already in view.
  auto open = val(R"(return [...document.querySelectorAll('details.action')].map(d => [d.firstChild.textContent, d.open]);)");
  EXPECT_EQ(open,
            Json::parse(R"([["Join with an invitation",false],["Create net",false],["Device fingerprint",true]])"));
}

TEST_F(PrivateRadioPage, DoneAndEscapeClose) {
  recorder().answer("close_private_radio", {nullptr});
  click("Done");
  ASSERT_TRUE(g.run_until([] { return recorder().count("close_private_radio") == 1; }));
  // The event is dispatched on the document, so it tests the page's own key handler without
  // needing window focus.
  ASSERT_TRUE(js("document.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape'})); return true;"));
  ASSERT_TRUE(g.run_until([] { return recorder().count("close_private_radio") == 2; }));
  EXPECT_EQ(status(), "");

  // This answer fails with a message of the host's, but the page must show its own advice instead,
  // because the window can still be closed by its frame.
  recorder().answer("close_private_radio", {nullptr, "Open Private Radio from the KV-3 console."});
  click("Done");
  ASSERT_TRUE(status_becomes("Use the window close button to return to KV-3."));
}

// Net names come from other people: they show as text, and run nothing.
TEST_F(PrivateRadioPage, NamesAreText) {
  // If this were parsed as markup, the broken image would run its handler and set window.ran.
  const std::string name = "<img src=x onerror=\"window.ran=1\">";
  show(list_answer(Json::array({room("n-own", name, true, true, true)})));
  // Images are counted inside main only, since the header has one of its own. The delete button is
  // read without a click, so its section may stay closed; its label repeats the name and must
  // treat it as text too.
  auto page = js(R"(return { title: document.querySelector('[data-net] h3').textContent,
                             images: document.querySelectorAll('main img').length,
                             del: [...document.querySelectorAll('button.danger')].map(b => b.textContent) };)");
  ASSERT_TRUE(page) << page.error();
  EXPECT_EQ((*page)["title"], name);
  EXPECT_EQ((*page)["images"], 0);
  EXPECT_EQ((*page)["del"], Json::array({"Delete " + name}));
  EXPECT_EQ(val("return window.ran === undefined;"), true);
}

TEST_F(PrivateRadioPage, AFailedListEmptiesThePanelAndForgetsTheContext) {
  // Unlike a failed close, a failed list shows the host's message as it is.
  recorder().answer("private_radio:list", {nullptr, "Connect to KV-3 before opening Private Radio."});
  click("Refresh");
  ASSERT_TRUE(status_becomes("Connect to KV-3 before opening Private Radio."));
  EXPECT_EQ(val("return document.querySelector('.panel').children.length;"), 0);
  recorder().answer("private_radio:list", {list_answer(Json::array())});
  click("Refresh");
  // The failure removed the heading with the rest of the panel, so its return means the new list
  // was drawn.
  ASSERT_TRUE(until("return !!document.querySelector('h2');"));
  // The document had received context "7" from its first list. Sending null shows that the failure
  // discarded it and that the page did not reuse the old value.
  EXPECT_EQ(recorder().last("private_radio:list"), Json({{"action", "list"}, {"context", nullptr}}));
}

// The sheet as a person sees it, written to $KV3_SCREENSHOT_DIR (else the
// working folder); private_radio_page.png beside this file is a reviewed copy.
TEST_F(PrivateRadioPage, Screenshot) {
  // The three rooms give a tuned net of the user's own, a guest net ready to tune and one awaiting
  // approval.
  show(list_answer(Json::array({room("n-1", "Wing Alpha", true, true, true), room("n-2", "Scouts", true, true, false),
                                room("n-3", "Traders", false, false, false)}),
                   "n-1"));
  auto window = g.app().get_window(kLabel);
  // Engines hold back animation frames for a hidden page, so the window has to be shown before the
  // wait for two frames below.
  ASSERT_TRUE(window->show());
  // complete alone is also true for an image that failed to load; the natural width proves that it
  // was decoded.
  ASSERT_TRUE(until("const img = document.querySelector('header img'); return img.complete && img.naturalWidth === 256;"));
  // Two animation frames: the drawn panel has been painted.
  ASSERT_TRUE(js("await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r))); return true;"));
  GdkPixbuf* shot = testing::save_screenshot(*window, "private_radio_page");
  ASSERT_NE(shot, nullptr);
  // The caller owns the returned pixbuf and has to release it.
  g_object_unref(shot);
}

}  // namespace
}  // namespace kv3::lib
