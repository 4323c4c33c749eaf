// The second PC's pieces of a pairing that need no connection: reading an
// invitation code back, the rule for the gaming PC's address, and the pending
// pairing with its guard.
#include <gtest/gtest.h>

#include "fake_host.hpp"
#include "kv3/base/crypto.hpp"
#include "paired/address.hpp"
#include "paired/invitation.hpp"
#include "paired/state.hpp"
#include "pairing_state.hpp"

namespace kv3::paired {
namespace {

using Json = nlohmann::json;

// Both decode tests start from this valid invitation. The device name holds a quote, non-ASCII
// letters and a tab, so the round trip also covers JSON escaping and UTF-8. The protocol is left
// unset here.
Invitation sample_invitation() {
  Invitation inv;
  inv.address = "192.168.1.20:31896";
  inv.certificate = "MIIB-_x";
  inv.challenge = std::string(64, 'a');
  inv.secret = std::string(64, 'b');
  inv.expires = 1700000300;
  inv.device = "PC \"ünïcode\" \t";
  return inv;
}

// Wraps any text as a code without going through encode_invitation, so a test can give the decoder
// a payload that is not a valid invitation or not even JSON.
std::string code_of(const std::string& json) { return std::string(kInvitationPrefix) + base64url_encode(json); }

TEST(PairingInvitationDecode, ReadsBackWhatWasEncoded) {
  Invitation inv = sample_invitation();
  auto code = encode_invitation(inv);
  ASSERT_TRUE(code);
  auto back = decode_invitation(*code);
  ASSERT_TRUE(back) << back.error();
  // sample_invitation sets no protocol, so the 1 has to come from the type's default or from the
  // encoder.
  EXPECT_EQ(back->protocol, 1u);
  EXPECT_EQ(back->address, inv.address);
  EXPECT_EQ(back->certificate, inv.certificate);
  EXPECT_EQ(back->challenge, inv.challenge);
  EXPECT_EQ(back->secret, inv.secret);
  EXPECT_EQ(back->expires, inv.expires);
  EXPECT_EQ(back->device, inv.device);
}

TEST(PairingInvitationDecode, RefusesMalformedCodes) {
  std::string good = *invitation_json(sample_invitation());
  // This and the next helper parse the good JSON afresh on each call, so a case differs from a
  // valid invitation in one member and that member must be the reason for the refusal.
  auto without = [&](const std::string& key) {
    auto j = Json::parse(good);
    j.erase(key);
    return code_of(j.dump());
  };
  auto with = [&](const std::string& key, Json value) {
    auto j = Json::parse(good);
    j[key] = std::move(value);
    return code_of(j.dump());
  };
  // The first two rows cut 11 characters, the length of the prefix they put in place, and show
  // that the prefix is matched by case and digit. The member rows show that types are not
  // converted: an expiry given as a string of digits is refused, as is a negative one. The last
  // row stands apart: protocol 2 is well formed and gets the unsupported message, while 1.5 counts
  // as malformed.
  struct Case {
    std::string code;
    std::string_view message;
  } cases[] = {
      {"MARKSPIRE2." + code_of(good).substr(11), kInvalidInvitation},
      {"markspire1." + code_of(good).substr(11), kInvalidInvitation},
      {code_of(good) + "=", kInvalidInvitation},
      {std::string(kInvitationPrefix) + "e30+", kInvalidInvitation},  // the standard alphabet
      {std::string(kInvitationPrefix) + "e3/=", kInvalidInvitation},
      {std::string(kInvitationPrefix) + "e30*", kInvalidInvitation},
      {std::string(kInvitationPrefix), kInvalidInvitation},
      {code_of("[1]"), kInvalidInvitation},
      {code_of(good + "x"), kInvalidInvitation},
      {without("protocol"), kInvalidInvitation},
      {without("device"), kInvalidInvitation},
      {without("expires"), kInvalidInvitation},
      {with("secret", 5), kInvalidInvitation},
      {with("address", nullptr), kInvalidInvitation},
      {with("expires", "1700000300"), kInvalidInvitation},
      {with("expires", -1), kInvalidInvitation},
      {with("protocol", 1.5), kInvalidInvitation},
      {with("protocol", 2), kUnsupportedInvitation},
  };
  for (const auto& c : cases) {
    auto r = decode_invitation(c.code);
    // An assertion that stops the test, because the next line reads the error, which exists only
    // when decoding failed.
    ASSERT_FALSE(r) << c.code;
    EXPECT_EQ(r.error(), c.message) << c.code;
  }
}

TEST(PairingGamingPcAddress, PrivateIpv4AndAPortOfAtLeast1024) {
  constexpr std::string_view kNotPrivate = "Pairing is limited to a private IPv4 address on your LAN.";
  constexpr std::string_view kUnreadable = "Use the gaming PC’s private IPv4 address and port.";
  struct Case {
    std::string_view address;
    std::string_view message;  // empty: accepted
  } cases[] = {
      {"192.168.1.5:80", kNotPrivate},
      {"172.32.0.1:5000", kNotPrivate},
      {"8.8.8.8:5000", kNotPrivate},
      {"[fd00::1]:5000", kNotPrivate},
      {"10.1.2.3", kUnreadable},
      {"gamingpc:5000", kUnreadable},
      {"10.1.2.3:65536", kUnreadable},
      {"10.1.2.3:", kUnreadable},
      {"[fd00::1]", kUnreadable},
      {"172.31.255.1:1024", ""},
      {"10.1.2.3:1024", ""},
      {"192.168.0.1:31896", ""},
  };
  for (const auto& c : cases) {
    auto r = private_lan_policy(c.address);
    if (c.message.empty()) {
      EXPECT_TRUE(r) << c.address << ": " << (r ? "" : r.error());
    } else {
      ASSERT_FALSE(r) << c.address;
      EXPECT_EQ(r.error(), c.message) << c.address;
    }
  }
  auto read = private_lan_policy("172.31.255.1:1024");
  ASSERT_TRUE(read);
  // The first octet is the most significant byte: 172 is AC, 31 is 1F, 255 is FF and 1 is 01.
  EXPECT_EQ(read->ip, 0xAC1FFF01u);
  EXPECT_EQ(read->port, 1024);
}

TEST(PairingPending, OnlyFromIdleAndEachWithAGenerationOfItsOwn) {
  State state;
  {
    // The guard lives in this inner block, so leaving the block releases it and the state must be
    // idle again afterwards.
    auto guard = begin_pending_pairing(state, "alpha");
    ASSERT_TRUE(guard);
    EXPECT_EQ(guard->generation(), 1u);
    EXPECT_TRUE(state.state.with([](PairingState& s) { return std::get<PendingPairing>(s).owner == "alpha"; }));
    auto second = begin_pending_pairing(state, "beta");
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), kPairingUnderWay);
  }
  EXPECT_TRUE(test::pairing_idle(state));
  // Still 1: neither the refused second start nor the guard's release moves the generation on.
  EXPECT_EQ(state.generation.load(), 1u);

