#pragma once
// The operating system's credential store: one secret per (service name,
// account name) pair. Secrets are text (UTF-8) or binary (any bytes, e.g. a
// 32-byte key). Every call blocks and may wait for the store (or for its
// unlock prompt): run them on a blocking worker, never on the main thread.
//
// Linux: the Secret Service through libsecret (platform/linux). Tests use an
// in-memory double behind the same interface (tests/support).
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kv3::platform {

enum class SecretKind { Text, Binary };

enum class StoreError {
  // The store cannot be reached or the pair cannot be used: no Secret Service
  // on the session bus, or a name that is empty or not UTF-8.
  Unusable,
  // The store (or the entry's collection) is locked, the unlock prompt was
  // dismissed, or access was denied.
  Locked,
  // A text secret whose bytes are not valid UTF-8.
  NotText,
  // Any other failure of the operation.
  Failed,
};

struct StoreFailure {
  StoreError kind = StoreError::Failed;
  std::string detail;  // technical description for diagnostics; never holds the secret
};

// nullopt: done.
using StoreStatus = std::optional<StoreFailure>;

struct SecretRead {
  std::optional<StoreFailure> failure;
  std::optional<std::string> secret;  // nullopt without failure: no such entry
  bool ok() const { return !failure; }
};

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // The secret of the pair, or nothing when the store has no such entry. A
  // text read fails with NotText when the stored bytes are not UTF-8.
  virtual SecretRead read(std::string_view service, std::string_view account, SecretKind kind) = 0;
  // Creates or replaces the entry. `label` is what keyring tools show for it.
  virtual StoreStatus write(std::string_view service, std::string_view account, std::string_view secret,
                            SecretKind kind, std::string_view label) = 0;
  // Removes the entry; a missing entry counts as done.
  virtual StoreStatus remove(std::string_view service, std::string_view account) = 0;
};

// The store of the user's desktop session (libsecret). One per process.
std::shared_ptr<CredentialStore> system_credential_store();

// Schema and attribute names under which entries live in the Secret Service;
// keyring tools find an entry by these attributes, e.g.
//   secret-tool clear service space.qdrcorp.kv3.public.zadider account qdr-corp
inline constexpr std::string_view kSecretSchemaName = "space.qdrcorp.kv3.public.Credential";
inline constexpr std::string_view kServiceAttribute = "service";
inline constexpr std::string_view kAccountAttribute = "account";

bool is_utf8(std::string_view bytes);

}  // namespace kv3::platform
