#pragma once
// Throw-away minisign keys for tests: a fresh Ed25519 key pair, its public key
// in the configured form, and signature files over any bytes.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace kv3::test {

class MinisignSigner {
 public:
  MinisignSigner();  // a new random key pair and key id
  // Standard base64 of the public-key file (the configured form).
  std::string public_key_base64() const;
  // The signature file over `data` with this trusted comment.
  std::string sign(std::string_view data, std::string_view trusted_comment, bool prehashed = true) const;

 private:
  std::array<uint8_t, 32> seed_{};
  std::array<uint8_t, 32> public_{};
  std::array<uint8_t, 8> key_id_{};
  std::string ed25519(std::string_view message) const;
};

}  // namespace kv3::test
