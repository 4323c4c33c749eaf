/*
 * Parses minisign keys and signature files and checks data against them with OpenSSL. A Verifier
 * takes a parsed key and signature, is fed the file through update and gives its verdict once in
 * finish; verify does the same for a whole buffer. Two signatures must hold, one over the file or
 * its BLAKE2b-512 digest and one over the first signature plus the trusted comment. Only then is
 * the comment returned, from which signed_version can read the version.
 */
#include "updater/minisign.hpp"

#include <openssl/evp.h>

#include <cstring>
#include <memory>
#include <vector>

#include "kv3/base/crypto.hpp"

namespace kv3::updater {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

// Splits on "\n"; a single final line end does not make an empty last line.
std::vector<std::string_view> split_lines(std::string_view text) {
  // "a\r\nb\n" gives "a" and "b". Empty text still gives one empty line, so callers compare exact
  // line counts.
  std::vector<std::string_view> lines;
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  size_t start = 0;
  while (true) {
    size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return lines;
}

// Copies N bytes without looking at the length, so callers must check the decoded size first.
template <size_t N>
void copy_to(std::array<uint8_t, N>& out, std::string_view bytes) {
  std::memcpy(out.data(), bytes.data(), N);
}

bool ed25519_verify(const std::array<uint8_t, 32>& key, std::string_view message, const std::array<uint8_t, 64>& sig) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()), EVP_PKEY_free);
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // No digest is named because Ed25519 does its own hashing; the message goes in whole.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  // Only 1 means a valid signature; other results include errors and must not count as success.
  return EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

EVP_MD_CTX* as_ctx(void* p) { return static_cast<EVP_MD_CTX*>(p); }

}  // namespace

Result<PublicKey> parse_public_key(std::string_view configured) {
  std::string key_line(configured);
  // A key line decodes to exactly 42 bytes: 2 for the algorithm, 8 for the key id and 32 for the
  // key. Anything longer is taken as the whole file, whose second line is then decoded in turn.
  if (auto file = base64_decode(configured); file && file->size() > 42) {
    auto lines = split_lines(*file);
    if (lines.size() != 2 || lines[0].substr(0, kUntrusted.size()) != kUntrusted)
      return fail("The update key is not a minisign public key.");
    key_line = std::string(lines[1]);
  }
  auto raw = base64_decode(key_line);
  if (!raw || raw->size() != 42 || raw->substr(0, 2) != "Ed") return fail("The update key is not a minisign public key.");
  PublicKey key;
  copy_to(key.key_id, std::string_view(*raw).substr(2, 8));
  copy_to(key.key, std::string_view(*raw).substr(10, 32));
  return key;
}

Result<Signature> parse_signature(std::string_view text) {
  const Failure bad{"The update signature is malformed."};
  auto lines = split_lines(text);
  if (lines.size() != 4 || lines[0].substr(0, kUntrusted.size()) != kUntrusted ||
      lines[2].substr(0, kTrusted.size()) != kTrusted)
    return bad;
  auto sig = base64_decode(lines[1]);
  auto global = base64_decode(lines[3]);
  // 74 bytes are 2 for the algorithm, 8 for the key id and 64 for the signature. These checks also
  // make the fixed-size copies below valid.
  if (!sig || sig->size() != 74 || !global || global->size() != 64) return bad;
  Signature out;
  std::string_view alg = std::string_view(*sig).substr(0, 2);
  // The letter case matters: "ED" signs the digest, "Ed" the file itself.
  if (alg == "ED") out.prehashed = true;
  else if (alg != "Ed") return bad;
  copy_to(out.key_id, std::string_view(*sig).substr(2, 8));
  copy_to(out.signature, std::string_view(*sig).substr(10, 64));
  out.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  copy_to(out.global_signature, *global);
  return out;
}

Verifier::Verifier(const PublicKey& key, Signature signature) : key_(key), signature_(std::move(signature)) {
  if (signature_.prehashed) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (ctx && EVP_DigestInit_ex(ctx, EVP_blake2b512(), nullptr) == 1) {
      blake_ = ctx;
    } else {
      // blake_ stays null when the digest cannot be set up; update then ignores its input and
      // finish refuses. Freeing a null context does nothing.
      EVP_MD_CTX_free(ctx);
    }
  }
}

Verifier::~Verifier() { EVP_MD_CTX_free(as_ctx(blake_)); }

void Verifier::update(std::string_view bytes) {
  if (signature_.prehashed) {
    if (blake_) EVP_DigestUpdate(as_ctx(blake_), bytes.data(), bytes.size());
  } else {
    plain_.append(bytes);
  }
}

// Call this once, after the last update: it finalizes the digest or moves the collected bytes
// away.
Result<std::string> Verifier::finish() {
  const Failure refused{"The update signature could not be verified. Nothing was installed."};
  // A signature made with another key is refused before any cryptographic work.
  if (signature_.key_id != key_.key_id) return refused;
  std::string message;
  if (signature_.prehashed) {
    if (!blake_) return refused;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (EVP_DigestFinal_ex(as_ctx(blake_), digest, &n) != 1) return refused;
    // For a prehashed signature the signed message is the raw 64-byte digest, not its hex text.
    message.assign(reinterpret_cast<char*>(digest), n);
  } else {
    message = std::move(plain_);
  }
  if (!ed25519_verify(key_.key, message, signature_.signature)) return refused;
  // The second signature covers the 64 signature bytes followed by the comment. This ties the
  // comment to this file, so a comment from another signed file does not pass.
  std::string global(reinterpret_cast<const char*>(signature_.signature.data()), signature_.signature.size());
  global += signature_.trusted_comment;
  if (!ed25519_verify(key_.key, global, signature_.global_signature)) return refused;
  return signature_.trusted_comment;
}

Result<std::string> verify(const PublicKey& key, std::string_view signature_file, std::string_view data) {
  auto sig = parse_signature(signature_file);
  if (!sig) return sig.failure();
  Verifier v(key, std::move(*sig));
  v.update(data);
  return v.finish();
}

// Does not check any signature itself; what it returns is only as reliable as the comment passed
// in.
std::string signed_version(std::string_view trusted_comment) {
  constexpr std::string_view kField = "version:";
  std::string found;
  int count = 0;
  size_t start = 0;
  // "timestamp:1\tversion:1.0.1" gives "1.0.1". With "version:1.0.1\tversion:2.0.0" the count
  // reaches 2 and the result is empty.
  while (start <= trusted_comment.size()) {
    size_t end = trusted_comment.find('\t', start);
    std::string_view field = trusted_comment.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (field.starts_with(kField)) {
      found = std::string(field.substr(kField.size()));
      ++count;
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  // Two version fields name no single version.
  return count == 1 ? found : std::string();
}

}  // namespace kv3::updater
