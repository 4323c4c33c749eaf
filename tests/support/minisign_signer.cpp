/*
 * Builds minisign public keys and signature files in memory from a random Ed25519 seed. The
 * constructor draws the seed and key id and derives the public half; after that nothing in the
 * object changes, and signing rebuilds the OpenSSL key from the seed each time. The key id goes
 * raw into both the public key and the signature lines, which is how a verifier pairs them.
 */
#include "minisign_signer.hpp"

#include <openssl/evp.h>

#include <cstring>
#include <memory>
#include <stdexcept>

#include "kv3/base/crypto.hpp"

namespace kv3::test {
namespace {

using PKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

PKey private_key(const std::array<uint8_t, 32>& seed) {
  return PKey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()), EVP_PKEY_free);
}

std::string as_text(const uint8_t* p, size_t n) { return std::string(reinterpret_cast<const char*>(p), n); }

}  // namespace

MinisignSigner::MinisignSigner() {
  std::string seed = random_bytes(32), id = random_bytes(8);
  std::memcpy(seed_.data(), seed.data(), 32);
  std::memcpy(key_id_.data(), id.data(), 8);
  PKey key = private_key(seed_);
  size_t n = public_.size();
  if (!key || EVP_PKEY_get_raw_public_key(key.get(), public_.data(), &n) != 1) throw std::runtime_error("ed25519 key");
}

std::string MinisignSigner::ed25519(std::string_view message) const {
  PKey key = private_key(seed_);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::array<uint8_t, 64> sig{};
  size_t n = sig.size();
  if (EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), sig.data(), &n, reinterpret_cast<const unsigned char*>(message.data()),
                     message.size()) != 1)
    throw std::runtime_error("ed25519 sign");
  return as_text(sig.data(), n);
}

std::string MinisignSigner::public_key_base64() const {
  std::string id_hex;
  // The comment shows the id as a little-endian number, so the last byte comes first: bytes 01 to
  // 08 print as 0807060504030201.
  for (int i = 7; i >= 0; --i) {
    static const char* hex = "0123456789ABCDEF";
    id_hex.push_back(hex[key_id_[static_cast<size_t>(i)] >> 4]);
    id_hex.push_back(hex[key_id_[static_cast<size_t>(i)] & 15]);
  }
  std::string line = "Ed" + as_text(key_id_.data(), 8) + as_text(public_.data(), 32);
  std::string file = "untrusted comment: minisign public key " + id_hex + "\n" + base64_encode(line) + "\n";
  return base64_encode(file);
}

std::string MinisignSigner::sign(std::string_view data, std::string_view trusted_comment, bool prehashed) const {
  std::string message(data);
  // A prehashed signature covers the 64-byte BLAKE2b digest, not the data itself; the ED or Ed tag
  // below tells the verifier which.
  if (prehashed) {
    unsigned char digest[64];
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), digest, &n, EVP_blake2b512(), nullptr);
    message = as_text(digest, n);
  }
  std::string sig = ed25519(message);
  // Binds the comment to this signature: it covers the 64 raw signature bytes, then the comment
  // without its label or newline.
  std::string global = ed25519(sig + std::string(trusted_comment));
  std::string line = std::string(prehashed ? "ED" : "Ed") + as_text(key_id_.data(), 8) + sig;
  return "untrusted comment: signature from a test key\n" + base64_encode(line) + "\ntrusted comment: " +
         std::string(trusted_comment) + "\n" + base64_encode(global) + "\n";
}

}  // namespace kv3::test
