#pragma once
// The library interface. The local library file (`SqliteStore`, store/sqlite/sqlite_store.hpp) and, later, a
// library on the maker's server implement it. Every operation acts for the owner of the handle it is called
// on. Thread-safe: each implementation guards its own state, so callers take no lock around it.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "store/error.hpp"
#include "store/records.hpp"

namespace brelin {

class Store {
  public:
    virtual ~Store() = default;

    // "sqlite" for the library file, "api" for a library on the server.
    virtual std::string kind() const = 0;
    // Where the library lives: the file's path or the server's address.
    virtual std::string location() const = 0;

    // Library settings: text values under text keys, per owner.
    // The value, or none when unset or unreadable.
    virtual std::optional<std::string> meta_get(const std::string& key) = 0;
    // Stores a value; a failure is dropped (preferences that may be lost).
    virtual void meta_set(const std::string& key, const std::string& value) = 0;
    // Stores a value and reports a failure: for keys, salts and anything else that must not be lost silently.
    virtual StoreResult<void> meta_set_checked(const std::string& key, const std::string& value) = 0;
};

}  // namespace brelin
