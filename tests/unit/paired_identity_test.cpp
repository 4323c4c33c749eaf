// The gaming PC's pieces of a pairing that need no connection: the TLS
// identity, tokens, the invitation code, the device name, the member identity,
// the listening-address rule and the ending of a workspace's pairing.
#include <gtest/gtest.h>
#include <openssl/x509v3.h>
#include <stdlib.h>

#include <regex>
#include <set>

#include "fake_host.hpp"
#include "kv3/base/crypto.hpp"
#include "paired/address.hpp"
#include "paired/identity.hpp"
#include "paired/invitation.hpp"
#include "paired/state.hpp"
#include "pairing_client.hpp"
#include "pairing_state.hpp"

namespace kv3::paired {
namespace {

using Json = nlohmann::json;

// Turns unpadded base64url back into bytes. It swaps the two URL-safe characters for the standard
// ones and pads with "=" to a multiple of four, the form base64_decode is given here. Text that
// fails to decode comes back as an empty string, so a comparison with non-empty bytes fails
// instead of throwing.
std::string base64url_decode(std::string text) {
  for (char& c : text) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (text.size() % 4) text += '=';
  return base64_decode(text).value_or("");
}

// Returns the time exactly as it is encoded in the certificate, without parsing it. The length is
// passed along because the bytes are taken as raw data and not as a C string.
std::string time_text(const ASN1_TIME* t) { return std::string(reinterpret_cast<const char*>(t->data), t->length); }

TEST(PairingIdentity, SelfSignedP256CertificateForTheAddress) {
  auto identity = make_listener_identity("192.168.1.20");
  ASSERT_TRUE(identity.ok()) << identity.error();
  EXPECT_EQ(identity->certificate_text.find('='), std::string::npos);
  EXPECT_EQ(base64url_decode(identity->certificate_text), identity->certificate_der);

  // d2i_X509 moves the pointer it is given past the bytes it reads, so it gets a pointer of its
  // own rather than the string's data.
  const auto* der = reinterpret_cast<const unsigned char*>(identity->certificate_der.data());
  // The deleter frees the certificate even when a later ASSERT leaves the test early.
  std::unique_ptr<X509, decltype(&X509_free)> cert(
      d2i_X509(nullptr, &der, static_cast<long>(identity->certificate_der.size())), X509_free);
  ASSERT_TRUE(cert);

  // One subject alternative name: the address as an IP entry.
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert.get(), NID_subject_alt_name, nullptr, nullptr));
  ASSERT_NE(names, nullptr);
  // Exactly one entry: a further DNS name or address would fail here.
  ASSERT_EQ(sk_GENERAL_NAME_num(names), 1);
  const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, 0);
  // The type has to be checked before d.iPAddress is read, because d is a union and another type
  // would make that member meaningless.
  ASSERT_EQ(name->type, GEN_IPADD);
  // An IP entry holds raw network-order bytes, not dotted text: C0 A8 01 14 is 192.168.1.20. The
  // explicit length 4 fixes how many bytes belong to the expected string.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(name->d.iPAddress->data), name->d.iPAddress->length),
            std::string("\xC0\xA8\x01\x14", 4));
  GENERAL_NAMES_free(names);

  // A get0 function lends the key; the certificate still owns it, so it is not freed here.
  EVP_PKEY* key = X509_get0_pubkey(cert.get());
  char group[32] = {};
  ASSERT_EQ(EVP_PKEY_get_group_name(key, group, sizeof group, nullptr), 1);
  EXPECT_STREQ(group, "prime256v1");
  EXPECT_EQ(X509_get_signature_nid(cert.get()), NID_ecdsa_with_SHA256);
  // The signature checks out against the certificate's own public key, which is what makes it
  // self-signed.
  EXPECT_EQ(X509_verify(cert.get(), key), 1);

  // The two ends need different encodings. UTCTime has a two-digit year, where 75 means 1975, and
  // it cannot express a year from 2050 on. The end in 4096 therefore has to be a GeneralizedTime
  // with four year digits.
  EXPECT_EQ(X509_get0_notBefore(cert.get())->type, V_ASN1_UTCTIME);
  EXPECT_EQ(time_text(X509_get0_notBefore(cert.get())), "750101000000Z");
  EXPECT_EQ(X509_get0_notAfter(cert.get())->type, V_ASN1_GENERALIZEDTIME);
  EXPECT_EQ(time_text(X509_get0_notAfter(cert.get())), "40960101000000Z");

  // The server configuration serves it.
  EXPECT_EQ(X509_cmp(SSL_CTX_get0_certificate(identity->server.get()), cert.get()), 0);
  // Each pairing has a key of its own.
  EXPECT_NE(make_listener_identity("192.168.1.20")->certificate_der, identity->certificate_der);
}

