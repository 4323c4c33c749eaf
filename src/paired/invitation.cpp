/*
 * Turns an invitation into a text code and back, and supplies the small pieces around it. Encoding
 * goes from struct to JSON to base64url behind a prefix; decoding undoes these steps in reverse
 * and stops at the first one that fails. The remaining functions make random tokens, pick a device
 * name without control characters, extract the member from a membership answer and compare
 * secrets. Nothing here keeps state between calls.
 */
#include "paired/invitation.hpp"

#include <openssl/crypto.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "game_context/text.hpp"
#include "kv3/base/crypto.hpp"
#include "kv3/base/json_strict.hpp"
#include "kv3/base/uuid.hpp"

namespace kv3::paired {

namespace {

constexpr size_t kMaxDeviceChars = 64;
constexpr size_t kMaxHandleBytes = 60;

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

std::optional<std::string> usable_env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !game_context::is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

// Control characters are dropped without counting towards the limit, so 3 of them followed by 70
// letters give 64 letters. The limit counts code points, not bytes.
std::string clean_device_name(std::string_view raw) {
  std::string out;
  size_t kept = 0;
  for (size_t i = 0; i < raw.size() && kept < kMaxDeviceChars;) {
    auto c = game_context::decode_utf8_at(raw, i);
    if (!c) break;  // valid UTF-8 by construction
    if (is_control(*c)) continue;
    game_context::append_utf8(out, *c);
    ++kept;
  }
  return out;
}

}  // namespace

Result<std::string> invitation_json(const Invitation& inv) {
  // ordered_json keeps the keys in insertion order; the plain json type would sort them.
  nlohmann::ordered_json j;
  j["protocol"] = inv.protocol;
  j["address"] = inv.address;
  j["certificate"] = inv.certificate;
  j["challenge"] = inv.challenge;
  j["secret"] = inv.secret;
  j["expires"] = inv.expires;
  j["device"] = inv.device;
  try {
    return j.dump();
  } catch (const nlohmann::json::exception&) {  // text that is not UTF-8
    return fail("Pairing unavailable");
  }
}

Result<std::string> encode_invitation(const Invitation& invitation) {
  auto text = invitation_json(invitation);
  if (!text) return text.failure();
  return std::string(kInvitationPrefix) + base64url_encode(*text);
}

Result<Invitation> decode_invitation(std::string_view code) {
  if (!code.starts_with(kInvitationPrefix)) return fail(std::string(kInvalidInvitation));
  auto text = base64url_decode(code.substr(kInvitationPrefix.size()));
  if (!text) return fail(std::string(kInvalidInvitation));
  auto json = parse_json_strict(*text);
  if (!json || !json->is_object()) return fail(std::string(kInvalidInvitation));
  const Json& j = *json;
  auto text_of = [&](const char* key, std::string& out) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  // A negative number gives none, as does a number written as text.
  auto number_of = [&](const char* key) -> std::optional<uint64_t> {
    auto it = j.find(key);
    if (it == j.end() || !it->is_number_unsigned()) return std::nullopt;
    return it->get<uint64_t>();
  };
  Invitation inv;
  auto protocol = number_of("protocol");
  auto expires = number_of("expires");
  if (!protocol || !expires || !text_of("address", inv.address) || !text_of("certificate", inv.certificate) ||
      !text_of("challenge", inv.challenge) || !text_of("secret", inv.secret) || !text_of("device", inv.device))
    return fail(std::string(kInvalidInvitation));
  // Compared at 64 bits, before any narrowing: 4294967297 would otherwise become 1. A code that
  // lacks a key has already been reported as invalid, whatever its protocol.
  if (*protocol != 1) return fail(std::string(kUnsupportedInvitation));
  inv.protocol = 1;
  inv.expires = *expires;
  return inv;
}

std::string new_pairing_token() {
  std::string token;
  for (int i = 0; i < 2; ++i)
    for (char c : new_uuid())
      if (c != '-') token += c;
  return token;
}

std::string device_name() {
  auto name = usable_env("COMPUTERNAME");
  if (!name) name = usable_env("HOSTNAME");
  if (!name) {
    // The buffer is zeroed and its last byte is kept out of the call, so a cut name is still
    // terminated.
    char buffer[HOST_NAME_MAX + 1] = {};
    if (gethostname(buffer, sizeof buffer - 1) == 0 && game_context::is_valid_utf8(buffer)) name = std::string(buffer);
  }
  return clean_device_name(name ? *name : "Gaming PC");
}

Result<MemberIdentity> member_identity(const nlohmann::json& answer) {
  const auto* profile = answer.is_object() && answer.contains("profileId") ? &answer["profileId"] : nullptr;
  // An answer that is not an object leaves profile null and returns here, before contains is asked
  // about the handle.
  if (!profile || !profile->is_string() || !parse_uuid_any_form(profile->get_ref<const std::string&>()))
    return fail("Member identity unavailable");
  const auto* handle = answer.contains("handle") ? &answer["handle"] : nullptr;
  if (!handle || !handle->is_string() || handle->get_ref<const std::string&>().empty() ||
      handle->get_ref<const std::string&>().size() > kMaxHandleBytes)
    return fail("RSI handle unavailable");
  return MemberIdentity{profile->get<std::string>(), handle->get<std::string>()};
}

bool secrets_equal(std::string_view a, std::string_view b) {
  // Sizes must match first, because CRYPTO_memcmp reads a.size() bytes from both.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace kv3::paired
