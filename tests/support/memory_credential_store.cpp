/*
 * Keeps secrets in a map keyed by service and account. Each read, write or remove goes through
 * three steps: `begin` logs it and runs the hook, a locked block applies the scripted failure or
 * touches the map, and `end` logs the finish. The lock is dropped between the steps, so operations
 * of several threads can interleave. `put` and `get` reach the map directly, past the log, the
 * hook and the failures.
 */
#include "memory_credential_store.hpp"

namespace kv3::test {

using platform::SecretKind;
using platform::SecretRead;
using platform::StoreError;
using platform::StoreFailure;
using platform::StoreStatus;

void MemoryCredentialStore::begin(const std::string& op, std::string_view account) {
  std::function<void(const std::string&, const std::string&)> hook;
  {
    std::lock_guard lock(mutex_);
    log_.push_back(op + " " + std::string(account));
    // Copied under the lock and called after it is released: the hook may then use this store
    // without deadlock, and replacing it meanwhile leaves the running copy intact.
    hook = hook_;
  }
  if (hook) hook(op, std::string(account));
}

void MemoryCredentialStore::end(std::string_view account) {
  std::lock_guard lock(mutex_);
  log_.push_back("end " + std::string(account));
}

SecretRead MemoryCredentialStore::read(std::string_view service, std::string_view account, SecretKind kind) {
  begin("read", account);
  SecretRead out;
  {
    std::lock_guard lock(mutex_);
    // Looked up after the hook has run, so a failure set inside the hook already hits this
    // operation. It also wins over a missing entry, which otherwise leaves `out` as constructed.
    if (read_failure_) {
      out.failure = StoreFailure{*read_failure_, "scripted read failure"};
    } else if (auto it = entries_.find({std::string(service), std::string(account)}); it != entries_.end()) {
      // The kind asked for decides, not the one stored: an entry written as another kind still
      // reads as text if its bytes are UTF-8.
      if (kind == SecretKind::Text && !platform::is_utf8(it->second.secret))
        out.failure = StoreFailure{StoreError::NotText, "not UTF-8"};
      else
        out.secret = it->second.secret;
    }
  }
  end(account);
  return out;
}

StoreStatus MemoryCredentialStore::write(std::string_view service, std::string_view account,
                                         std::string_view secret, SecretKind kind, std::string_view label) {
  begin("write", account);
  StoreStatus out;
  {
    std::lock_guard lock(mutex_);
    // A scripted failure leaves an earlier entry under the same key unchanged.
    if (write_failure_)
      out = StoreFailure{*write_failure_, "scripted write failure"};
    else
      entries_[{std::string(service), std::string(account)}] = Entry{std::string(secret), kind, std::string(label)};
  }
  end(account);
  return out;
}

// Removing an absent entry erases nothing and returns the same status as a real removal.
StoreStatus MemoryCredentialStore::remove(std::string_view service, std::string_view account) {
  begin("remove", account);
  StoreStatus out;
  {
    std::lock_guard lock(mutex_);
    if (remove_failure_)
      out = StoreFailure{*remove_failure_, "scripted remove failure"};
    else
      entries_.erase({std::string(service), std::string(account)});
  }
  end(account);
  return out;
}

void MemoryCredentialStore::put(const std::string& service, const std::string& account, std::string secret,
                                SecretKind kind) {
  std::lock_guard lock(mutex_);
  entries_[{service, account}] = Entry{std::move(secret), kind, ""};
}

std::optional<MemoryCredentialStore::Entry> MemoryCredentialStore::get(const std::string& service,
                                                                       const std::string& account) const {
  std::lock_guard lock(mutex_);
  if (auto it = entries_.find({service, account}); it != entries_.end()) return it->second;
  return std::nullopt;
}

void MemoryCredentialStore::fail_reads(std::optional<StoreError> kind) {
  std::lock_guard lock(mutex_);
  read_failure_ = kind;
}
void MemoryCredentialStore::fail_writes(std::optional<StoreError> kind) {
  std::lock_guard lock(mutex_);
  write_failure_ = kind;
}
void MemoryCredentialStore::fail_removes(std::optional<StoreError> kind) {
  std::lock_guard lock(mutex_);
  remove_failure_ = kind;
}
void MemoryCredentialStore::during_operation(std::function<void(const std::string&, const std::string&)> hook) {
  std::lock_guard lock(mutex_);
  hook_ = std::move(hook);
}
// Returns a copy, so later operations don't change it. Overlapping operations show as "read a",
// "write b", "end b", "end a".
std::vector<std::string> MemoryCredentialStore::log() const {
  std::lock_guard lock(mutex_);
  return log_;
}

}  // namespace kv3::test