TEST(PairingIdentity, AddressThatIsNoIpGivesNoCertificate) {
  auto identity = make_listener_identity("not-an-address");
  ASSERT_FALSE(identity.ok());
  EXPECT_EQ(identity.error(), "Pairing certificate unavailable");
}

// A UUID without hyphens is 32 hex digits, with the version at index 12 and the variant at index
// 16. The token is two of them in a row, so the same digits show up again at 44 and 48.
TEST(PairingTokens, SixtyFourHexDigitsOfTwoVersion4Uuids) {
  std::set<std::string> seen;
  for (int i = 0; i < 3; ++i) {
    std::string t = new_pairing_token();
    ASSERT_TRUE(std::regex_match(t, std::regex("[0-9a-f]{64}"))) << t;
    for (size_t half : {0, 32}) {
      EXPECT_EQ(t[half + 12], '4') << t;                        // version
      EXPECT_NE(std::string("89ab").find(t[half + 16]), std::string::npos) << t;  // variant
    }
    seen.insert(t);
  }
  // Three distinct entries in the set mean that no token was repeated.
  EXPECT_EQ(seen.size(), 3u);
}

TEST(PairingInvitation, CodeIsPrefixAndUnpaddedBase64UrlOfOrderedJson) {
  // Values chosen so that standard base64 would need "+", "/" and padding.
  Invitation inv{1, "192.168.1.20:31896", "a?b>c~", std::string(64, 'a'), std::string(64, 'b'), 1'700'000'300,
                 "PC \"ünïcode\" ?~?>>>x"};
  auto code = encode_invitation(inv);
  ASSERT_TRUE(code.ok());
  // This prefix is 11 characters long, which is where the 11 in the searches and in substr below
  // comes from.
  ASSERT_TRUE(code->starts_with("MARKSPIRE1."));
  for (char c : {'=', '+', '/'}) EXPECT_EQ(code->find(c, 11), std::string::npos) << c;

  std::string json = base64url_decode(code->substr(11));
  std::string standard = base64_encode(json);
  // Checks the sample rather than the encoder. If someone changed the values so that standard
  // base64 needed neither special characters nor padding, the loop above would pass without
  // showing anything.
  EXPECT_TRUE(standard.find_first_of("+/") != std::string::npos && standard.back() == '=') << "a weak example";
  EXPECT_EQ(json,
            R"({"protocol":1,"address":"192.168.1.20:31896","certificate":"a?b>c~","challenge":")" +
                std::string(64, 'a') + R"(","secret":")" + std::string(64, 'b') +
                R"(","expires":1700000300,"device":"PC \"ünïcode\" ?~?>>>x"})");
  auto back = test::read_invitation_code(*code);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->device, inv.device);
}

// The byte FF occurs nowhere in valid UTF-8. The encoder must report it as an error in the Result,
// and the test would fail if an exception escaped.
TEST(PairingInvitation, TextThatIsNotUtf8CannotBeEncoded) {
  Invitation inv;
  inv.device = "\xFF";
  auto code = encode_invitation(inv);
  ASSERT_FALSE(code.ok());
  EXPECT_EQ(code.error(), "Pairing unavailable");
}

// Sets or clears the two variables for one case and puts them back after.
class DeviceNameEnv {
 public:
  // An absent value unsets the variable while an empty string sets it to nothing; the cases below
  // depend on that difference.
  DeviceNameEnv(std::optional<std::string> computer, std::optional<std::string> host) {
    for (auto& [name, value] : {std::pair{"COMPUTERNAME", computer}, std::pair{"HOSTNAME", host}}) {
      const char* old = getenv(name);
      // The old value is copied into a string before the change, since setenv may invalidate the
      // pointer that getenv returned.
      saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
      value ? setenv(name, value->c_str(), 1) : unsetenv(name);
    }
  }
  // Restores both variables when the scope ends, including after a failed ASSERT. One that was
  // unset before is unset again, not left empty.
  ~DeviceNameEnv() {
    for (auto& [name, value] : saved_) value ? setenv(name.c_str(), value->c_str(), 1) : unsetenv(name.c_str());
  }

