// The downloads guard in the real engine, with the page bridge and a
// recording stand-in for the host's page-side invoke.
#include "shell/page_scripts.hpp"
#include "invoke_stand_in.hpp"
#include "page_harness.hpp"

namespace {

using kv3::test::FakeReply;
using kv3::test::FakeService;
using kv3::test::kInvokeStandIn;
using kv3::test::PageHarness;
using nlohmann::json;

// Helpers in the page: a download link for a blob, the saves asked for, the notice.
const char* kPageHelpers = R"JS(
window.blobLink = (name, bytes, attach = true) => {
  const a = document.createElement("a");
  a.href = URL.createObjectURL(new Blob([bytes ?? "hello"]));
  a.setAttribute("download", name);
  a.textContent = "download";
  if (attach) document.body.appendChild(a);
  return a;
};
window.clickWith = (a, init = {}) =>
  a.dispatchEvent(new MouseEvent("click", Object.assign({ bubbles: true, cancelable: true, button: 0 }, init)));
window.saves = () => window.__calls.filter((c) => c[0] === "save_workspace_file").map((c) => c[1]);
window.notice = () => {
  const n = document.getElementById("ulmix-native-download-notice");
  return n ? [n.getAttribute("role"), n.querySelector("span").textContent] : null;
};
window.settled = () => new Promise((r) => setTimeout(r, 100));
window.until = async (done) => {
  for (let i = 0; i < 5000 && !done(); i++) await new Promise((r) => setTimeout(r, 10));
};
)JS";

// Each test gets a fresh service, page and call record, so saves and notices do not carry over
// from one test to the next. Within a test, the page stays loaded between calls to run.
class DownloadsGuard : public ::testing::Test {
 protected:
  void SetUp() override {
    service_.route("GET", "/org/qdr-corp/kv-3", FakeReply::html("<!doctype html><title>kv-3</title><body></body>"));
    harness_.inject(kInvokeStandIn);
    // The bridge's resume at start is answered (nothing to resume).
    harness_.inject("window.__answers.resume_zadider_session = { value: null };");
    harness_.inject(std::string(kv3::lib::downloads_guard_script()));
    harness_.inject(kv3::lib::page_bridge_script("qdr-corp", true));
    harness_.inject(kPageHelpers);
    harness_.load(service_.origin() + "/org/qdr-corp/kv-3");
  }
  // The body may await, and what it returns comes back as JSON to compare.
  json run(const std::string& body) { return harness_.value(body); }

  // Declared before the harness, which is built from it; members are destroyed in reverse order,
  // so the service also outlives the harness.
  FakeService service_;
  PageHarness harness_{service_};
};

// Each forbidden character becomes one hyphen, and dots and spaces at the end are dropped:
// "a:b?c.txt." gives "a-b-c.txt". A name with nothing left gets the fallback, and 200 letters are
// cut to 180.
TEST_F(DownloadsGuard, FileNamesAreMadeSafe) {
  // Each round waits for a new save as well as the notice, then removes the notice, so that the
  // next round cannot take the old one for its own.
  EXPECT_EQ(run(R"(
    window.__answers.save_workspace_file = { value: true };
    const names = ["a:b?c.txt.", ". . ..", "", "x\u0001<y>|z*\\w/\"q", "n".repeat(200), "report.csv   "];
    for (const name of names) {
      const before = saves().length;
      clickWith(blobLink(name));
      await until(() => notice()?.[1] === "File saved." && saves().length > before);
      document.getElementById("ulmix-native-download-notice").remove();
    }
    return saves().map((s) => s.name);)"),
            json({"a-b-c.txt", "ULMIX-download", "ULMIX-download", "x--y--z--w--q", std::string(180, 'n'),
                  "report.csv"}));
  // The first save is still on record from the run above. Its blob held the helper's default text,
  // "hello", whose five bytes are aGVsbG8= in base64.
  EXPECT_EQ(run(R"(
    const s = saves()[0];
    return [s.content, s.encoding];)"),
            json::parse(R"(["aGVsbG8=", "base64"])"));
}

