#pragma once
// The browser sign-in of a workspace: the flow behind `zadider_sign_in_task`.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "auth_broker/state.hpp"

namespace kv3::auth_broker {

enum class Provider { Weq, Brask };
std::string_view provider_name(Provider provider);  // "WEQ", "Brask"

// Query pairs of an address in form encoding, in order.
std::vector<std::pair<std::string, std::string>> query_pairs(std::string_view address);
// Brask when a pair is exactly "provider" = "brask".
Provider choose_provider(std::string_view address);

struct SignInEnd {
  enum class Kind { Done, Quiet, Failed };
  Kind kind = Kind::Done;
  std::string message;  // for Failed
};

// `zadider_sign_in`: one browser sign-in, from the authorize address to the
// hand-over. Blocks its task.
SignInEnd zadider_sign_in(host::App& app, const std::string& slug, const std::string& address, Provider provider);

// The values made for one sign-in.
struct SignInValues {
  std::string request_id;  // "d702" + port as 4 hex digits + 56 hex digits
  std::string proof;       // 64 hex digits
  std::string challenge;   // base64url(SHA-256(proof)), 43 characters
};
SignInValues make_sign_in_values(uint16_t port);

}  // namespace kv3::auth_broker
