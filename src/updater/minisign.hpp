#pragma once
// Verification of minisign signatures (Ed25519, plain or BLAKE2b-512 prehashed)
// against one configured public key.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "kv3/base/result.hpp"

namespace kv3::updater {

struct PublicKey {
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, 32> key{};
};

// The key as configured: the standard base64 form of the whole public-key file
// (comment line and key line). The key line alone is accepted as well.
Result<PublicKey> parse_public_key(std::string_view configured);

struct Signature {
  bool prehashed = false;  // "ED": the signature covers BLAKE2b-512 of the file
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, 64> signature{};
  std::string trusted_comment;  // without its "trusted comment: " prefix
  std::array<uint8_t, 64> global_signature{};
};

// The four-line signature file; a final line end is optional.
Result<Signature> parse_signature(std::string_view text);

// Streaming verifier: feed the file in pieces, then finish. Only a prehashed
// signature can be checked without keeping the whole file; a plain one keeps
// the bytes it is fed.
class Verifier {
 public:
  Verifier(const PublicKey& key, Signature signature);
  ~Verifier();
  Verifier(const Verifier&) = delete;
  Verifier& operator=(const Verifier&) = delete;
  void update(std::string_view bytes);
  // Succeeds with the trusted comment when the file signature and the comment
  // signature both verify with the key.
  Result<std::string> finish();

 private:
  PublicKey key_;
  Signature signature_;
  void* blake_ = nullptr;  // EVP_MD_CTX*
  std::string plain_;
};

// Whole-buffer convenience over Verifier.
Result<std::string> verify(const PublicKey& key, std::string_view signature_file, std::string_view data);

// The value of the "version:" field of a trusted comment whose fields are
// separated by tabs ("timestamp:1700000000\tfile:kv3.deb\tversion:1.0.1").
// Empty when the comment names no version.
std::string signed_version(std::string_view trusted_comment);

}  // namespace kv3::updater