// The link is never in the document, and its address stops resolving right after click() returns,
// so the content has to be secured during the click itself. The answer false stands for a dialog
// the user cancelled, which is reported as a status and not as an alert.
TEST_F(DownloadsGuard, ADetachedLinkWhoseAddressIsRevokedAtOnceStillSaves) {
  EXPECT_EQ(run(R"(
    window.__answers.save_workspace_file = { value: false };
    const a = blobLink("plan.txt", "plan", false);
    a.click();
    URL.revokeObjectURL(a.href);
    await until(() => notice() !== null);
    return [saves().map((s) => [s.name, atob(s.content)]), notice()];)"),
            json::parse(R"([[["plan.txt", "plan"]], ["status", "Save cancelled."]])"));
}

// Four clicks that must be left alone: one already cancelled by the page, one with the middle
// button, one on a web address, and one on a blob link without the download attribute.
TEST_F(DownloadsGuard, OnlyPrimaryClicksOnSameOriginBlobDownloadsAreTaken) {
  // The last two links cancel their own clicks, as following them could leave the page and lose
  // the record of calls. No event marks that nothing happened, so the check waits a fixed 100 ms.
  EXPECT_EQ(run(R"(
    const prevented = blobLink("p.txt");
    prevented.addEventListener("click", (e) => e.preventDefault());
    clickWith(prevented);
    clickWith(blobLink("m.txt"), { button: 1 });
    const web = document.createElement("a");
    web.href = "https://example.org/file.txt";
    web.setAttribute("download", "file.txt");
    document.body.appendChild(web);
    web.addEventListener("click", (e) => e.preventDefault());
    const taken = clickWith(web);
    const plain = document.createElement("a");
    plain.href = URL.createObjectURL(new Blob(["x"]));
    document.body.appendChild(plain);
    plain.addEventListener("click", (e) => e.preventDefault());
    clickWith(plain);
    await settled();
    return [saves().length, notice()];)"),
            json::parse(R"([0, null])"));
}

TEST_F(DownloadsGuard, OneSaveAtATime) {
  EXPECT_EQ(run(R"(
    window.__answers.save_workspace_file = () => new Promise((r) => { window.__finishSave = r; });
    clickWith(blobLink("one.txt"));
    await until(() => saves().length === 1);
    clickWith(blobLink("two.txt"));
    await until(() => notice() !== null);
    const busy = [saves().length, notice()];
    window.__finishSave(true);
    await until(() => notice()?.[1] === "File saved.");
    clickWith(blobLink("three.txt"));
    await until(() => saves().length === 2);
    return [busy, saves().map((s) => s.name)];)"),
            json::parse(R"([[1, ["status", "Finish the open Save dialog first."]], ["one.txt", "three.txt"]])"));
}

TEST_F(DownloadsGuard, FailuresEndInTheFailureNotice) {
  // Both failures show this text as an alert, and the notice's button takes it away. The call
  // record is emptied before the size cases, so the refused save is not counted. At 12,000,001
  // bytes nothing is handed over; 12,000,000 bytes pass and become 16,000,000 base64 characters,
  // four for every three bytes. The expected value spells out json::array because nlohmann's
  // library reads a braced list of pairs that start with strings as an object.
  const std::string failed = "The file could not be saved. Try again, or download it through the web version.";
  // Refused by the access tables, as in this edition.
  EXPECT_EQ(run(R"(
    window.__answers.save_workspace_file = { reject: "Command save_workspace_file not allowed by ACL" };
    clickWith(blobLink("x.txt"));
    await until(() => notice() !== null);
    const refused = notice();
    document.querySelector("#ulmix-native-download-notice button").click();
    return [refused, notice()];)"),
            json({{"alert", failed}, nullptr}));
  // Larger than 12,000,000 bytes: never handed over.
  EXPECT_EQ(run(R"(
    window.__answers.save_workspace_file = { value: true };
    window.__calls.length = 0;
    clickWith(blobLink("big.bin", new Uint8Array(12000001)));
    await until(() => notice() !== null);
    const big = [saves().length, notice()];
    clickWith(blobLink("limit.bin", new Uint8Array(12000000)));
    await until(() => notice()?.[1] === "File saved.");
    return [big, saves().map((s) => [s.name, s.content.length]), notice()];)"),
            json::array({json::array({0, {"alert", failed}}), json::array({json::array({"limit.bin", 16000000})}), {"status", "File saved."}}));
}

}  // namespace
