// The credential store on the Secret Service (gnome-keyring, KWallet, ...)
// through libsecret. Entries carry the schema's two attributes, "service" and
// "account"; text secrets are stored as "text/plain", binary ones as
// "application/octet-stream".
#include <libsecret/secret.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/credential_store.hpp"

namespace kv3::platform {

// Checks strictly by decoding: stray or missing continuation bytes, overlong forms, surrogates and
// values above U+10FFFF all fail. Empty input passes.
bool is_utf8(std::string_view bytes) {
  size_t i = 0;
  const size_t n = bytes.size();
  while (i < n) {
    auto c = static_cast<unsigned char>(bytes[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    int extra;
    uint32_t cp;
    // C0 and C1 could only begin an overlong form of an ASCII character, so two-byte leads start
    // at C2 and need no range check further down.
    if (c >= 0xC2 && c <= 0xDF) {
      extra = 1;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      extra = 2;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      extra = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    // The last continuation byte sits at i + extra and must lie inside the input. The two bytes E2
    // 82 fail here, since 0 + 2 >= 2.
    if (i + static_cast<size_t>(extra) >= n) return false;
    for (int k = 1; k <= extra; ++k) {
      auto cc = static_cast<unsigned char>(bytes[i + static_cast<size_t>(k)]);
      if ((cc & 0xC0) != 0x80) return false;
      // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
      cp = (cp << 6) | (cc & 0x3F);
    }
    // The lead byte alone does not rule these out: E0 80 80 decodes to 0, below 0x800, and ED A0
    // 80 to the surrogate 0xD800.
    if ((extra == 2 && cp < 0x800) || (extra == 3 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += static_cast<size_t>(extra) + 1;
  }
  return true;
}

namespace {

const SecretSchema* schema() {
  // libsecret reads these names as C strings, so the constants behind data() must end in a NUL.
  // The null name closes the attribute list.
  static const SecretSchema s = {
      kSecretSchemaName.data(),
      SECRET_SCHEMA_NONE,
      {
          {kServiceAttribute.data(), SECRET_SCHEMA_ATTRIBUTE_STRING},
          {kAccountAttribute.data(), SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
  };
  return &s;
}

// Owns the GError one call may leave behind. GLib wants the pointer to be null when a call starts,
// so each call that can fail gets an Error of its own.
struct Error {
  GError* e = nullptr;
  ~Error() {
    if (e) g_error_free(e);
  }
  GError** out() { return &e; }
  std::string text() const { return e ? std::string(e->message) : std::string("unknown failure"); }
};

// Sorts a failure by what the caller can do about it: Locked when access was refused or a prompt
// cancelled, Unusable when nobody on the bus provides the service, Failed for the rest, a missing
// error included. Codes are unique only within their domain, so both are compared.
StoreFailure classify(const Error& err) {
  const GError* e = err.e;
  StoreError kind = StoreError::Failed;
  if (e) {
    if (e->domain == SECRET_ERROR && e->code == SECRET_ERROR_IS_LOCKED) kind = StoreError::Locked;
    else if (e->domain == G_IO_ERROR && e->code == G_IO_ERROR_CANCELLED) kind = StoreError::Locked;
    else if (e->domain == G_DBUS_ERROR && e->code == G_DBUS_ERROR_ACCESS_DENIED) kind = StoreError::Locked;
    else if (e->domain == G_DBUS_ERROR &&
             (e->code == G_DBUS_ERROR_SERVICE_UNKNOWN || e->code == G_DBUS_ERROR_NAME_HAS_NO_OWNER ||
              e->code == G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND || e->code == G_DBUS_ERROR_SPAWN_EXEC_FAILED ||
              e->code == G_DBUS_ERROR_SPAWN_CHILD_EXITED))
      kind = StoreError::Unusable;
  }
  return {kind, err.text()};
}

// Names travel as C strings, where a NUL would cut them: "ab\0cd" would reach the entry of "ab".
// D-Bus strings must also be UTF-8.
bool usable_name(std::string_view s) {
  return !s.empty() && s.find('\0') == std::string_view::npos && is_utf8(s);
}

struct Attributes {
  GHashTable* table;
  Attributes(std::string_view service, std::string_view account) {
    // A string_view need not end in a NUL, so terminated copies are made. They may go at the end
    // of the constructor because the table holds its own duplicates.
    std::string s(service), a(account);
    table = secret_attributes_build(schema(), kServiceAttribute.data(), s.c_str(), kAccountAttribute.data(),
                                    a.c_str(), nullptr);
  }
  ~Attributes() {
    if (table) g_hash_table_unref(table);
  }
};

// Whether the session bus can be found without starting one: the address in
// DBUS_SESSION_BUS_ADDRESS, else our own socket at $XDG_RUNTIME_DIR/bus (as
// GLib checks it). Where neither is, GLib would launch a bus, forking the
// whole program for every look-up.
bool session_bus_present() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  // A set address is taken as it is; whether a bus answers there shows only when connect() asks
  // for the service.
  if (address && *address) return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime || !*runtime) return false;
  const std::string bus = std::string(runtime) + "/bus";
  struct stat st {};
  return ::stat(bus.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_uid == ::geteuid();
}

// The user's Secret Service, or why there is none.
SecretService* connect(StoreFailure& failure) {
  // Looked for once: without a session bus the store stays unusable for the run.
  static const bool bus = session_bus_present();
  if (!bus) {
    failure = {StoreError::Unusable, "no session bus"};
    return nullptr;
  }
  // The caller owns the returned reference and must unref it. `failure` is written only when the
  // result is null.
  Error err;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, err.out());
  if (!service) failure = {StoreError::Unusable, "no Secret Service: " + err.text()};
  return service;
}

// Keeps no state of its own: each operation checks the names, gets the service through connect(),
// and releases it before returning.
class LibsecretStore : public CredentialStore {
 public:
  SecretRead read(std::string_view service_name, std::string_view account, SecretKind kind) override {
    SecretRead out;
    if (!usable_name(service_name) || !usable_name(account)) {
      out.failure = StoreFailure{StoreError::Unusable, "unusable service or account name"};
      return out;
    }
    StoreFailure why;
    SecretService* service = connect(why);
    if (!service) {
      out.failure = why;
      return out;
    }
    Attributes attrs(service_name, account);
    Error err;
    // Unlocking may put a prompt before the user, and this call blocks until it is answered.
    GList* items = secret_service_search_sync(
        service, schema(), attrs.table,
        static_cast<SecretSearchFlags>(SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS), nullptr, err.out());
    g_object_unref(service);
    // The error has to be looked at before the list, because a null list alone means that nothing
    // matched.
    if (err.e) {
      out.failure = classify(err);
      return out;
    }
    if (!items) return out;  // no such entry

    // Several entries can match, and some may have stayed locked, so the first unlocked one is
    // taken. `chosen` borrows from the list, which must live until the secret has been copied out.
    SecretItem* chosen = nullptr;
    for (GList* l = items; l; l = l->next) {
      auto* item = static_cast<SecretItem*>(l->data);
      if (!secret_item_get_locked(item)) {
        chosen = item;
        break;
      }
    }
    if (!chosen) {
      g_list_free_full(items, g_object_unref);
      out.failure = StoreFailure{StoreError::Locked, "the entry is locked (unlock refused or dismissed)"};
      return out;
    }
    SecretValue* value = secret_item_get_secret(chosen);
    // The search may return an item without its secret, so it is loaded once more for this item
    // alone before giving up.
    if (!value) {
      Error load_err;
      if (secret_item_load_secret_sync(chosen, nullptr, load_err.out())) value = secret_item_get_secret(chosen);
      if (!value) {
        g_list_free_full(items, g_object_unref);
        out.failure = load_err.e ? classify(load_err) : StoreFailure{StoreError::Locked, "secret not readable"};
        return out;
      }
    }
    gsize length = 0;
    const gchar* data = secret_value_get(value, &length);
    // Copied by length, so that a binary secret containing zero bytes comes through whole, and
    // before the value that owns the bytes is released.
    std::string secret(data ? data : "", data ? length : 0);
    secret_value_unref(value);
    g_list_free_full(items, g_object_unref);
    if (kind == SecretKind::Text && !is_utf8(secret)) {
      out.failure = StoreFailure{StoreError::NotText, "the secret is not UTF-8 text"};
      return out;
    }
    out.secret = std::move(secret);
    return out;
  }

  StoreStatus write(std::string_view service_name, std::string_view account, std::string_view secret,
                    SecretKind kind, std::string_view label) override {
    if (!usable_name(service_name) || !usable_name(account))
      return StoreFailure{StoreError::Unusable, "unusable service or account name"};
    StoreFailure why;
    SecretService* service = connect(why);
    if (!service) return why;
    Attributes attrs(service_name, account);
    SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()),
                                          kind == SecretKind::Text ? "text/plain" : "application/octet-stream");
    std::string label_text(label);
    Error err;
    // An entry with the same attributes in the default collection is updated in place, so writing
    // twice does not leave two entries.
    gboolean stored = secret_service_store_sync(service, schema(), attrs.table, SECRET_COLLECTION_DEFAULT,
                                                label_text.c_str(), value, nullptr, err.out());
    secret_value_unref(value);
    g_object_unref(service);
    if (!stored) return classify(err);
    return std::nullopt;
  }

  // An entry that is not there counts as removed; only a bad name, an unreachable service or a
  // reported error is a failure.
  StoreStatus remove(std::string_view service_name, std::string_view account) override {
    if (!usable_name(service_name) || !usable_name(account))
      return StoreFailure{StoreError::Unusable, "unusable service or account name"};
    StoreFailure why;
    SecretService* service = connect(why);
    if (!service) return why;
    Attributes attrs(service_name, account);
    Error err;
    secret_service_clear_sync(service, schema(), attrs.table, nullptr, err.out());
    g_object_unref(service);
    if (err.e) return classify(err);  // false without an error: nothing matched
    return std::nullopt;
  }
};

}  // namespace

std::shared_ptr<CredentialStore> system_credential_store() {
  // One store serves all callers; the language makes the first initialisation safe between
  // threads.
  static std::shared_ptr<CredentialStore> store = std::make_shared<LibsecretStore>();
  return store;
}

}  // namespace kv3::platform
