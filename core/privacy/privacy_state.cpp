/*
 * Opens the placeholder store on first need, under the privacy lock, and carries its file through
 * a change of the vault key. The path is set before the open because a changed path drops the
 * store; the pointer handed out afterwards is valid only while the state keeps that same store. A
 * key change runs as construct, prepare, vault switch, commit, with the lock held inside the
 * object throughout.
 */
#include "core/privacy/privacy_state.hpp"

#include "base/log.hpp"
#include "core/paths.hpp"
#include "core/privacy/privacy_store.hpp"
#include "core/privacy/vault_sealing.hpp"

namespace brelin {
namespace {

constexpr std::string_view kPrivacyLogPrefix = "Brelin: ";

}  // namespace

std::filesystem::path privacy_db_path() {
    return app_home_dir() / kPrivacyFileName;
}

// Defined here because the unique_ptr member needs the complete PlaceholderStore, which the header
// only forward-declares.
PrivacyState::PrivacyState() = default;
PrivacyState::~PrivacyState() = default;

std::string privacy_open_failure(std::string_view error) {
    return "Privacy is on, but its placeholders can't be opened (" + std::string(error) +
           "). Unlock the vault with /security, or turn privacy off in /connectors.";
}

void set_privacy_db_path(const PrivacyGuard& held, const std::filesystem::path& path) {
    if (held->db_path == path) return;
    held->db_path = path;
    held->store.reset();
}

std::expected<PlaceholderStore*, std::string> open_privacy_store(const PrivacyGuard& held,
                                                                 VaultSealing& vault) {
    if (!held->store) {
        auto opened = open_placeholder_store(held->db_path, vault);
        if (!opened) return std::unexpected(privacy_open_failure(opened.error()));
        held->store = std::move(*opened);
    }
    return held->store.get();
}

void save_after_use(PlaceholderStore& store) {
    // A failed save leaves the tokens pending in the store, so a later save writes them too.
    if (auto saved = save_placeholders(store); !saved)
        log_line_with(kPrivacyLogPrefix, "could not save privacy placeholders: " + saved.error());
}

PrivacyKeyChange::PrivacyKeyChange(SharedPrivacy& privacy, const std::filesystem::path& path)
    : held_(privacy.lock()) {
    set_privacy_db_path(held_, path);
}

PrivacyKeyChange::~PrivacyKeyChange() = default;

std::expected<void, std::string> PrivacyKeyChange::prepare(const SecretKey* old, const SecretKey& fresh) {
    // An open store lends its connection; null makes PrivacyKeyRow open the file itself.
    Db* conn = held_->store ? held_->store->conn.get() : nullptr;
    auto row = PrivacyKeyRow::prepare(held_->db_path, conn, old, fresh);
    if (!row)
        return std::unexpected("The privacy placeholders could not follow the new key (" + row.error() +
                               ").");
    row_ = std::make_unique<PrivacyKeyRow>(std::move(*row));
    return {};
}

void PrivacyKeyChange::commit() {
    // No row means prepare was not run or failed, so there is nothing to finish.
    if (!row_) return;
    switch (row_->step()) {
        case PrivacyKeyRow::Step::nothing:
            return;
        case PrivacyKeyRow::Step::promote:
            row_->promote(held_->store ? held_->store->conn.get() : nullptr);
            return;
        case PrivacyKeyRow::Step::move_aside: {
            // The connection has to close before the file is renamed, and the tokens and derived
            // keys in memory belong to the old file.
            held_->store.reset();
            auto kept = move_privacy_file_aside(held_->db_path);
            if (!kept) {
                log_line_with(kPrivacyLogPrefix,
                              "could not move the old privacy file aside: " + kept.error());
            } else {
                log_line_with(
                    kPrivacyLogPrefix,
                    "the privacy file no longer opens with the vault key; kept as " + kept->string());
            }
            return;
        }
    }
}

}  // namespace brelin
