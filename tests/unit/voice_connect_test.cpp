// The engine's connect request and the private vault key.
#include <gtest/gtest.h>

#include "kv3/base/crypto.hpp"
#include "radio_fixture.hpp"
#include "voice/connect.hpp"

namespace kv3::voice {
namespace {

// Account under which the vault key is stored: organisation id, a slash, profile id. The tests
// look up and seed the entry under exactly this text, so it must match what the request builder
// uses.
const std::string kAccount = std::string(test::kOrgId) + "/" + test::kProfileId;

class ConnectRequest : public test::RadioFixture {
 protected:
  // The unchanged answer meets the conditions for a participant. update() replaces top-level
  // members whole and does not merge deeper, so a case that passes its own "media" also loses
  // "relay" and must give both ids itself.
  Json answer(Json changes = Json::object()) {
    Json a = {{"origin", test::kRadioOrigin},
              {"ticket", "t-1"},
              {"participantAccess", "granted"},
              {"media", {{"orgId", test::kOrgId}, {"profileId", test::kProfileId}, {"relay", "r1"}}}};
    a.update(changes);
    return a;
  }
  // Builds the whole request but keeps one member, which is null when a condition is not met. The
  // call is not a pure read: on success it may leave a new key in the store.
  Json participant(const Json& ticket_answer) { return build_connect_request(app, ticket_answer, std::nullopt)["participant"]; }
  std::filesystem::path vault() { return app.paths().roaming_data / "private-radio" / test::kOrgId / test::kProfileId; }
  std::optional<test::MemoryCredentialStore::Entry> stored_key() { return store->get(kVaultService, kAccount); }
};

TEST_F(ConnectRequest, MembersFromTheTicketTheStateAndTheSettings) {
  // Braces and capitals are accepted on input; the request below carries the same id in lower case
  // without braces.
  state().private_net.with([](auto& n) { n = parse_uuid_text("{0F8FAD5B-D9CB-469F-A165-70867728950E}"); });
  // Null participant access keeps the participant null, so no random key gets into the text and
  // the whole dump can be compared. Json objects dump their members in alphabetical order.
  auto request = build_connect_request(app, answer({{"participantAccess", nullptr}}), Json{{"volume", 3}});
  EXPECT_EQ(request.dump(), std::string(R"({"endpoint":"https://relay.ulmix.test/","kind":"connect",)") +
                                R"("media":{"orgId":")" + test::kOrgId + R"(","profileId":")" + test::kProfileId +
                                R"(","relay":"r1"},"netId":"0f8fad5b-d9cb-469f-a165-70867728950e",)"
                                R"("participant":null,"settings":{"volume":3},"ticket":"t-1"})");
  state().private_net.with([](auto& n) { n.reset(); });
  // With nothing to fill them, the members are still present as null instead of being left out;
  // "kind" alone keeps a value.
  auto bare = build_connect_request(app, Json::object(), std::nullopt);
  EXPECT_EQ(bare, (Json{{"endpoint", nullptr}, {"kind", "connect"}, {"media", nullptr}, {"netId", nullptr},
                        {"participant", nullptr}, {"settings", nullptr}, {"ticket", nullptr}}));
}

TEST_F(ConnectRequest, VaultKeyIsMadeOnceAndReused) {
  auto first = participant(answer());
  ASSERT_TRUE(first.is_object()) << first.dump();
  auto entry = stored_key();
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->kind, platform::SecretKind::Binary);
  ASSERT_EQ(entry->secret.size(), 32u);
  EXPECT_EQ(first["key"], base64_encode(entry->secret));
  // Base64 turns each started group of 3 bytes into 4 characters: 32 bytes make 11 groups, so 44
  // characters with padding.
  EXPECT_EQ(first["key"].get<std::string>().size(), 44u);
  EXPECT_EQ(first["sha256"], engine.manifest()["participantSha256"]);
  EXPECT_EQ(first["vault"], vault().string());
  EXPECT_EQ(first["worker"], (engine.path() / "kv3-private-linux").string());
  // The four members checked above are the whole object; adding one to the participant must be
  // matched here.
  EXPECT_EQ(Json::object_t(first.get<Json::object_t>()).size(), 4u);

  // The same key the next time, also with the ids written in another form.
  auto again = participant(answer({{"media", {{"orgId", "6F1C2D3E4B5A4C6D8E7F9A0B1C2D3E4F"},
                                              {"profileId", std::string("urn:uuid:") + test::kProfileId}}}}));
  // The organisation id came without hyphens and in capitals, the profile id as a URN. Both must
  // be brought to one form before the account and the folder are derived, or the same profile
  // would get a second key and vault.
  EXPECT_EQ(again["key"], first["key"]);
  EXPECT_EQ(again["vault"], first["vault"]);
}

