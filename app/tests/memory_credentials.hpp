#pragma once
// A credential store in memory for tests: counts reads and can be made to fail.

#include <atomic>
#include <map>
#include <mutex>
#include <set>

#include "app/secrets/credentials.hpp"

namespace brelin::testing {

class MemoryCredentialStore : public CredentialStore {
  public:
    std::expected<std::optional<std::string>, std::string> read(const CredentialEntry& entry) override {
        ++reads;
        std::lock_guard lock(mutex_);
        if (failing) return std::unexpected(std::string("the secret service is not running"));
        if (locked.contains({entry.service, entry.user})) return std::unexpected(std::string("the keyring is locked"));
        auto it = secrets_.find({entry.service, entry.user});
        if (it == secrets_.end()) return std::nullopt;
        return it->second;
    }
    std::expected<void, std::string> write(const CredentialEntry& entry, std::string_view secret) override {
        std::lock_guard lock(mutex_);
        if (failing || locked.contains({entry.service, entry.user}))
            return std::unexpected(std::string("the secret service is not running"));
        ++writes;
        secrets_[{entry.service, entry.user}] = std::string(secret);
        return {};
    }
    std::expected<void, std::string> remove(const CredentialEntry& entry) override {
        std::lock_guard lock(mutex_);
        secrets_.erase({entry.service, entry.user});
        return {};
    }

    // The stored text of an entry, without counting a read.
    std::optional<std::string> peek(const CredentialEntry& entry) {
        std::lock_guard lock(mutex_);
        auto it = secrets_.find({entry.service, entry.user});
        if (it == secrets_.end()) return std::nullopt;
        return it->second;
    }

    std::atomic<int> reads = 0;
    std::atomic<int> writes = 0;
    std::atomic<bool> failing = false;
    // Entries in a locked keyring: reading and writing them fail. Set before the store is shared.
    std::set<std::pair<std::string, std::string>> locked;

  private:
    std::mutex mutex_;
    std::map<std::pair<std::string, std::string>, std::string> secrets_;
};

// A fresh memory store, for a fixture to put in `AppServices::credentials`.
class ScopedCredentialStore {
  public:
    ScopedCredentialStore() : store(std::make_shared<MemoryCredentialStore>()) {}
    ScopedCredentialStore(const ScopedCredentialStore&) = delete;
    ScopedCredentialStore& operator=(const ScopedCredentialStore&) = delete;

    std::shared_ptr<MemoryCredentialStore> store;
};

}  // namespace brelin::testing