 private:
  // Name and earlier value; no value means that the variable was not set.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(PairingDeviceName, EnvironmentThenHostName) {
  // The limit is 64 characters, not 64 bytes: 60 x's and four two-byte letters remain, which is 68
  // bytes. A cut at 64 bytes would keep only two of the letters.
  const std::string seventy = std::string(60, 'x') + "ÄÖÜäöüßéèê";  // 70 characters, 80 bytes
  struct Case {
    std::optional<std::string> computer, host;
    std::string expected;
  };
  const Case cases[] = {
      {seventy, std::nullopt, std::string(60, 'x') + "ÄÖÜä"},
      {"Rig\tOne\x7F", std::nullopt, "RigOne"},
      {"Rig \xC2\x85One", std::nullopt, "Rig One"},  // U+0085 is a control character
      {"", "from-hostname", ""},                     // set but empty: HOSTNAME not read
      {std::nullopt, "from-hostname", "from-hostname"},
      {"\xFF", "from-hostname", "from-hostname"},  // not UTF-8: as if unset
  };
  for (const auto& c : cases) {
    // Built afresh for each case, so its destructor puts the environment back before the next case
    // starts.
    DeviceNameEnv env(c.computer, c.host);
    EXPECT_EQ(device_name(), c.expected) << c.computer.value_or("(unset)");
  }
  DeviceNameEnv neither(std::nullopt, std::nullopt);
  char host[256] = {};
  // Passing one byte less than the buffer leaves the last zero in place, so the name is terminated
  // even if it was cut short.
  gethostname(host, sizeof host - 1);
  EXPECT_EQ(device_name(), std::string(host).substr(0, 64));
}

// The profile ID is judged before the handle: the empty object lacks both, yet its error is about
// the identity. The handle limit lies between 60 characters, accepted, and 61, refused. An answer
// that is an array is refused as well.
TEST(PairingMemberIdentity, ProfileIdThenHandle) {
  const std::string id = "6F1C2D3E-4B5A-4968-8776-A5B4C3D2E1F0";
  struct Case {
    Json answer;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {{{"profileId", id}, {"handle", "Jon_Arris"}}, ""},
      {{{"profileId", "{" + id + "}"}, {"handle", std::string(60, 'h')}}, ""},
      {{{"profileId", "urn:uuid:" + id}, {"handle", "h"}}, ""},
      {{{"profileId", "6f1c2d3e4b5a49688776a5b4c3d2e1f0"}, {"handle", "h"}}, ""},
      {{{"profileId", id}, {"handle", std::string(61, 'h')}}, "RSI handle unavailable"},
      {{{"profileId", id}, {"handle", ""}}, "RSI handle unavailable"},
      {{{"profileId", id}, {"handle", 7}}, "RSI handle unavailable"},
      {{{"profileId", id}}, "RSI handle unavailable"},
      {Json::object(), "Member identity unavailable"},
      {{{"profileId", "not-a-uuid"}, {"handle", "h"}}, "Member identity unavailable"},
      {{{"profileId", 5}, {"handle", "h"}}, "Member identity unavailable"},
      {Json::array({id, "h"}), "Member identity unavailable"},
  };
  for (const auto& c : cases) {
    auto got = member_identity(c.answer);
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << c.answer.dump();
      // Upper case, braces, the urn:uuid: prefix and missing hyphens are all accepted as a UUID
      // but not normalised, so two spellings of one ID remain different strings.
      EXPECT_EQ(got->profile_id, c.answer["profileId"]) << "kept as written";
      EXPECT_EQ(got->handle, c.answer["handle"]);
    } else {
      ASSERT_FALSE(got.ok()) << c.answer.dump();
      EXPECT_EQ(got.error(), c.error) << c.answer.dump();
    }
  }
}

