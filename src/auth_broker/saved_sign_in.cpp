/*
 * Keeps one sign-in per workspace, a token and its target, as JSON text in the platform's
 * credential store. The functions ending in _locked do the store work and expect the caller to
 * hold the credential-store lock, so that loading and removing can be joined into one step. Above
 * them are the operations that take the lock, and above those the two that run on the blocking
 * pool and wait. When the open-requests map is also needed, it is locked before the store, and new
 * code must keep that order.
 */
#include "auth_broker/saved_sign_in.hpp"

#include "auth_broker/requests.hpp"
#include "lib/caller.hpp"
#include "kv3/base/json_strict.hpp"
#include "config/product.hpp"

namespace kv3::auth_broker {

using platform::SecretKind;
using platform::StoreError;

// Throws when a text is not valid UTF-8; write_locked catches this.
std::string stored_form(const Credential& c) {
  nlohmann::ordered_json j;
  j["token"] = c.token;
  j["target"] = c.target;
  return j.dump();
}

std::optional<Credential> read_stored_form(std::string_view text) {
  auto parsed = parse_json_strict(text);  // repeated keys and trailing text refused
  if (!parsed) return std::nullopt;
  const Json& v = *parsed;
  // Two forms are read: the object that stored_form writes, and an array of token and target in
  // that order. The array must have exactly two strings, while further members of an object are
  // ignored.
  if (v.is_array()) {
    if (v.size() != 2 || !v[0].is_string() || !v[1].is_string()) return std::nullopt;
    return Credential{v[0].get<std::string>(), v[1].get<std::string>()};
  }
  if (!v.is_object()) return std::nullopt;
  auto token = v.find("token");
  auto target = v.find("target");
  if (token == v.end() || target == v.end() || !token->is_string() || !target->is_string()) return std::nullopt;
  return Credential{token->get<std::string>(), target->get<std::string>()};
}

// Expects valid UTF-8 and counts without decoding. A two- or three-byte character adds 1 at its
// lead byte; a four-byte one, such as an emoji, meets both conditions there and adds 2.
// Continuation bytes add nothing.
size_t utf16_units(std::string_view utf8) {
  size_t units = 0;
  for (char ch : utf8) {
    auto c = static_cast<unsigned char>(ch);
    if ((c & 0xC0) != 0x80) ++units;  // a code point starts here
    if ((c & 0xF8) == 0xF0) ++units;  // four-byte sequences need a surrogate pair
  }
  return units;
}

bool is_session_token(std::string_view token) {
  if (token.size() != 64) return false;
  for (char c : token)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

namespace {

// The store operations proper; the caller holds the credential-store lock.
Result<Loaded> load_locked(platform::CredentialStore& store, const std::string& slug) {
  auto read = store.read(kSignInService, slug, SecretKind::Text);
  if (read.failure) {
    if (read.failure->kind == StoreError::Unusable) return fail(std::string(kStorageUnavailable));
    return fail(std::string(kUnlockStore));
  }
  // Nothing saved is a success with an empty value, which callers must tell apart from a failure.
  if (!read.secret) return Loaded();
  auto credential = read_stored_form(*read.secret);
  // What was read is checked again before use: the form, the token's 64 lowercase hex digits, and
  // the target against this slug. The stored text stays where it is when a check fails.
  if (!credential || !is_session_token(credential->token) || !lib::validate_workspace_target(slug, credential->target))
    return fail(std::string(kInvalidSaved));
  return Loaded(std::move(*credential));
}

Status write_locked(platform::CredentialStore& store, const std::string& slug, const Credential& credential) {
  std::string text;
  try {
    text = stored_form(credential);
  } catch (const std::exception&) {
    return fail(std::string(kNotSaved));  // a text that is not UTF-8
  }
  // The limit applies to the JSON text with its member names and escapes, not to the token and
  // target alone, and counts UTF-16 units instead of bytes.
  if (utf16_units(text) > kMaxStoredUnits) return fail(std::string(kNotSaved));
  std::string label = std::string(config::kProductName) + " sign-in for " + slug;
  if (auto failure = store.write(kSignInService, slug, text, SecretKind::Text, label)) {
    if (failure->kind == StoreError::Unusable) return fail(std::string(kStorageUnavailable));
    return fail(std::string(kNotSaved));
  }
  return {};
}

Status remove_locked(platform::CredentialStore& store, const std::string& slug) {
  if (auto failure = store.remove(kSignInService, slug)) {
    if (failure->kind == StoreError::Unusable) return fail(std::string(kStorageUnavailable));
    return fail(std::string(kNotRemoved));
  }
  return {};
}

}  // namespace

Result<Loaded> credential_store_op(host::App& app, const std::string& slug) {
  BrokerState& state = broker(app);
  auto held = state.credential_store_lock.lock();
  return load_locked(*state.store, slug);
}

// A credential is written; nullopt removes the saved one.
Status credential_store_blocking(host::App& app, const std::string& slug, const std::optional<Credential>& credential) {
  BrokerState& state = broker(app);
  auto held = state.credential_store_lock.lock();
  return credential ? write_locked(*state.store, slug, *credential) : remove_locked(*state.store, slug);
}

Result<bool> save_sign_in_for_request(host::App& app, const std::string& slug, const std::string& request_id,
                                      const std::string& token, const std::string& target) {
  BrokerState& state = broker(app);
  // Held until the function returns, so the request cannot be withdrawn or replaced between the
  // check and the end of the write. Whoever wants to change the map waits for the store.
  auto open = state.open_requests.lock();
  auto it = open->find(slug);
  // False means the request is no longer open and nothing was written; it is not a failure.
  if (it == open->end() || it->second != request_id) return false;
  // Noted before the write, and left in place if the write fails.
  state.finishing_requests.with([&](auto& finishing) { finishing[slug] = request_id; });
  if (auto saved = credential_store_blocking(app, slug, Credential{token, target}); !saved) return saved.failure();
  return true;
}

Result<Loaded> take_saved_sign_in(host::App& app, const std::string& slug) {
  BrokerState& state = broker(app);
  // One lock spans the load and the removal, so no other sign-in can be saved in between and be
  // removed unseen.
  auto held = state.credential_store_lock.lock();
  auto loaded = load_locked(*state.store, slug);
  if (!loaded) return loaded;
  if (auto removed = remove_locked(*state.store, slug); !removed) return removed.failure();
  return loaded;
}

Status remove_saved_sign_in_if(host::App& app, const std::string& slug, const std::string& token) {
  BrokerState& state = broker(app);
  auto held = state.credential_store_lock.lock();
  auto loaded = load_locked(*state.store, slug);
  if (!loaded) return loaded.failure();
  // Removes just the sign-in the caller knows by its token. If another has been saved since, it
  // stays, and that counts as success, as does an empty store.
  if (!*loaded || (*loaded)->token != token) return {};
  return remove_locked(*state.store, slug);
}

Result<Loaded> load_saved_sign_in(host::App& app, const std::string& slug) {
  // The task gets its own copy of the slug but a reference to the app, which must outlive it.
  return await_blocking<Loaded>(app, [&app, slug] { return credential_store_op(app, slug); });
}

Result<bool> spawn_save_sign_in(host::App& app, const std::string& slug, const std::string& request_id,
                                const std::string& token, const std::string& target) {
  return await_blocking<bool>(
      app, [&app, slug, request_id, token, target] { return save_sign_in_for_request(app, slug, request_id, token, target); });
}

}  // namespace kv3::auth_broker
