// The updater's logic over an in-memory transport: the endpoint answer, the
// minisign check with throw-away keys, the signed-version rule.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "kv3/base/crypto.hpp"
#include "kv3/base/json_strict.hpp"
#include "config/product.hpp"
#include "fake_host.hpp"
#include "fake_service.hpp"
#include "minisign_signer.hpp"
#include "updater/facility.hpp"
#include "updater/minisign.hpp"
#include "kv3/base/semver.hpp"
#include "updater/updater.hpp"

namespace kv3::updater {
namespace {

// Opened in binary mode so that signed bytes and key text reach the verifier unchanged. A file
// that cannot be opened comes back as an empty string, not as an error, so a wrong fixture path
// shows up later as a failed parse or verify.
std::string fixture(const std::string& name) {
  std::ifstream in(std::string(KV3_FIXTURES_DIR) + "/updater/" + name, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Answers GETs from a table; records every request.
class TableHttp : public Http {
 public:
  // The case tables fill this by position, as in `{0, "", true}`, so the order of the members
  // matters. `unreachable` stands for a transport failure and makes `status` and `body`
  // irrelevant.
  struct Answer {
    long status = 200;
    std::string body;
    bool unreachable = false;
  };
  std::map<std::string, Answer> answers;
  std::vector<HttpGet> requests;

  Result<HttpReply> get(const HttpGet& request) override {
    requests.push_back(request);
    auto it = answers.find(request.url);
    // Both conditions make the Result itself a failure. An HTTP error such as 404 is a successful
    // Result that carries the status, so the updater has to judge that one itself.
    if (it == answers.end() || it->second.unreachable) return fail("no route");
    // The limit is tested on the whole body before the first piece is handed over, so an oversized
    // answer delivers nothing. A body of exactly `max_bytes` still passes.
    if (it->second.body.size() > request.max_bytes) return fail("too long");
    HttpReply reply{it->second.status, {}};
    if (request.on_data) {
      // Three pieces, to exercise the streaming verifier.
      const std::string& b = it->second.body;
      // Integer division, with the last piece taking the remainder: the fixture's 5008-byte
      // package arrives as 1669, 1669 and 1670 bytes. The total is announced with each piece. When
      // `on_data` is set, `reply.body` stays empty and the bytes reach the caller through the
      // callback alone.
      size_t third = b.size() / 3;
      request.on_data(std::string_view(b).substr(0, third), b.size());
      request.on_data(std::string_view(b).substr(third, third), b.size());
      request.on_data(std::string_view(b).substr(2 * third), b.size());
    } else {
      reply.body = it->second.body;
    }
    return reply;
  }
};

// This has to equal, character for character, what endpoint_url() makes of the template and
// version in SetUp(). The table looks up whole URLs, so any difference ends in "no route".
const std::string kEndpoint = "https://www.ulmix.app/api/kv3/updates/linux/x86_64/1.0.0-preview.22";
// The host differs from the endpoint's host on purpose of the cases: a download may live
// elsewhere, as long as its URL is https.
const std::string kFile = "https://downloads.example/kv3_1.0.1_amd64.deb";

// GoogleTest builds a new fixture for each test, so keys, answers, settings and recorded progress
// never carry over from one test to the next.
struct UpdaterTest : ::testing::Test {
  test::MinisignSigner signer;
  TableHttp http;
  Settings settings;
  // Eight bytes of archive header and 5000 of filler, 5008 in all. The download does not depend on
  // that header: the HTTPS test below passes with a package of plain text.
  std::string package = std::string("!<arch>\n") + std::string(5000, 'x');

  void SetUp() override {
    settings.endpoint = "https://www.ulmix.app/api/kv3/updates/{{target}}/{{arch}}/{{current_version}}";
    settings.public_key = signer.public_key_base64();
    settings.current_version = "1.0.0-preview.22";
  }
  // Version and signature are separate arguments, so a test can announce one version and sign
  // another, or sign none. Both table entries are overwritten, so a test that wants a broken file
  // answer must set it after this call.
  void announce(const std::string& version, const std::string& signature) {
    Json answer = {{"version", version}, {"url", kFile}, {"signature", signature}, {"notes", "Fixes."}};
    http.answers[kEndpoint] = {200, answer.dump()};
    http.answers[kFile] = {200, package};
  }
  // Progress as (received, announced total) pairs.
  std::vector<std::pair<uint64_t, std::optional<uint64_t>>> progress;
  // Goes through the two steps in the order the API demands, since download() needs the offer that
  // check() returns. Any step can be the one that fails, so a bare EXPECT_FALSE on the result does
  // not say which. `progress` is appended to and not cleared, so a second call in one test adds to
  // the first call's entries.
  Result<VerifiedUpdate> check_and_download() {
    auto offer = check(settings, http);
    if (!offer) return offer.failure();
    // check() has three outcomes: a failure, a success without an offer, and an offer. The middle
    // one becomes a failure here, and after that both dereferences in `**offer` are valid, the
    // first for the Result and the second for the optional.
    if (!offer->has_value()) return fail("nothing offered");
    return download(settings, http, **offer,
                    [&](uint64_t received, std::optional<uint64_t> total) { progress.emplace_back(received, total); });
  }
};

TEST(Minisign, VerifiesFilesMadeByTheMinisignTool) {
  // parse_public_key() takes the base64 of the whole key file, comment line included. This is the
  // form in which the settings hold the key.
  auto key = parse_public_key(base64_encode(fixture("minisign.pub")));
  ASSERT_TRUE(key) << key.error();
  const std::string data = fixture("update.bin");
  for (const char* sig : {"update.bin.minisig", "update.bin.legacy.minisig"}) {
    auto comment = verify(*key, fixture(sig), data);
    ASSERT_TRUE(comment) << sig << ": " << comment.error();
    EXPECT_EQ(signed_version(*comment), "1.0.1") << sig;
    // One byte appended must break the match. Without this, a verifier that ignored trailing data
    // would pass the test.
    EXPECT_FALSE(verify(*key, fixture(sig), data + "!")) << sig;
  }
  // The key line alone is accepted too.
  std::string pub = fixture("minisign.pub");
  // Skips the comment line and then drops the final newline, so the fixture has to end with
  // exactly one newline after the key.
  auto line = pub.substr(pub.find('\n') + 1);
  line.pop_back();
  EXPECT_TRUE(parse_public_key(line));
}

TEST(Minisign, RefusesTamperingAndOtherKeys) {
  test::MinisignSigner signer, other;
  auto key = parse_public_key(signer.public_key_base64());
  ASSERT_TRUE(key);
  const std::string data = "release bytes";
  const std::string good = signer.sign(data, "timestamp:1\tversion:1.0.1");
  // The untouched signature has to pass first. Only then does a refusal below come from the one
  // thing that its case changes.
  ASSERT_TRUE(verify(*key, good, data));

  auto swap_comment = [&](std::string sig) {
    // 13 is the length of "version:1.0.1", and the replacement is just as long, so the layout of
    // the signature stays intact. minisign covers the trusted comment with a second signature,
    // which is why this edit is noticed although the data is unchanged. The parameter is a copy,
    // so `good` keeps its text.
    return sig.replace(sig.find("version:1.0.1"), 13, "version:9.9.9");
  };
  const std::string refused = "The update signature could not be verified. Nothing was installed.";
  // The first case swaps only the last byte and keeps the length, so comparing sizes would not
  // catch it. All the cases expect one and the same message, which does not tell the user which
  // check failed.
  struct Case {
    const char* what;
    std::string signature, data;
  } cases[] = {
      {"other data", good, "release bytez"},
      {"trusted comment changed", swap_comment(good), data},
      {"signed by another key", other.sign(data, "version:1.0.1"), data},
  };
  for (const auto& c : cases) {
    auto r = verify(*key, c.signature, c.data);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), refused) << c.what;
  }
  // Text that cannot be read as a signature gets its own message, apart from a readable signature
  // that does not match. The second entry has the right lines but far too few base64 characters
  // for a signature.
  for (const char* malformed : {"", "untrusted comment: x\nAAAA\ntrusted comment: y\nAAAA\n",
                                "one line only", "untrusted comment: x\n\n\n\n\n"}) {
    auto r = verify(*key, malformed, data);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "The update signature is malformed.");
  }
  EXPECT_FALSE(parse_public_key("not a key"));
}

// The field may stand anywhere in the trusted comment, and a pre-release suffix is kept whole. An
// empty result means that no version was signed, which download() refuses while
// `require_signed_version` is set.
TEST(Minisign, SignedVersionField) {
  EXPECT_EQ(signed_version("timestamp:1700000000\tfile:kv3.deb\tversion:1.0.1"), "1.0.1");
  EXPECT_EQ(signed_version("version:2.0.0-rc.1"), "2.0.0-rc.1");
  EXPECT_EQ(signed_version("timestamp:1700000000\tfile:kv3.deb"), "");
  EXPECT_EQ(signed_version("timestamp:1 version:1.0.1"), "");  // fields are tab-separated
  EXPECT_EQ(signed_version("version:1.0.1\tversion:1.0.2"), "");  // two versions name none
}

// Neighbours in the list each show a rule: numbers compare by value (beta.2 before beta.11), a
// numeric identifier ranks below a textual one, and a longer list of identifiers ranks above its
// own prefix (alpha before alpha.1).
TEST(Semver, Precedence) {
  // Each is lower than the next (semver.org's own example, and a release above its previews).
  const char* ordered[] = {"1.0.0-9", "1.0.0-18446744073709551615", "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2",
                           "1.0.0-beta.11", "1.0.0-preview.22", "1.0.0-preview.23", "1.0.0-rc.1", "1.0.0",
                           "1.0.1", "1.2.0", "10.0.0"};
  for (size_t i = 0; i + 1 < std::size(ordered); ++i) {
    auto a = parse_semver(ordered[i]), b = parse_semver(ordered[i + 1]);
    ASSERT_TRUE(a && b) << ordered[i];
    EXPECT_TRUE(compare_precedence(*a, *b) < 0) << ordered[i] << " < " << ordered[i + 1];
  }
  // Build metadata is parsed but has no part in the ordering, so a rebuilt release does not count
  // as newer.
  EXPECT_TRUE(compare_precedence(*parse_semver("1.0.0+build.5"), *parse_semver("1.0.0")) == 0);
  // The last two entries are one above the largest unsigned 64-bit value, which the ordered list
  // accepts. They must be refused, because wrapping round would turn them into 0 and make a huge
  // version look old.
  for (const char* bad : {"", "1", "1.0", "01.0.0", "1.0.0-", "1.0.0-01", "1.0.0-a..b", "v1.0.0", "1.0.0 ",
                          "1.0.0-18446744073709551616", "18446744073709551616.0.0"})
    EXPECT_FALSE(parse_semver(bad)) << bad;
}

TEST_F(UpdaterTest, EndpointCarriesTargetArchAndVersion) {
  EXPECT_EQ(*endpoint_url(settings), kEndpoint);
  // An endpoint over plain http gives no URL at all, so no request can be made with it.
  settings.endpoint = "http://www.ulmix.app/u/{{target}}";
  EXPECT_FALSE(endpoint_url(settings));
}

TEST_F(UpdaterTest, OfferedUpdateIsDownloadedAndVerified) {
  announce("1.0.1", signer.sign(package, "timestamp:1700000000\tfile:kv3_1.0.1_amd64.deb\tversion:1.0.1"));
  auto offer = check(settings, http);
  ASSERT_TRUE(offer) << offer.error();
  ASSERT_TRUE(offer->has_value());
  EXPECT_EQ((*offer)->version, "1.0.1");
  EXPECT_EQ((*offer)->current_version, "1.0.0-preview.22");
  EXPECT_EQ((*offer)->notes, "Fixes.");

  auto update = check_and_download();
  ASSERT_TRUE(update) << update.error();
  EXPECT_EQ(update->bytes, package);
  // One entry for each piece that TableHttp sends, with a running total and not the size of the
  // piece: 1669, 3338 and 5008.
  ASSERT_EQ(progress.size(), 3u);
  EXPECT_LT(progress[0].first, progress[1].first);
  EXPECT_EQ(progress.back(), std::make_pair(uint64_t{package.size()}, std::optional<uint64_t>(package.size())));

  // Even a verified update ends in an error here, because packages on Linux are not installed by
  // the updater. The message is the expected outcome and not a sign of a broken test.
  auto installed = install(settings, *update);
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error(), "The Linux package is updated from the download page. Nothing was installed.");
}