  // Hosting blocks a new pairing just as a pending one does; a start needs the idle state.
  state.state.with([](PairingState& s) { s = Hosting{}; });
  EXPECT_EQ(begin_pending_pairing(state, "alpha").error(), kPairingUnderWay);
}

TEST(PairingPending, GuardReleasesOnlyUnderItsOwnGeneration) {
  host::fake::FakeApp app;
  auto state = std::make_shared<State>();
  // end_workspace_pairing receives only the app, so the state must be managed there for the call
  // to reach the same object the test inspects.
  app.manage(state);
  {
    auto old = begin_pending_pairing(*state, "alpha");
    ASSERT_TRUE(old);
    // This makes the state idle while the old guard is still alive. Without it the next start
    // would be refused as already under way.
    end_workspace_pairing(app, "alpha");  // a sign-out meanwhile
    auto fresh = begin_pending_pairing(*state, "alpha");
    ASSERT_TRUE(fresh);
    // Releasing the earlier guard leaves the newer pairing alone.
    { auto released = std::move(*old); }
    // A guard that reset the state without comparing generations would have wiped the fresh
    // pairing here.
    EXPECT_TRUE(test::pairing_record<PendingPairing>(*state));
  }
  EXPECT_TRUE(test::pairing_idle(*state));
}

TEST(PairingPending, LinkStoredOnlyUnderTheGuardsGeneration) {
  host::fake::FakeApp app;
  auto state = std::make_shared<State>();
  app.manage(state);
  PairedLink link;
  link.owner = "alpha";
  {
    auto guard = begin_pending_pairing(*state, "alpha");
    ASSERT_TRUE(guard);
    // Replaces the pending record with the link while the guard is still held; the block then ends
    // and the guard is released.
    ASSERT_TRUE(set_paired_if_current(*guard, link));
  }
  // The guard's release leaves a stored link in place.
  EXPECT_TRUE(test::pairing_record<PairedLink>(*state));
  // Clears the stored link, so that the second half can start from idle.
  end_workspace_pairing(app, "alpha");

  auto guard = begin_pending_pairing(*state, "alpha");
  ASSERT_TRUE(guard);
  // Ends the pairing between its start and its completion. The guard still exists but its
  // generation is out of date, so the late link is refused and the state stays idle.
  end_workspace_pairing(app, "alpha");
  auto stored = set_paired_if_current(*guard, link);
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error(), kPairingCancelled);
  EXPECT_TRUE(test::pairing_idle(*state));
}

TEST(PairingPending, EndingAnotherWorkspaceChangesNothingAndTheOwnerEndsOnce) {
  host::fake::FakeApp app;
  auto state = std::make_shared<State>();
  app.manage(state);
  PairedLink link;
  link.owner = "alpha";
  // The state gets a copy of the link, but both copies share the alive flag, which lets the test
  // watch it through its local variable.
  state->state.with([&](PairingState& s) { s = link; });
  end_workspace_pairing(app, "beta");
  EXPECT_EQ(state->generation.load(), 0u);
  EXPECT_TRUE(link.alive->load());
  end_workspace_pairing(app, "alpha");
  // The second call finds nothing of alpha's left to end, so the generation stops at 1 instead of
  // reaching 2.
  end_workspace_pairing(app, "alpha");
  EXPECT_EQ(state->generation.load(), 1u);
  EXPECT_FALSE(link.alive->load());  // every copy of the link sees its end
  EXPECT_TRUE(test::pairing_idle(*state));
}

}  // namespace
}  // namespace kv3::paired
