#pragma once
// In-memory credential store for tests: same interface as the system store,
// with scripted failures and a log of every operation.
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/credential_store.hpp"

namespace kv3::test {

class MemoryCredentialStore : public platform::CredentialStore {
 public:
  struct Entry {
    std::string secret;
    platform::SecretKind kind = platform::SecretKind::Text;
    std::string label;
  };

  platform::SecretRead read(std::string_view service, std::string_view account,
                            platform::SecretKind kind) override;
  platform::StoreStatus write(std::string_view service, std::string_view account, std::string_view secret,
                              platform::SecretKind kind, std::string_view label) override;
  platform::StoreStatus remove(std::string_view service, std::string_view account) override;

  // --- test controls (thread-safe) ---
  void put(const std::string& service, const std::string& account, std::string secret,
           platform::SecretKind kind = platform::SecretKind::Text);
  std::optional<Entry> get(const std::string& service, const std::string& account) const;
  // Every later read / write / remove fails with this kind until cleared (nullopt).
  void fail_reads(std::optional<platform::StoreError> kind);
  void fail_writes(std::optional<platform::StoreError> kind);
  void fail_removes(std::optional<platform::StoreError> kind);
  // Runs inside each operation, between its start and its effect (without
  // the store's own lock): lets a test hold an operation open.
  void during_operation(std::function<void(const std::string& op, const std::string& account)> hook);
  // "read account", "write account", "remove account" as operations start and
  // "end account" as they finish, in order.
  std::vector<std::string> log() const;

 private:
  void begin(const std::string& op, std::string_view account);
  void end(std::string_view account);
  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, Entry> entries_;
  std::optional<platform::StoreError> read_failure_, write_failure_, remove_failure_;
  std::function<void(const std::string&, const std::string&)> hook_;
  std::vector<std::string> log_;
};

}  // namespace kv3::test
