/*
 * Builds the TLS server identity that a pairing listener presents. make_listener_identity
 * generates a key, fills a certificate in place through the three helpers, signs it, then copies
 * it out as DER and loads it with the key into a server context. The helpers report failure as a
 * bool, which becomes one shared message, and the OpenSSL objects sit in owning pointers so that
 * an early return releases them. Signing has to come last, because the signature covers the fields
 * the helpers set.
 */
#include "paired/identity.hpp"

#include <openssl/evp.h>
#include <openssl/x509v3.h>

#include <memory>

#include "kv3/base/crypto.hpp"

namespace kv3::paired {

namespace {

template <auto Free>
struct Deleter {
  template <class T>
  void operator()(T* p) const {
    Free(p);
  }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509_free>>;
using TimePtr = std::unique_ptr<ASN1_TIME, Deleter<ASN1_TIME_free>>;
using NamesPtr = std::unique_ptr<GENERAL_NAMES, Deleter<GENERAL_NAMES_free>>;
using SerialPtr = std::unique_ptr<BIGNUM, Deleter<BN_free>>;

// 1975 fits UTCTime; 4096 needs GeneralizedTime: the library picks each.
bool set_validity(X509* cert) {
  TimePtr from(ASN1_TIME_new()), until(ASN1_TIME_new());
  return from && until && ASN1_TIME_set_string_X509(from.get(), "19750101000000Z") == 1 &&
         ASN1_TIME_set_string_X509(until.get(), "40960101000000Z") == 1 &&
         X509_set1_notBefore(cert, from.get()) == 1 && X509_set1_notAfter(cert, until.get()) == 1;
}

// Adds the address as an IP entry of the subject alternative name; text that is not an IP address
// gives a null ip and fails.
bool add_address_name(X509* cert, std::string_view address) {
  NamesPtr names(sk_GENERAL_NAME_new_null());
  ASN1_OCTET_STRING* ip = a2i_IPADDRESS(std::string(address).c_str());
  GENERAL_NAME* name = GENERAL_NAME_new();
  if (!names || !ip || !name) {
    ASN1_OCTET_STRING_free(ip);
    GENERAL_NAME_free(name);
    return false;
  }
  // From here name owns ip, so freeing name releases both; after a successful push, names owns
  // name in turn.
  GENERAL_NAME_set0_value(name, GEN_IPADD, ip);
  if (!sk_GENERAL_NAME_push(names.get(), name)) {
    GENERAL_NAME_free(name);
    return false;
  }
  return X509_add1_ext_i2d(cert, NID_subject_alt_name, names.get(), 0, X509V3_ADD_DEFAULT) == 1;
}

bool set_identity_fields(X509* cert, EVP_PKEY* key) {
  std::string serial_bytes = random_bytes(16);
  // For example, a first byte of 0xF3 becomes 0x73.
  serial_bytes[0] = static_cast<char>(serial_bytes[0] & 0x7F);  // positive
  SerialPtr serial(BN_bin2bn(reinterpret_cast<const unsigned char*>(serial_bytes.data()), 16, nullptr));
  X509_NAME* subject = X509_get_subject_name(cert);
  return serial && BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert)) &&
         X509_set_version(cert, X509_VERSION_3) == 1 &&
         X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                                    reinterpret_cast<const unsigned char*>("KV-3 pairing"), -1, -1, 0) == 1 &&
         X509_set_issuer_name(cert, subject) == 1 && X509_set_pubkey(cert, key) == 1;
}

}  // namespace

Result<ListenerIdentity> make_listener_identity(std::string_view address) {
  const std::string unavailable = "Pairing certificate unavailable";
  KeyPtr key(EVP_EC_gen("P-256"));
  CertPtr cert(X509_new());
  if (!key || !cert || !set_identity_fields(cert.get(), key.get()) || !set_validity(cert.get()) ||
      !add_address_name(cert.get(), address) || X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0)
    return fail(unavailable);
  // The first call only measures; the second writes and moves out forward, so der itself must keep
  // the start.
  int length = i2d_X509(cert.get(), nullptr);
  if (length <= 0) return fail(unavailable);
  std::string der(static_cast<size_t>(length), '\0');
  auto* out = reinterpret_cast<unsigned char*>(der.data());
  if (i2d_X509(cert.get(), &out) != length) return fail(unavailable);

  SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  if (!ctx) return fail("TLS unavailable");
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  // The context takes its own references, so key and cert may be released on return.
  if (SSL_CTX_use_certificate(ctx.get(), cert.get()) != 1 || SSL_CTX_use_PrivateKey(ctx.get(), key.get()) != 1 ||
      SSL_CTX_check_private_key(ctx.get()) != 1)
    return fail("TLS certificate unavailable");
  return ListenerIdentity{ctx, der, base64url_encode(der)};
}

}  // namespace kv3::paired
