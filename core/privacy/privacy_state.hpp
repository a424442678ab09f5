#pragma once
// The one privacy state of the process: which privacy file is in use and its open store. Every privacy
// operation holds its lock from start to end (SQL, sealing and the vault calls of an open included); the
// vault's own locks are taken after it, never before. The lock is not reentrant: a holder calls only the
// store's functions, never another operation that takes it.

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/sealed.hpp"
#include "core/locked.hpp"

namespace brelin {

class VaultSealing;
class PrivacyKeyRow;
struct PlaceholderStore;

inline constexpr std::string_view kPrivacyFileName = "privacy.sqlite";
// "privacy.sqlite" in the data folder.
std::filesystem::path privacy_db_path();

struct PrivacyState {
    PrivacyState();
    ~PrivacyState();
    PrivacyState(const PrivacyState&) = delete;
    PrivacyState& operator=(const PrivacyState&) = delete;

    // The privacy file; every use points it at the data folder's.
    std::filesystem::path db_path;
    // The open store, none until an open succeeds.
    std::unique_ptr<PlaceholderStore> store;
};
using SharedPrivacy = Locked<PrivacyState>;
using PrivacyGuard = SharedPrivacy::Guard;

// "Privacy is on, but its placeholders can't be opened (<error>). Unlock the vault with /security, or turn
// privacy off in /connectors."
std::string privacy_open_failure(std::string_view error);

// Points the state at `path`; a store open on another file is dropped.
void set_privacy_db_path(const PrivacyGuard& held, const std::filesystem::path& path);
// The open store, opening it when none is; the open-failure message when that fails (the next use tries
// again).
std::expected<PlaceholderStore*, std::string> open_privacy_store(const PrivacyGuard& held,
                                                                 VaultSealing& vault);
// Saves what the work minted. A failure does not fail the work: it is written to standard error.
void save_after_use(PlaceholderStore& store);

// One privacy operation: takes the lock, opens the store of `path`, runs `work` on it, saves, releases.
template <typename Work>
auto with_placeholder_store(SharedPrivacy& privacy, const std::filesystem::path& path, VaultSealing& vault,
                            Work&& work)
    -> std::expected<std::invoke_result_t<Work, PlaceholderStore&>, std::string> {
    using Result = std::invoke_result_t<Work, PlaceholderStore&>;
    auto held = privacy.lock();
    set_privacy_db_path(held, path);
    auto store = open_privacy_store(held, vault);
    if (!store) return std::unexpected(std::move(store.error()));
    if constexpr (std::is_void_v<Result>) {
        std::forward<Work>(work)(**store);
        save_after_use(**store);
        return {};
    } else {
        Result result = std::forward<Work>(work)(**store);
        save_after_use(**store);
        return result;
    }
}

// The privacy file's side of a change of the vault key. Made before the vault takes its re-key lock, it
// holds the privacy lock until it goes, so no privacy operation runs during the change.
class PrivacyKeyChange {
  public:
    PrivacyKeyChange(SharedPrivacy& privacy, const std::filesystem::path& path);
    ~PrivacyKeyChange();
    // Re-seals the key row under `fresh` beside the old one (see PrivacyKeyRow). An error stops the change.
    std::expected<void, std::string> prepare(const SecretKey* old, const SecretKey& fresh);
    // After the vault switched: the re-sealed row becomes the key row; or, when the key row can never open
    // again, the store is dropped and the file kept aside, so the next use starts a fresh one.
    void commit();

  private:
    PrivacyGuard held_;
    std::unique_ptr<PrivacyKeyRow> row_;
};

}  // namespace brelin
