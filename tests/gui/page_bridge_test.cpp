// The page bridge in the real engine, on the service origin (routed to the
// fake service), with a recording stand-in for the host's page-side invoke.
#include "shell/page_scripts.hpp"
#include "invoke_stand_in.hpp"
#include "page_harness.hpp"

namespace {

using kv3::test::FakeReply;
using kv3::test::FakeService;
using kv3::test::kInvokeStandIn;
using kv3::test::PageHarness;
using nlohmann::json;

// The bridge's token check accepts this value. The record test further down puts an upper-case
// token and the short "abc" in its place and expects both to be refused.
const std::string kToken(64, 'a');
const std::string kUuid = "0f8fad5b-d9cb-469f-a165-70867728950e";

// Every test gets its own fixture and builds its own PageHarness, whose website data is ephemeral.
// Storage therefore starts empty, which the checks on localStorage.length and on absent keys rely
// on.
class PageBridge : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both frames are in every routed page, but just the first test injects its scripts into them;
    // the others leave all_frames false and run in the top frame alone.
    const std::string page = "<!doctype html><title>kv-3</title><iframe id=same src='/framed.html'></iframe>"
                             "<iframe id=cross src='https://frames.test/framed.html'></iframe>";
    for (auto path : {"/org/qdr-corp/kv-3", "/org/qdr-corp/auth/login", "/org/qdr/kv-3"})
      service_.route("GET", path, FakeReply::html(page));
    // Asked for on the service origin and on frames.test, which the harness takes as an extra host
    // to route by default.
    service_.route("GET", "/framed.html", FakeReply::html("<title>framed</title>"));
  }
  // A page of `slug` at `path`, the resume at start left pending unless `answer_resume`.
  void open(PageHarness& h, const std::string& slug, const std::string& path, bool all_frames = false) {
    // The order of the injections matters. They run at document start in the order they were
    // added: the recording invoke sets up window.__answers, the next script fills an entry of it,
    // and the bridge comes last because it asks for a resume as it starts.
    h.inject(kInvokeStandIn, all_frames);
    // Keeps the promise's resolver in window.__resolveResume, so a test decides when the resume
    // ends and with what record. Injected scripts run again on each navigation, so a new page gets
    // a pending resume of its own.
    h.inject(std::string(R"(window.__answers.resume_zadider_session = function () { return new Promise(function (r) { window.__resolveResume = r; }); };)"), all_frames);
    h.inject(kv3::lib::page_bridge_script(slug, true), all_frames);
    // Has to follow the injections, which would otherwise miss this document's start. It returns
    // when the load has finished, while the resume is still pending.
    h.load(service_.origin() + path);
  }
  // Returns JSON text that the tests paste into their scripts as a JavaScript object literal. The
  // far expiry makes the session count as having time left; a different `profile` gives a record
  // that differs in its profile id alone.
  static std::string record(const std::string& slug, const std::string& target, const std::string& profile = "p1") {
    return json({{"tenant", slug}, {"token", kToken}, {"target", target},
                 {"expiresAt", "2099-01-01T00:00:00.000Z"}, {"profile", {{"id", profile}, {"name", "Pilot"}}}})
        .dump();
  }
  // Outlives the harnesses, which are locals of the test bodies and hold a reference to it.
  FakeService service_;
};

