#pragma once
// The invitation a gaming PC hands out, its code text, the random tokens in
// it, this PC's device name and the member identity of a membership answer.
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "kv3/base/result.hpp"

namespace kv3::paired {

inline constexpr std::string_view kInvitationPrefix = "MARKSPIRE1.";
inline constexpr uint64_t kInvitationLifetimeSeconds = 300;

struct Invitation {
  uint32_t protocol = 1;
  std::string address;      // dotted IPv4, ":" and the port
  std::string certificate;  // DER, base64url without padding
  std::string challenge;
  std::string secret;
  uint64_t expires = 0;  // Unix seconds
  std::string device;
};

// The code: the prefix, then the compact JSON (keys in declared order) in
// base64url without padding; or "Pairing unavailable".
Result<std::string> encode_invitation(const Invitation& invitation);
inline constexpr std::string_view kInvalidInvitation = "Invalid invitation code. Copy it again from the gaming PC.";
inline constexpr std::string_view kUnsupportedInvitation =
    "This invitation comes from another version of the companion. Update both PCs.";
// The reverse of `encode_invitation`: kInvalidInvitation for a wrong prefix,
// "=" padding, bad base64url, JSON that is not an object or lacks one of the
// seven keys in its type; kUnsupportedInvitation for a `protocol` other than
// 1. The texts are kept as they stand; `expires` is left to the gaming PC.
Result<Invitation> decode_invitation(std::string_view code);
// The invitation's JSON text in declared key order (what the code carries).
Result<std::string> invitation_json(const Invitation& invitation);

// 64 lowercase hex digits: two random version-4 UUIDs without hyphens.
std::string new_pairing_token();

// COMPUTERNAME, else HOSTNAME (each when set and valid UTF-8, even empty),
// else the host name, else "Gaming PC"; without control characters, at most
// 64 characters.
std::string device_name();

struct MemberIdentity {
  std::string profile_id;  // as the service wrote it
  std::string handle;
};
// "Member identity unavailable" or "RSI handle unavailable" when the answer
// lacks a usable identity.
Result<MemberIdentity> member_identity(const nlohmann::json& answer);

// Secrets compared in time independent of where they differ.
bool secrets_equal(std::string_view a, std::string_view b);

}  // namespace kv3::paired
