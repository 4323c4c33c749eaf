// The saved sign-in: stored form, checks on load, store messages, the save
// step of a browser sign-in, load-then-remove.
#include <gtest/gtest.h>

#include <thread>

#include "auth_broker/requests.hpp"
#include "auth_broker/saved_sign_in.hpp"
#include "fake_host.hpp"
#include "memory_credential_store.hpp"

namespace kv3::auth_broker {
namespace {

using namespace std::chrono_literals;
using platform::StoreError;

// Tests the path of a sign-in between its JSON text and the credential store, where it is keyed by
// service and workspace slug. The fixture puts one in-memory store behind the app's broker state
// and keeps a pointer to it, so tests can plant raw text, inject faults and read back what the
// operations left. Validation sits on the load side: a save writes what it is given, within a size
// limit, and a load rejects bad text without removing it. Saves for a browser sign-in also depend
// on the broker's table of open requests.
const std::string kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string kTarget = "/org/qdr-corp/kv-3";
const std::string kService = std::string(kSignInService);

class SavedSignInTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The store has to be in the state before the first operation, since the operations take only
    // the app and find the store through it.
    auto state = std::make_shared<BrokerState>();
    state->store = store;
    app.manage(state);
  }
  // Writes straight to the store, past stored_form and the save step, so a test can plant text
  // that a save would not produce.
  void put(const std::string& slug, const std::string& text) { store->put(kService, slug, text); }
  std::optional<std::string> saved(const std::string& slug) {
    auto e = store->get(kService, slug);
    return e ? std::optional(e->secret) : std::nullopt;
  }

  host::fake::FakeApp app;
  std::shared_ptr<test::MemoryCredentialStore> store = std::make_shared<test::MemoryCredentialStore>();
};

TEST(StoredForm, IsCompactTokenThenTarget) {
  EXPECT_EQ(stored_form({kToken, kTarget}), R"({"token":")" + kToken + R"(","target":"/org/qdr-corp/kv-3"})");
  // Quote, backslash and newline must be escaped, or the text would not parse on the next load.
  EXPECT_EQ(stored_form({"a", "q\"\\\n"}), R"({"token":"a","target":"q\"\\\n"})");
  // Pins the literal name: entries are looked up by it, so a changed constant would no longer find
  // sign-ins saved under the old one.
  EXPECT_EQ(kService, "space.qdrcorp.kv3.public.zadider");
}