TEST_F(PageBridge, PresentFrozenAndOnlyInTheTopFrameOfTheServiceOrigin) {
  PageHarness h(service_);
  open(h, "qdr-corp", "/org/qdr-corp/kv-3", /*all_frames=*/true);
  // Each attempt to replace or delete stands in its own try, because such a write may throw or be
  // ignored depending on strict mode. What counts is that afterwards the window still holds the
  // same object `b` with its version, functions and nested objects intact.
  EXPECT_EQ(h.value(R"(
    const b = window.__ULMIX_ZADIDER__;
    try { window.__ULMIX_ZADIDER__ = 1; } catch (e) {}
    try { delete window.__ULMIX_ZADIDER__; } catch (e) {}
    try { b.version = "x"; } catch (e) {}
    try { b.voice.join = null; } catch (e) {}
    try { delete b.game; } catch (e) {}
    const d = Object.getOwnPropertyDescriptor(window, "__ULMIX_ZADIDER__");
    return [window.__ULMIX_ZADIDER__ === b, b.version, typeof b.voice.join, typeof b.game, d.configurable, d.writable,
            Object.isFrozen(b), Object.isFrozen(b.voice), Object.isFrozen(b.radioLocation), b.product,
            b.workspaceSlug, b.rendering, b.publicRadioBrask, typeof b.companion,
            document.documentElement.dataset.ulmixRendering];)"),
            json::parse(R"([true, "6.1.9", "function", "object", false, false, true, true, true, "kv3", "qdr-corp",
                           "system", true, "undefined", "system"])"));
  // Same-origin frame (the script ran there too) and cross-origin frame.
  EXPECT_TRUE(h.wait_for("return document.getElementById('same').contentDocument?.title === 'framed';"));
  // The script was injected into this frame as well, so the missing bridge comes from the script's
  // own check and not from the injection setting.
  EXPECT_EQ(h.value("return typeof document.getElementById('same').contentWindow.__ULMIX_ZADIDER__;"), "undefined");

  // A page cannot read the properties of a cross-origin frame's window, so the foreign page is
  // loaded as a top frame in a harness of its own. Being the top frame is thus shown not to be
  // enough: the origin must match too.
  PageHarness other(service_);
  other.inject(kInvokeStandIn);
  other.inject(kv3::lib::page_bridge_script("qdr-corp", true));
  other.load("https://frames.test/framed.html");
  EXPECT_EQ(other.value("return typeof window.__ULMIX_ZADIDER__;"), "undefined");
}

TEST_F(PageBridge, ArgumentsAreShapedAsTheCommandsRead) {
  PageHarness h(service_);
  open(h, "qdr-corp", "/org/qdr-corp/kv-3");
  // Emptying the array in place drops what the page's start recorded, such as the resume, and
  // keeps the same array for the recorder. Awaiting every call keeps the record in the order
  // written here.
  auto calls = h.value(R"(
    const b = window.__ULMIX_ZADIDER__;
    window.__calls.length = 0;
    await b.broadcastAudioOwner("yes");
    await b.broadcastAudioOwner(true);
    await b.display.action("move");
    await b.display.action("move", "DP-1");
    await b.startupFullscreen(1);
    await b.openMissionStation("opord", 7);
    await b.openControls();
    await b.openSoftwareUpdate();
    await b.setGpuAcceleration("true");
    await b.replyToRestart("id-1", true);
    await b.saveFile("a.txt", "hi");
    await b.voice.status();
    await b.voice.join({ source: "org" });
    await b.game.overlayAction("fit");
    await b.game.overlayAction("fit", { width: 300 });
    await b.game.overlayDisplay(2);
    await b.game.overlayShortcut(undefined);
    await b.game.status("p", "h");
    await b.game.locationStatus("p", "h", 5);
    await b.game.change("p", "h", "watch", undefined, false);
    await b.radioLocation.status("p", "h", true);
    return window.__calls;)");
  // Switches are on for exactly true: "yes", 1 and "true" all arrive as false. Left-out arguments
  // such as the display id, width or `since` arrive as null, while the overlay display and
  // shortcut are made strings, so 2 becomes "2" and undefined becomes "undefined". locationStatus
  // shares the game_status command and differs by readLocation.
  EXPECT_EQ(calls, json::parse(R"([
    ["broadcast_audio_owner", {"claim": false}],
    ["broadcast_audio_owner", {"claim": true}],
    ["second_screen_action", {"action": "move", "id": null}],
    ["second_screen_action", {"action": "move", "id": "DP-1"}],
    ["set_startup_fullscreen", {"active": false}],
    ["open_mission_station", {"kind": "opord", "id": 7}],
    ["show_controls", {}],
    ["show_controls", {"section": "updates"}],
    ["set_gpu_acceleration", {"enabled": false}],
    ["acknowledge_restart", {"id": "id-1", "allowed": true}],
    ["save_workspace_file", {"name": "a.txt", "content": "hi", "encoding": "utf8"}],
    ["voice_status", {}],
    ["voice_join", {"scope": {"source": "org"}}],
    ["game_overlay_action", {"action": "fit", "width": null, "height": null}],
    ["game_overlay_action", {"action": "fit", "width": 300, "height": null}],
    ["game_overlay_display", {"id": "2"}],
    ["game_overlay_shortcut", {"accelerator": "undefined"}],
    ["game_status", {"profileId": "p", "handle": "h", "since": null}],
    ["game_status", {"profileId": "p", "handle": "h", "since": 5, "readLocation": true}],
    ["game_change", {"profileId": "p", "handle": "h", "action": "watch", "name": null, "value": false}],
    ["radio_location_status", {"profileId": "p", "handle": "h", "arm": true}]
  ])"));
  // Failures: a command's text reaches the page as it is, except through the
  // companion path, which makes it an Error.
  EXPECT_EQ(h.value(R"(
    window.__answers.voice_leave = { reject: "Join a radio first." };
    window.__answers.radio_location_connect = { reject: "Workspace required" };
    const b = window.__ULMIX_ZADIDER__;
    const plain = await b.voice.leave().catch((e) => e);
    const wrapped = await b.radioLocation.connect("p", "h").catch((e) => e);
    return [plain, wrapped instanceof Error, wrapped.message];)"),
            json::parse(R"(["Join a radio first.", true, "Workspace required"])"));
}