TEST_F(ConnectRequest, ParticipantConditions) {
  struct Case {
    const char* what;
    Json changes;
  } cases[] = {
      {"no participant access", {{"participantAccess", nullptr}}},
      {"participant access not a text", {{"participantAccess", true}}},
      {"no media", {{"media", nullptr}}},
      {"nil organisation", {{"media", {{"orgId", "00000000-0000-0000-0000-000000000000"}, {"profileId", test::kProfileId}}}}},
      {"profile not a UUID", {{"media", {{"orgId", test::kOrgId}, {"profileId", "p-1"}}}}},
  };
  // Each case spoils one condition of an otherwise complete answer, so a null participant can be
  // put down to that condition.
  for (const auto& c : cases) EXPECT_EQ(participant(answer(c.changes)), nullptr) << c.what;
  // The store is still empty after the whole loop, so the conditions are checked before a key is
  // generated.
  EXPECT_FALSE(stored_key()) << "no key made for any of them";

  // The ticket answer is good this time and the manifest lacks the worker's digest; that too must
  // be noticed before a key is stored.
  state().config.manifest = engine.manifest_text(false);
  EXPECT_EQ(participant(answer()), nullptr) << "no worker digest";
  EXPECT_FALSE(stored_key());
}

TEST_F(ConnectRequest, NoKeyForAnExistingVaultOrAStoredKeyOfAnotherLength) {
  std::filesystem::create_directories(vault());
  EXPECT_EQ(participant(answer()), nullptr);
  EXPECT_FALSE(stored_key()) << "a vault without its key is not keyed anew";
  // Removes just the last, empty folder. Its parents stay, and the valid key further down is still
  // accepted with them in place.
  std::filesystem::remove(vault());

  // One byte short of 32: the entry is neither used nor replaced, so a key that is already stored
  // is not lost.
  store->put(kVaultService, kAccount, std::string(31, 'k'), platform::SecretKind::Binary);
  EXPECT_EQ(participant(answer()), nullptr);
  EXPECT_EQ(stored_key()->secret.size(), 31u);

  store->put(kVaultService, kAccount, std::string(32, 'k'), platform::SecretKind::Binary);
  EXPECT_EQ(participant(answer())["key"], base64_encode(std::string(32, 'k')));

  // A failed read must not count as "no key stored": the valid 32-byte entry is still there, and a
  // new key would overwrite it.
  store->fail_reads(platform::StoreError::Locked);
  EXPECT_EQ(participant(answer()), nullptr);
  store->fail_reads(std::nullopt);
  store->remove(kVaultService, kAccount);
  // With the entry removed, a new key is needed but cannot be saved. It must not be handed out, as
  // the next request could not find it again.
  store->fail_writes(platform::StoreError::Failed);
  EXPECT_EQ(participant(answer()), nullptr);
}

TEST_F(ConnectRequest, TheSignInLockIsNotTakenForTheVaultKey) {
  // This thread keeps the sign-in lock while another builds the request. If the build needed that
  // lock, it would not be ready within ten seconds.
  auto held = app.state<auth_broker::BrokerState>().credential_store_lock.lock();
  auto built = std::async(std::launch::async, [&] { return participant(answer()); });
  ASSERT_EQ(built.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(built.get().is_object());
}

}  // namespace
}  // namespace kv3::voice