TEST_F(UpdaterTest, NothingNewerIsNoOffer) {
  // 204 is a success without an offer. The caller must be able to tell "up to date" from a check
  // that failed.
  http.answers[kEndpoint] = {204, ""};
  auto none = check(settings, http);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  // The same version, an earlier preview and an earlier release. preview.9 is older than
  // preview.22 by number, though it would sort after it as text. Each one is properly signed, so
  // the version alone decides.
  for (const char* same_or_older : {"1.0.0-preview.22", "1.0.0-preview.9", "0.9.0"}) {
    announce(same_or_older, signer.sign(package, std::string("version:") + same_or_older));
    auto r = check(settings, http);
    ASSERT_TRUE(r) << same_or_older;
    EXPECT_FALSE(r->has_value()) << same_or_older;
  }
}

TEST_F(UpdaterTest, FailedChecks) {
  auto answer = [](Json j) { return TableHttp::Answer{200, j.dump()}; };
  const Json good = {{"version", "1.0.1"}, {"url", kFile}, {"signature", "x"}};
  // From the fifth case on, the answers are JSON or nearly so: a repeated key, a wrong top-level
  // type, a missing or mistyped field, an http download URL, a version that does not parse. The
  // last one puts 70,000 spaces before `good`; JSON allows leading spaces, so its size is what
  // sets it apart.
  TableHttp::Answer cases[] = {
      {0, "", true},
      {500, ""},
      {404, ""},
      {200, "not json"},
      {200, R"({"version":"1.0.1","version":"1.0.2","url":"https://a.b/c","signature":"x"})"},
      answer(Json::array()),
      answer({{"url", kFile}, {"signature", "x"}}),
      answer({{"version", "1.0.1"}, {"url", "http://downloads.example/kv3.deb"}, {"signature", "x"}}),
      answer({{"version", "one"}, {"url", kFile}, {"signature", "x"}}),
      answer({{"version", "1.0.1"}, {"url", kFile}, {"signature", 5}}),
      answer({{"version", "1.0.1"}, {"url", kFile}, {"signature", "x"}, {"notes", 1}}),
      {200, std::string(70'000, ' ') + good.dump()},
  };
  // The cases have no names, so a failure reports the index, counted from 0 in table order.
  for (size_t i = 0; i < std::size(cases); ++i) {
    http.answers[kEndpoint] = cases[i];
    EXPECT_FALSE(check(settings, http)) << "case " << i;
  }
}

TEST_F(UpdaterTest, TheSignedVersionRuleCanBeTurnedOff) {
  test::MinisignSigner stranger;
  // This drops only the demand for a version in the trusted comment. The first signature names
  // none and passes; the second names the right one but comes from another key and is refused.
  settings.require_signed_version = false;
  announce("1.0.1", signer.sign(package, "timestamp:1700000000"));
  EXPECT_TRUE(check_and_download());
  announce("1.0.1", stranger.sign(package, "version:1.0.1"));  // the signature itself still counts
  EXPECT_FALSE(check_and_download());
}

TEST_F(UpdaterTest, FailedDownloads) {
  // The announcement is valid throughout, so each failure below comes from the file request.
  announce("1.0.1", signer.sign(package, "version:1.0.1"));
  http.answers[kFile] = {404, "gone"};
  EXPECT_FALSE(check_and_download());
  http.answers[kFile] = {0, "", true};
  EXPECT_FALSE(check_and_download());
  http.answers[kFile] = {200, package};
  // One byte under the package size, 5007 against 5008. The good file answer is put back first, so
  // nothing but the limit can stop this download.
  settings.max_download_bytes = package.size() - 1;
  EXPECT_FALSE(check_and_download());
}

// The host's updater as the launcher page drives it: only the update the last
// check offered can be downloaded, and only its verified download installed.
TEST_F(UpdaterTest, FacilityKeepsTheOfferedUpdate) {
  // The facility shares ownership of its transport. The test keeps a pointer to the same table so
  // that it can change the answers between requests.
  auto table = std::make_shared<TableHttp>();
  Facility facility(settings, table);
  host::fake::FakeApp app;
  ASSERT_TRUE(app.build_window({.label = "controls", .url = "kv3://localhost/index.html"}));
  // The answer arrives through the responder, so app.settle() has to run before the reply is read.
  // Exactly one send is required: a page must not be left waiting, nor be answered twice.
  auto ask = [&](const std::string& op, Json args = Json::object()) {
    auto reply = std::make_shared<host::fake::RecordingResponder>();
    facility.handle(app, op, args, reply);
    EXPECT_TRUE(app.settle());
    EXPECT_EQ(reply->sends, 1) << op;
    return reply;
  };
  auto offer_answer = [&](const std::string& version) {
    Json answer = {{"version", version}, {"url", kFile}, {"signature", signer.sign(package, "version:" + version)}};
    table->answers[kEndpoint] = {200, answer.dump()};
    table->answers[kFile] = {200, package};
  };

  offer_answer("1.0.1");
  auto checked = ask("check");
  ASSERT_TRUE(checked->value) << checked->error.value_or("");
  // Compared as text, so the order of the keys counts as well. The answer held no date and no
  // notes, and both still appear, as null.
  EXPECT_EQ(checked->text, R"({"id":1,"version":"1.0.1","currentVersion":"1.0.0-preview.22","date":null,"body":null})");

  // The id is right, but no verified download belongs to it yet, so install has nothing to work
  // on.
  auto early = ask("install", {{"id", 1}});
  EXPECT_EQ(early->error, "Download the update before installing it.");

  auto downloaded = ask("download", {{"id", 1}});
  EXPECT_TRUE(downloaded->value) << downloaded->error.value_or("");
  // Ends the test here if no event was sent, because back() on an empty container is undefined.
  ASSERT_FALSE(app.host_events.empty());
  EXPECT_EQ(app.host_events.back().label, "controls");
  EXPECT_EQ(app.host_events.back().event, "kv3:update-progress");
  EXPECT_EQ(app.host_events.back().payload, Json({{"id", 1}, {"received", package.size()}, {"total", package.size()}}));

  auto installed = ask("install", {{"id", 1}});
  EXPECT_EQ(installed->error, "The Linux package is updated from the download page. Nothing was installed.");

  // A newer check replaces the offer: the old id is gone.
  offer_answer("1.0.2");
  auto again = ask("check");
  ASSERT_TRUE(again->value);
  // A new offer gets a new id. The page's old id 1 can therefore not pick up 1.0.2 by mistake, and
  // the bytes downloaded for 1.0.1 are out of reach too.
  EXPECT_EQ((*again->value)["id"], 2);
  for (const char* op : {"download", "install"}) {
    auto stale = ask(op, {{"id", 1}});
    EXPECT_EQ(stale->error, "This update is no longer offered. Check for updates again.") << op;
  }
  table->answers[kEndpoint] = {204, ""};
  // A JSON null is an answer, unlike a missing value. It also withdraws the earlier offer, so id 2
  // is refused on the next line.
  EXPECT_EQ(ask("check")->value, Json(nullptr));
  EXPECT_EQ(ask("download", {{"id", 2}})->error, "This update is no longer offered. Check for updates again.");
  table->answers[kEndpoint] = {500, ""};
  EXPECT_TRUE(ask("check")->error);
}

TEST(UpdaterRelease, SettingsOfThisBuild) {
  Settings s = release_settings();
  // The version is written out here, so raising the product's version means changing this line
  // too.
  EXPECT_EQ(*endpoint_url(s), config::service_origin() + "/api/kv3/updates/linux/x86_64/1.0.0-preview.22");
  EXPECT_TRUE(s.require_signed_version);
  EXPECT_TRUE(parse_public_key(s.public_key));
}

// Over real TLS to a stand-in service on 127.0.0.1 with throw-away keys: the
// endpoint and the file are fetched through the service client, and only a
// file signed by the configured key for the announced version passes.
TEST(UpdaterHttps, OfferedVerifiedOrRefusedBeforeInstalling) {
  test::FakeService service;
  service.use_for_service_requests();
  test::MinisignSigner signer, stranger;
  // 300,018 bytes. A TLS record carries at most 16 KB, so the body has to be put together from
  // many records.
  const std::string package = "a release package " + std::string(300'000, 'p');
  const std::string file_path = "/downloads/kv3_1.0.1_amd64.deb";
  Settings settings;
  settings.endpoint = config::service_origin() + "/api/kv3/updates/{{target}}/{{arch}}/{{current_version}}";
  settings.public_key = signer.public_key_base64();
  settings.current_version = "1.0.0-preview.22";
  auto http = service_http();
  host::fake::FakeApp app;
  ASSERT_TRUE(app.build_window({.label = "controls", .url = "kv3://localhost/index.html"}));

  // `outcome` is the error of the download, not of the check: check() succeeds in all four cases,
  // and the signature is judged only once the file is there. In the last case the right key signed
  // an older release, which must not pass as 1.0.1.
  struct Case {
    const char* what;
    std::string signature;
    std::string outcome;  // empty: verified
  } cases[] = {
      {"verified", signer.sign(package, "timestamp:1700000000\tfile:kv3_1.0.1_amd64.deb\tversion:1.0.1"), ""},
      {"bad signature", stranger.sign(package, "timestamp:1700000000\tversion:1.0.1"),
       "The update signature could not be verified. Nothing was installed."},
      {"unsigned version", signer.sign(package, "timestamp:1700000000\tfile:kv3_1.0.1_amd64.deb"),
       "The update signature does not specify the version it was signed for, which `requireSignedVersion` "
       "requires. Re-sign and re-publish this release, or disable `requireSignedVersion`."},
      {"version mismatch", signer.sign(package, "timestamp:1700000000\tversion:1.0.0"),
       "The update was signed for version 1.0.0 but the update endpoint announced version 1.0.1. The endpoint "
       "response may have been tampered with to force installing a different release."},
  };
  for (const auto& c : cases) {
    service.route("GET", "/api/kv3/updates/linux/x86_64/1.0.0-preview.22",
                  test::FakeReply::json(200, {{"version", "1.0.1"},
                                              {"url", config::service_origin() + file_path},
                                              {"signature", c.signature},
                                              {"pubDate", "2025-01-01T00:00:00.000Z"}}));
    service.route("GET", file_path, test::FakeReply::text(200, package, "application/octet-stream"));
    auto offer = check(settings, *http);
    ASSERT_TRUE(offer) << c.what << ": " << offer.error();
    ASSERT_TRUE(offer->has_value()) << c.what;
    EXPECT_EQ((*offer)->version, "1.0.1");
    uint64_t last = 0;
    std::optional<uint64_t> announced;
    auto update = download(settings, *http, **offer, [&](uint64_t received, std::optional<uint64_t> total) {
      last = received;
      announced = total;
    });
    // Holds for the refused cases too. The whole file is received before the verdict falls, so
    // full progress does not mean that the update was accepted.
    EXPECT_EQ(last, package.size()) << c.what;
    EXPECT_EQ(announced, package.size()) << c.what;
    if (c.outcome.empty()) {
      ASSERT_TRUE(update) << c.what << ": " << update.error();
      EXPECT_EQ(update->bytes, package);
      auto installed = install(settings, *update);
      ASSERT_FALSE(installed);
      EXPECT_EQ(installed.error(), "The Linux package is updated from the download page. Nothing was installed.");
    } else {
      ASSERT_FALSE(update) << c.what;
      EXPECT_EQ(update.error(), c.outcome) << c.what;
    }

    // The same through the host's facility, as the launcher page asks it: a
    // refused download leaves nothing that install would take.
    Facility facility(settings, http);
    auto ask = [&](const std::string& op, Json args = Json::object()) {
      auto reply = std::make_shared<host::fake::RecordingResponder>();
      facility.handle(app, op, args, reply);
      EXPECT_TRUE(app.settle());
      return reply;
    };
    auto offered = ask("check");
    ASSERT_TRUE(offered->value) << c.what << ": " << offered->error.value_or("");
    // The id is taken from the reply, so the test does not depend on how a new facility numbers
    // its offers.
    const Json id = {{"id", (*offered->value)["id"]}};
    auto fetched = ask("download", id);
    EXPECT_EQ(fetched->error.value_or(""), c.outcome) << c.what;
    EXPECT_EQ(ask("install", id)->error,
              c.outcome.empty() ? "The Linux package is updated from the download page. Nothing was installed."
                                : "Download the update before installing it.")
        << c.what;
  }
  // Nothing newer: 204.
  service.route("GET", "/api/kv3/updates/linux/x86_64/1.0.0-preview.22", test::FakeReply::text(204, ""));
  auto none = check(settings, *http);
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(none->has_value());
  auto requests = service.requests();
  ASSERT_FALSE(requests.empty());
  // The first request is the first case's check. Its target has to be the bare path, with every
  // placeholder filled in.
  EXPECT_EQ(requests.front().method, "GET");
  EXPECT_EQ(requests.front().target, "/api/kv3/updates/linux/x86_64/1.0.0-preview.22");
}

}  // namespace
}  // namespace kv3::updater