TEST(PairingAddressPolicy, OnlyPrivateIpv4OfALocalInterface) {
  // Dereferences without a check, so it may only be given literals that are valid dotted
  // addresses.
  auto ip = [](const char* t) { return *parse_dotted_ipv4(t); };
  const std::vector<uint32_t> interfaces = {ip("127.0.0.1"), ip("10.1.2.3"), ip("8.8.8.8"), ip("0.0.0.0")};
  const std::string lan = "Enter this PC’s LAN IPv4 address, such as 192.168.1.20.";
  struct Case {
    std::string address;
    std::string error;  // empty: accepted
  };
  // There are two kinds of refusal. Text that is not a strict dotted IPv4 address, such as one
  // with a port, a leading zero or a space, gets the hint with an example. A well-formed address
  // that may not be used gets the message naming address and port.
  const Case cases[] = {
      {"10.1.2.3", ""},
      {"0.0.0.0", cannot_listen_message("0.0.0.0", 31896)},
      {"8.8.8.8", cannot_listen_message("8.8.8.8", 31896)},
      {"127.0.0.1", cannot_listen_message("127.0.0.1", 31896)},
      {"192.168.1.20", cannot_listen_message("192.168.1.20", 31896)},  // private, held by no interface
      {"::1", lan},
      {"10.1.2.3:31896", lan},
      {"010.1.2.3", lan},
      {" 10.1.2.3", lan},
      {"10.1.2", lan},
      {"", lan},
  };
  for (const auto& c : cases) {
    auto got = check_listen_address(c.address, interfaces, 31896);
    if (c.error.empty()) EXPECT_TRUE(got.ok()) << c.address;
    else EXPECT_EQ(got.ok() ? "" : got.error(), c.error) << c.address;
  }
  EXPECT_EQ(cannot_listen_message("8.8.8.8", 31896),
            "Can’t listen on 8.8.8.8:31896. Use this PC’s LAN address and disconnect any existing pairing.");
  for (const char* a : {"10.0.0.0", "10.255.255.255", "172.16.0.1", "172.31.255.255", "192.168.0.1"})
    EXPECT_TRUE(is_private_ipv4(ip(a))) << a;
  for (const char* a : {"172.15.255.255", "172.32.0.0", "192.169.0.1", "11.0.0.1", "127.0.0.1"})
    EXPECT_FALSE(is_private_ipv4(ip(a))) << a;
  // The release program listens on its fixed port.
  EXPECT_EQ(HostSettings{}.port, 31896);
}

TEST(PairingState, EndWorkspacePairingEndsOnlyTheOwnersAndCountsOnce) {
  host::fake::FakeApp app;
  auto state = std::make_shared<State>();
  app.manage(state);
  // Replaces the state directly and leaves the generation alone, so any change in that counter
  // comes from end_workspace_pairing.
  auto put = [&](PairingState s) {
    state->state.with([&](PairingState& v) { v = std::move(s); });
  };
  auto is_idle = [&] { return test::pairing_idle(*state); };

  PairedLink link;
  link.owner = "beta";
  // Keeps a handle on the flag that the link's copies share, so it can still be read once the
  // state has dropped the link.
  auto alive = link.alive;
  Hosting hosting;
  hosting.owner_slug = "beta";
  // Each kind of pairing that has an owner goes through the same steps and raises the generation
  // by one, which makes 3 after the loop.
  for (PairingState s : {PairingState(PendingPairing{"beta"}), PairingState(hosting), PairingState(link)}) {
    put(s);
    uint64_t before = state->generation.load();
    end_workspace_pairing(app, "alpha");
    end_workspace_pairing(app, "Beta");  // byte for byte
    EXPECT_FALSE(is_idle());
    EXPECT_EQ(state->generation.load(), before);
    end_workspace_pairing(app, "beta");
    // The second call finds the state idle and must not count again.
    end_workspace_pairing(app, "beta");
    EXPECT_TRUE(is_idle());
    EXPECT_EQ(state->generation.load(), before + 1);
  }
  EXPECT_FALSE(alive->load());

  // A poisoned state is left as it is.
  put(PendingPairing{"beta"});
  try {
    auto lock = state->state.lock();
    // Throwing while the lock is held poisons the state as the lock is released during unwinding.
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  end_workspace_pairing(app, "beta");
  // Still the 3 from the loop: the call on the poisoned state neither threw nor counted.
  EXPECT_EQ(state->generation.load(), 3u);
}

}  // namespace
}  // namespace kv3::paired