TEST_F(SavedSignInTest, LoadReadsAndChecksTheStoredForm) {
  struct Case {
    const char* name;
    std::string text;
    bool valid;
    // No row overrides this, so the target's workspace is what varies: /org/other/kv-3 is a
    // well-formed target but fails under the slug qdr-corp.
    std::string slug = "qdr-corp";
  };
  const std::string t = kToken;
  std::vector<Case> cases = {
      {"stored form", R"({"token":")" + t + R"(","target":"/org/qdr-corp/kv-3"})", true},
      {"target first, unknown key",
       R"({"target":"/org/qdr-corp/kv-3","x":[1,{"y":2}],"token":")" + t + R"("})", true},
      {"white space around", " \n\t{\"token\":\"" + t + "\" , \"target\":\"/org/qdr-corp/kv-3\"}\r\n ", true},
      {"array form", R"([")" + t + R"(","/org/qdr-corp/kv-3"])", true},
      {"case query", R"({"token":")" + t + R"(","target":"/org/qdr-corp/kv-3?case=0f8fad5b-d9cb-469f-a165-70867728950e"})",
       true},
      {"repeated key", R"({"token":")" + t + R"(","token":")" + t + R"(","target":"/org/qdr-corp/kv-3"})", false},
      {"text after the object", R"({"token":")" + t + R"(","target":"/org/qdr-corp/kv-3"}x)", false},
      {"two objects", R"({"token":")" + t + R"(","target":"/org/qdr-corp/kv-3"}{})", false},
      {"missing target", R"({"token":")" + t + R"("})", false},
      {"token not a text", R"({"token":1,"target":"/org/qdr-corp/kv-3"})", false},
      {"array of three", R"([")" + t + R"(","/org/qdr-corp/kv-3","x"])", false},
      {"array of one", R"([")" + t + R"("])", false},
      {"not JSON", "token", false},
      {"empty", "", false},
      {"upper-case token", R"({"token":")" + std::string(64, 'A') + R"(","target":"/org/qdr-corp/kv-3"})", false},
      {"63 characters", R"({"token":")" + t.substr(1) + R"(","target":"/org/qdr-corp/kv-3"})", false},
      {"65 characters", R"({"token":")" + t + R"(a","target":"/org/qdr-corp/kv-3"})", false},
      {"another workspace's target", R"({"token":")" + t + R"(","target":"/org/other/kv-3"})", false},
      {"target starting with //", R"({"token":")" + t + R"(","target":"//org/qdr-corp/kv-3"})", false},
      {"target with a fragment", R"({"token":")" + t + R"(","target":"/org/qdr-corp/kv-3#"})", false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaces the entry of the row before, so the rows don't depend on each other.
    put(c.slug, c.text);
    auto loaded = credential_store_op(app, c.slug);
    if (c.valid) {
      ASSERT_TRUE(loaded.ok()) << loaded.error();
      // Two layers: the result says whether the load worked, the optional inside whether anything
      // was saved.
      ASSERT_TRUE(*loaded);
      EXPECT_EQ((*loaded)->token, kToken);
    } else {
      ASSERT_FALSE(loaded.ok());
      EXPECT_EQ(loaded.error(), "Saved sign-in is invalid");
      EXPECT_TRUE(saved(c.slug)) << "an invalid entry is never removed by a load";
    }
  }
}

TEST_F(SavedSignInTest, NothingSavedIsNotAnError) {
  auto loaded = credential_store_op(app, "qdr-corp");
  ASSERT_TRUE(loaded.ok());
  EXPECT_FALSE(*loaded);
  // nullopt in place of a credential means remove, so callers need not check first whether an
  // entry exists.
  EXPECT_TRUE(credential_store_blocking(app, "qdr-corp", std::nullopt).ok()) << "removing nothing succeeds";
}

TEST_F(SavedSignInTest, StoreFailuresBecomeTheirMessages) {
  const std::string unavailable = "Credential storage unavailable";
  const std::string unlock = "Unlock your operating system’s credential store, then try again.";
  const std::string not_saved = "Your sign-in could not be saved in the operating system’s credential store.";
  const std::string not_removed = "Saved sign-in could not be removed.";
  // Unusable gives one message whatever the operation. The other kinds are told apart by operation
  // only: Locked reads as "unlock" on a load but as "could not be saved" on a save.
  struct Case {
    StoreError kind;
    std::string load, save, remove;
  };
  for (auto& c : std::vector<Case>{{StoreError::Unusable, unavailable, unavailable, unavailable},
                                   {StoreError::Locked, unlock, not_saved, not_removed},
                                   {StoreError::NotText, unlock, not_saved, not_removed},
                                   {StoreError::Failed, unlock, not_saved, not_removed}}) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    // Injected faults stay set until replaced, which is why reads are reset to nullopt before the
    // last check.
    store->fail_reads(c.kind);
    store->fail_writes(c.kind);
    store->fail_removes(c.kind);
    EXPECT_EQ(credential_store_op(app, "qdr-corp").error(), c.load);
    EXPECT_EQ(credential_store_blocking(app, "qdr-corp", Credential{kToken, kTarget}).error(), c.save);
    EXPECT_EQ(credential_store_blocking(app, "qdr-corp", std::nullopt).error(), c.remove);
  }
  // A text secret that is not UTF-8 is a read failure, not an invalid sign-in.
  store->fail_reads(std::nullopt);
  put("qdr-corp", "\xff\xfe");
  EXPECT_EQ(credential_store_op(app, "qdr-corp").error(), unlock);
}

TEST_F(SavedSignInTest, SaveWritesTheStoredFormWithoutChecks) {
  ASSERT_TRUE(credential_store_blocking(app, "qdr-corp", Credential{kToken, kTarget}).ok());
  EXPECT_EQ(*saved("qdr-corp"), stored_form({kToken, kTarget}));
  EXPECT_EQ(store->get(kService, "qdr-corp")->kind, platform::SecretKind::Text);
  // Both values would be refused on load, for upper case and for the leading //, yet the save
  // succeeds.
  ASSERT_TRUE(credential_store_blocking(app, "qdr-corp", Credential{"UPPER", "//x"}).ok());
  EXPECT_EQ(*saved("qdr-corp"), stored_form({"UPPER", "//x"}));
}

TEST_F(SavedSignInTest, StoredFormOver1280Utf16UnitsIsRefused) {
  // The form with an empty target is 88 units: 64 for the token and 24 of JSON around it. That
  // leaves 1280 - 88 = 1192 for the target, a slash and 1191 a's. None of these need escaping, so
  // size() equals the unit count.
  const size_t base = stored_form({kToken, ""}).size();
  std::string fits = "/" + std::string(kMaxStoredUnits - base - 1, 'a');
  ASSERT_EQ(utf16_units(stored_form({kToken, fits})), 1280u);
  EXPECT_TRUE(credential_store_blocking(app, "qdr-corp", Credential{kToken, fits}).ok());

  // One more unit: a character outside the BMP counts two (four bytes, one code point).
  std::string over = fits.substr(0, fits.size() - 1) + "\xF0\x9F\x98\x80";
  // One a goes and a surrogate pair comes: 1280 - 1 + 2 = 1281. Counted in code points the text
  // would still be 1280 and would pass, so this pins the unit.
  ASSERT_EQ(utf16_units(stored_form({kToken, over})), 1281u);
  auto refused = credential_store_blocking(app, "qdr-corp", Credential{kToken, over});
  EXPECT_EQ(refused.error(), "Your sign-in could not be saved in the operating system’s credential store.");
  // The size check must come before the write, or a refused save would cost the user the sign-in
  // already stored.
  EXPECT_EQ(*saved("qdr-corp"), stored_form({kToken, fits})) << "the earlier entry stays";
}

TEST_F(SavedSignInTest, SaveForRequestWritesOnlyForTheOpenRequest) {
  auto& state = broker(app);
  // No open request is a plain false, not an error; the same goes for an open request with another
  // id, as set up next. Both leave the store and the finishing table untouched.
  EXPECT_FALSE(*save_sign_in_for_request(app, "qdr-corp", "id-1", kToken, kTarget));
  state.open_requests.with([](auto& m) { m["qdr-corp"] = "id-2"; });
  EXPECT_FALSE(*save_sign_in_for_request(app, "qdr-corp", "id-1", kToken, kTarget));
  EXPECT_FALSE(saved("qdr-corp"));
  EXPECT_TRUE(state.finishing_requests.snapshot().empty());

  // A matching id writes the entry and records the request as finishing. The open request stays,
  // since the failing save below still gets past the id check with id-2.
  EXPECT_TRUE(*save_sign_in_for_request(app, "qdr-corp", "id-2", kToken, kTarget));
  EXPECT_EQ(*saved("qdr-corp"), stored_form({kToken, kTarget}));
  EXPECT_EQ(state.finishing_requests.snapshot().at("qdr-corp"), "id-2");

  store->fail_writes(StoreError::Failed);
  // Cleared so that the entry found afterwards can only come from the failing call.
  state.finishing_requests.with([](auto& m) { m.clear(); });
  auto failed = save_sign_in_for_request(app, "qdr-corp", "id-2", kToken, kTarget);
  EXPECT_EQ(failed.error(), "Your sign-in could not be saved in the operating system’s credential store.");
  EXPECT_EQ(state.finishing_requests.snapshot().at("qdr-corp"), "id-2") << "the finishing entry stays";
}

TEST_F(SavedSignInTest, StoreOperationsNeverInterleave) {
  // Stretches each store operation to at least 20 ms, so that overlapping threads would show as
  // mixed lines in the log.
  store->during_operation([](const std::string&, const std::string&) { std::this_thread::sleep_for(20ms); });
  auto& state = broker(app);
  // Without a matching open request a save returns before it writes, and the log would be short.
  state.open_requests.with([](auto& m) {
    m["qdr-corp"] = "a";
    m["alpha"] = "b";
  });
  std::thread one([&] { (void)spawn_save_sign_in(app, "qdr-corp", "a", kToken, kTarget); });
  std::thread two([&] { (void)spawn_save_sign_in(app, "alpha", "b", kToken, "/org/alpha/kv-3"); });
  // The three threads use different slugs, so this holds only if operations are serialized across
  // the whole store and not per workspace.
  std::thread three([&] { (void)load_saved_sign_in(app, "beta"); });
  one.join();
  two.join();
  three.join();
  auto log = store->log();
  ASSERT_EQ(log.size(), 6u);
  // Three operations log a start and an end each. rfind("end", 0) is 0 only for a line that begins
  // with "end", so each pair must be start then end; which thread comes first is left open.
  for (size_t i = 0; i < log.size(); i += 2) {
    EXPECT_NE(log[i].rfind("end", 0), 0u) << log[i];
    EXPECT_EQ(log[i + 1].rfind("end", 0), 0u) << "each operation ends before the next starts";
  }
}

TEST_F(SavedSignInTest, TakeLoadsThenRemoves) {
  put("qdr-corp", stored_form({kToken, kTarget}));
  auto taken = take_saved_sign_in(app, "qdr-corp");
  ASSERT_TRUE(taken.ok());
  EXPECT_EQ(**taken, (Credential{kToken, kTarget}));
  EXPECT_FALSE(saved("qdr-corp"));

  auto nothing = take_saved_sign_in(app, "qdr-corp");
  ASSERT_TRUE(nothing.ok());
  EXPECT_FALSE(*nothing);

  // Valid JSON without the two fields. The take stops at the failed load and does not go on to
  // remove.
  put("qdr-corp", "{}");
  EXPECT_EQ(take_saved_sign_in(app, "qdr-corp").error(), "Saved sign-in is invalid");
  EXPECT_TRUE(saved("qdr-corp")) << "an entry that fails to load stays";

  put("qdr-corp", stored_form({kToken, kTarget}));
  store->fail_removes(StoreError::Failed);
  // The load worked here, but the credential is not handed out while its entry is still stored;
  // the caller gets the remove error.
  EXPECT_EQ(take_saved_sign_in(app, "qdr-corp").error(), "Saved sign-in could not be removed.");
}

TEST_F(SavedSignInTest, RemoveIfRemovesOnlyTheRejectedToken) {
  const std::string other(64, 'b');
  put("qdr-corp", stored_form({other, kTarget}));
  // A different token is success with nothing removed, so a late rejection of an old token can't
  // delete a newer sign-in.
  EXPECT_TRUE(remove_saved_sign_in_if(app, "qdr-corp", kToken).ok());
  EXPECT_TRUE(saved("qdr-corp")) << "a sign-in saved meanwhile stays";
  put("qdr-corp", stored_form({kToken, kTarget}));
  EXPECT_TRUE(remove_saved_sign_in_if(app, "qdr-corp", kToken).ok());
  EXPECT_FALSE(saved("qdr-corp"));
  put("qdr-corp", "not json");
  // The stored token can't be read for the comparison, so the call reports an error and leaves the
  // entry.
  EXPECT_FALSE(remove_saved_sign_in_if(app, "qdr-corp", kToken).ok());
  EXPECT_TRUE(saved("qdr-corp"));
}

TEST_F(SavedSignInTest, FailedStoreTaskIsStorageUnavailable) {
  // The exception is thrown inside the store operation and must come back as an error result, not
  // escape to the caller.
  store->during_operation([](const std::string&, const std::string&) { throw std::runtime_error("boom"); });
  EXPECT_EQ(load_saved_sign_in(app, "qdr-corp").error(), "Credential storage unavailable");
  // Needed for the save to reach the store, and so the throwing hook, at all.
  broker(app).open_requests.with([](auto& m) { m["qdr-corp"] = "a"; });
  EXPECT_EQ(spawn_save_sign_in(app, "qdr-corp", "a", kToken, kTarget).error(), "Credential storage unavailable");
}

}  // namespace
}  // namespace kv3::auth_broker