TEST_F(PageBridge, SessionLogsAreReadInChunks) {
  PageHarness h(service_);
  open(h, "qdr-corp", "/org/qdr-corp/kv-3");
  // The é is the two bytes C3 A9, split over the chunks: "h" and C3 at offset 0, then A9 and "llo"
  // at offset 2, 2 + 4 = 6 bytes as `size` says. Decoding each chunk by itself would garble it, so
  // the bytes must be joined first. A size of 0 needs no chunk, 5 bytes for a size of 4 are an
  // error, and 16000001 is refused as too large.
  EXPECT_EQ(h.value(R"(
    const chunks = { 0: btoa("h\xc3"), 2: btoa("\xa9llo") };
    window.__answers.game_session_logs = (a) => Promise.resolve(
      a.file === null ? { channel: "LIVE", logs: ["Game.log"] }
                      : { channel: "LIVE", logs: ["Game.log"], size: 6, chunk: chunks[a.offset ?? 0] });
    const b = window.__ULMIX_ZADIDER__;
    const list = await b.game.sessionLogs("p", "h");
    const read = await b.game.sessionLogs("p", "h", "Game.log");
    window.__answers.game_session_logs = () => Promise.resolve({ channel: "LIVE", logs: [], size: 0 });
    const empty = await b.game.sessionLogs("p", "h", "Game.log");
    window.__answers.game_session_logs = () => Promise.resolve({ size: 4, chunk: btoa("12345") });
    const tooMuch = await b.game.sessionLogs("p", "h", "Game.log").catch((e) => e.message);
    window.__answers.game_session_logs = () => Promise.resolve({ size: 16000001, chunk: "" });
    const tooLarge = await b.game.sessionLogs("p", "h", "Game.log").catch((e) => e.message);
    return [list, read, empty, tooMuch, tooLarge];)"),
            json::parse(R"([{"channel": "LIVE", "logs": ["Game.log"]},
                            {"channel": "LIVE", "logs": ["Game.log"], "text": "h\u00e9llo"},
                            {"channel": "LIVE", "logs": [], "text": ""},
                            "The log could not be read.",
                            "Update ULMIX Zadider on both computers to read connected logs."])"));
}

TEST_F(PageBridge, AcceptSessionChecksTheRecordAndWritesFiveKeys) {
  PageHarness h(service_);
  open(h, "qdr-corp", "/org/qdr-corp/kv-3");
  const std::string good = record("qdr-corp", "/org/qdr-corp/kv-3");
  json bad_records = json::array();
  // Each patch spoils one field of a good record. In a merge patch null removes the member, so the
  // last case is a record without a profile, and the numeric id leaves the name in place. A target
  // that starts with two slashes looks like a path but leads to another host.
  for (auto patch : {R"({"tenant": "qdr"})", R"({"token": "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"})",
                     R"({"token": "abc"})", R"({"target": "//evil.example/org/qdr-corp/kv-3"})",
                     R"({"target": "/org/other/kv-3"})", R"({"target": "https://evil.example/org/qdr-corp/kv-3"})",
                     R"({"profile": {"id": 5}})", R"({"profile": null})"}) {
    auto r = json::parse(good);
    r.merge_patch(json::parse(patch));
    bad_records.push_back(r);
  }
  // The records are tried one after the other and share one message. A storage length of 0 at the
  // end shows that the check comes before the first write.
  EXPECT_EQ(h.value("const out = []; for (const r of " + bad_records.dump() + R"() {
      out.push(await window.__ULMIX_ZADIDER__.acceptSession(r).then(() => "accepted", (e) => e.message));
    }
    return [out, localStorage.length];)"),
            json::parse(R"([["The sign-in did not match this workspace.", "The sign-in did not match this workspace.",
                            "The sign-in did not match this workspace.", "The sign-in did not match this workspace.",
                            "The sign-in did not match this workspace.", "The sign-in did not match this workspace.",
                            "The sign-in did not match this workspace.", "The sign-in did not match this workspace."], 0])"));

  // The raw strings end just after an opening parenthesis and resume with the closing one, so the
  // record lands as the argument. The event count goes 1, 1, 2: the same record again is silent,
  // and a new profile id with the same token fires. The token and profile are stored both under
  // the slug and without it, and the org context is the fifth key.
  EXPECT_EQ(h.value(R"(
    let restored = 0;
    window.addEventListener("ulmix:session-restored", () => restored++);
    const b = window.__ULMIX_ZADIDER__;
    await b.acceptSession()" + good + R"();
    const first = restored;
    await b.acceptSession()" + good + R"();
    const same = restored;
    await b.acceptSession()" + record("qdr-corp", "/org/qdr-corp/kv-3", "p2") + R"();
    return [first, same, restored, localStorage.getItem("ulmix_session_token_qdr-corp"),
            JSON.parse(localStorage.getItem("ulmix_user_profile_qdr-corp")),
            localStorage.getItem("ulmix_session_token"), JSON.parse(localStorage.getItem("ulmix_user_profile")),
            JSON.parse(localStorage.getItem("ulmix_org_context")), location.pathname];)"),
            json({1, 1, 2, kToken, {{"id", "p2"}, {"name", "Pilot"}}, kToken, {{"id", "p2"}, {"name", "Pilot"}},
                  {{"slug", "qdr-corp"}, {"name", "qdr-corp"}}, "/org/qdr-corp/kv-3"}));
}

TEST_F(PageBridge, AFailedWriteRollsBackAllFiveKeys) {
  PageHarness h(service_);
  open(h, "qdr", "/org/qdr/kv-3");
  // Only the org context write fails; the other keys still pass through the real setItem, so the
  // rollback can put old values back. Two keys start with a value and must have it again; the
  // other three were absent and must be absent, not left as empty strings.
  EXPECT_EQ(h.value(R"(
    localStorage.setItem("ulmix_session_token_qdr", "old-token");
    localStorage.setItem("ulmix_user_profile", "old-profile");
    const setItem = Storage.prototype.setItem;
    Storage.prototype.setItem = function (key, value) {
      if (key === "ulmix_org_context") throw new DOMException("full", "QuotaExceededError");
      return setItem.call(this, key, value);
    };
    const error = await window.__ULMIX_ZADIDER__.acceptSession()" + record("qdr", "/app") + R"().catch((e) => e.name);
    Storage.prototype.setItem = setItem;
    const keys = ["ulmix_session_token_qdr", "ulmix_user_profile_qdr", "ulmix_session_token", "ulmix_user_profile",
                  "ulmix_org_context"];
    return [error, keys.map((k) => localStorage.getItem(k))];)"),
            json::parse(R"(["QuotaExceededError", ["old-token", null, null, "old-profile", null]])"));
  // The org context of the site-root slug names the group.
  h.value("await window.__ULMIX_ZADIDER__.acceptSession(" + record("qdr", "/app") + ");");
  // The accept before this ran with the real setItem back in place, so the key that failed above
  // is now written.
  EXPECT_EQ(h.value("return JSON.parse(localStorage.getItem('ulmix_org_context'));"),
            json({{"slug", "qdr"}, {"name", "QDR Group"}}));
}

TEST_F(PageBridge, ConcurrentRenewalsShareOneResume) {
  PageHarness h(service_);
  open(h, "qdr-corp", "/org/qdr-corp/auth/login");
  ASSERT_TRUE(h.wait_for("return typeof window.__resolveResume === 'function';"));
  // The one recorded request is the one from the page's start; all three calls join it. The
  // promise is awaited after __resolveResume, since awaiting it earlier would wait for a resume
  // that nothing ends.
  EXPECT_EQ(h.value(R"(
    const b = window.__ULMIX_ZADIDER__;
    const results = Promise.all([b.ensureSession(), b.ensureSession(), b.resumeSession()]);
    const asked = window.__calls.filter((c) => c[0] === "resume_zadider_session").length;
    window.__resolveResume()" + record("qdr-corp", "/org/qdr-corp/kv-3?case=" + kUuid) + R"();
    return [asked, await results];)"),
            json::parse(R"([1, [true, true, true]])"));
  // The resume navigated from the sign-in page to the record's target; the
  // new page's start renews once and then knows the session.
  ASSERT_TRUE(h.wait_for("return location.pathname === '/org/qdr-corp/kv-3';"));
  // value() fails the test when a script is cut off by a navigation, so it is used once wait_for,
  // which just tries again, has seen the new path.
  EXPECT_EQ(h.value("return location.search;"), "?case=" + kUuid);
}

TEST_F(PageBridge, ASessionWithTimeLeftIsNotRenewed) {
  PageHarness h(service_);
  open(h, "qdr-corp", "/org/qdr-corp/kv-3");
  // The start's resume is ended with null first, so that ensureSession cannot join it. With the
  // accepted session it returns true without a command; once the stored token is malformed it asks
  // for one resume, and the null answer makes it false.
  EXPECT_EQ(h.value(R"(
    const b = window.__ULMIX_ZADIDER__;
    window.__resolveResume(null);
    await b.acceptSession()" + record("qdr-corp", "/org/qdr-corp/kv-3") + R"();
    window.__calls.length = 0;
    const fresh = await b.ensureSession();
    localStorage.setItem("ulmix_session_token_qdr-corp", "broken");
    window.__answers.resume_zadider_session = { value: null };
    const renewed = await b.ensureSession();
    return [fresh, renewed, window.__calls.map((c) => c[0])];)"),
            json::parse(R"([true, false, ["resume_zadider_session"]])"));
}

TEST_F(PageBridge, SignInPanelFollowsTheDesktopSignIn) {
  PageHarness h(service_);
  open(h, "qdr-corp", "/org/qdr-corp/kv-3");
  // Run after each event to read the panel as the user meets it, including whether the focus is on
  // its button; null means there is no panel.
  const std::string state = R"(
    const p = document.getElementById("ulmix-native-sign-in");
    return p ? [p.getAttribute("aria-label"), p.querySelector("h1").textContent, p.querySelector("p").textContent,
                p.querySelector("button").textContent, p.getAttribute("role"), document.activeElement === p.querySelector("button")]
             : null;)";
  // dispatchEvent returns after the listeners have run, so the panel can be read straight away.
  auto fire = [&](const std::string& detail) {
    h.value("window.dispatchEvent(new CustomEvent('ulmix:desktop-auth', { detail: " + detail + " }));");
  };
  fire(R"({ state: "waiting", message: "Finish in your browser.", provider: "Brask" })");
  EXPECT_EQ(h.value(state), json::parse(R"(["Sign in with Brask", "Sign in with Brask", "Finish in your browser.",
                                             "Cancel", "dialog", true])"));
  // An unknown state is shown like a waiting one. The provider is matched with its case: "brask"
  // is not "Brask" and falls back to WEQ.
  fire(R"({ state: "anything", message: "m", provider: "brask" })");
  EXPECT_EQ(h.value(state)[0], "Sign in with WEQ");
  fire(R"({ state: "failed", message: "The browser did not answer." })");
  EXPECT_EQ(h.value(state), json::parse(R"(["Sign-in couldn’t finish", "Sign-in couldn’t finish",
                                             "The browser did not answer.", "Done", "dialog", true])"));
  EXPECT_EQ(h.value(R"(
    const panel = document.getElementById("ulmix-native-sign-in");
    panel.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true }));
    return document.getElementById("ulmix-native-sign-in") === null;)"), true);

  // Cancel asks the program; the panel goes only when that succeeds.
  fire(R"({ state: "waiting", message: "m", provider: "WEQ" })");
  // A zero timeout lets the answer's promise handlers run before the panel is looked at. The
  // refused cancel leaves the panel and its button usable, so the second click sends the command
  // again, which makes two calls.
  EXPECT_EQ(h.value(R"(
    const tick = () => new Promise((r) => setTimeout(r, 0));
    window.__answers.cancel_zadider_sign_in = { reject: "No sign-in is open." };
    document.querySelector("#ulmix-native-sign-in button").click();
    await tick();
    const stayed = document.getElementById("ulmix-native-sign-in") !== null;
    window.__answers.cancel_zadider_sign_in = { value: null };
    document.querySelector("#ulmix-native-sign-in button").click();
    await tick();
    return [stayed, document.getElementById("ulmix-native-sign-in") === null,
            window.__calls.filter((c) => c[0] === "cancel_zadider_sign_in").length];)"),
            json::parse("[true, true, 2]"));
  // Opens a panel first, as the cancel above removed the last one; otherwise the null below would
  // not show that "complete" closes it.
  fire(R"({ state: "waiting", message: "m" })");
  fire(R"({ state: "complete" })");
  EXPECT_EQ(h.value(state), nullptr);
}

}  // namespace
