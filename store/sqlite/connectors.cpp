// Connector settings, plugin approvals and the re-sealing of stored secrets.

#include <fmt/format.h>

#include <map>

#include "base/clock.hpp"
#include "base/try.hpp"
#include "store/sqlite/sqlite_store.hpp"

namespace brelin {
namespace {

// Lists only connectors with a row of their own; one known just from its values or approval is
// missing here, so connector_states merges three queries by id.
constexpr std::string_view kConnectorSwitches =
    "SELECT id, enabled FROM connectors WHERE owner = owner() ORDER BY id";
constexpr std::string_view kAllValues =
    "SELECT connector, key, value, secret FROM connector_values WHERE owner = owner() ORDER BY connector, "
    "key";
constexpr std::string_view kApprovals =
    "SELECT id, hash FROM connector_plugins WHERE owner = owner() ORDER BY id";
constexpr std::string_view kValuesOf =
    "SELECT key, value, secret FROM connector_values WHERE owner = owner() AND connector = ?1 ORDER BY key";
// Inserts with enabled = 1, but the conflict branch touches updated_at alone: saving values for a
// connector that was switched off does not switch it back on.
constexpr std::string_view kTouchConnector =
    "INSERT INTO connectors(owner, id, enabled, updated_at) VALUES (owner(), ?1, 1, ?2) "
    "ON CONFLICT(owner, id) DO UPDATE SET updated_at = excluded.updated_at";
// The conflict branch replaces the secret flag together with the value, so a later save can turn a
// plain key into a secret one, or back.
constexpr std::string_view kSaveValue =
    "INSERT INTO connector_values(owner, connector, key, value, secret) VALUES (owner(), ?1, ?2, ?3, ?4) "
    "ON CONFLICT(owner, connector, key) DO UPDATE SET value = excluded.value, secret = excluded.secret";
constexpr std::string_view kEnabled = "SELECT enabled FROM connectors WHERE owner = owner() AND id = ?1";
constexpr std::string_view kSetEnabled =
    "UPDATE connectors SET enabled = ?2, updated_at = ?3 WHERE owner = owner() AND id = ?1";
constexpr std::string_view kDeleteConnector = "DELETE FROM connectors WHERE owner = owner() AND id = ?1";
constexpr std::string_view kDeleteApproval =
    "DELETE FROM connector_plugins WHERE owner = owner() AND id = ?1";
constexpr std::string_view kDeleteAllValues = "DELETE FROM connector_values WHERE owner = owner()";
constexpr std::string_view kDeleteAllConnectors = "DELETE FROM connectors WHERE owner = owner()";
constexpr std::string_view kApproval = "SELECT hash FROM connector_plugins WHERE owner = owner() AND id = ?1";
constexpr std::string_view kSetApproval =
    "INSERT INTO connector_plugins(owner, id, hash, approved_at) VALUES (owner(), ?1, ?2, ?3) "
    "ON CONFLICT(owner, id) DO UPDATE SET hash = excluded.hash, approved_at = excluded.approved_at";
constexpr std::string_view kSecrets =
    "SELECT connector, key, value FROM connector_values WHERE owner = owner() AND secret = 1 "
    "ORDER BY connector, key";
constexpr std::string_view kResealValue =
    "UPDATE connector_values SET value = ?3 WHERE owner = owner() AND connector = ?1 AND key = ?2";
// Compare and swap: the row changes only while it still holds the old value ?3. If the value was
// rewritten or the row removed meanwhile, zero rows change, which apply_reseal takes as a failure.
constexpr std::string_view kApplyReseal =
    "UPDATE connector_values SET value = ?4 WHERE owner = owner() AND connector = ?1 AND key = ?2 AND value "
    "= ?3";
constexpr std::string_view kSetSetting =
    "INSERT INTO meta(owner, key, value) VALUES (owner(), ?1, ?2) "
    "ON CONFLICT(owner, key) DO UPDATE SET value = excluded.value";

// A stored value column. Unlike col_text, the error never shows the value: it may be a secret.
StoreResult<std::string> value_text(const Row& row, std::size_t i) {
    if (i < row.size()) {
        if (const auto* text = row[i].as_text()) return *text;
    }
    return std::unexpected(StoreError::msg(fmt::format("column {}: expected text", i)));
}

// `first` is the index of the key column; value and secret follow it. kAllValues puts the
// connector id in front, so it is read with 1, while kValuesOf starts at the key and is read with
// 0.
StoreResult<ConnectorValue> connector_value(const Row& row, std::size_t first) {
    ConnectorValue v;
    v.key = TRY(col_text(row, first));
    // Read through value_text and not col_text, whose type error prints the value it found.
    v.value = TRY(value_text(row, first + 1));
    v.secret = TRY(col_bool(row, first + 2));
    return v;
}

// Takes the connection instead of locking for itself, so that reseal can call it inside the lock
// and transaction it already holds. One unreadable row fails the whole read.
StoreResult<std::vector<SecretRow>> read_secrets(Db& db) {
    auto rows = TRY(db.query(kSecrets));
    std::vector<SecretRow> out;
    out.reserve(rows.size());
    for (const Row& row : rows) {
        SecretRow s;
        s.connector = TRY(col_text(row, 0));
        s.key = TRY(col_text(row, 1));
        s.value = TRY(value_text(row, 2));
        out.push_back(std::move(s));
    }
    return out;
}

// Opens no transaction of its own. apply_reseal and reseal call it inside theirs, so the settings
// are committed with the new secret values or not at all.
StoreResult<void> write_settings(Db& db, const std::vector<SettingEntry>& settings) {
    for (const auto& [key, value] : settings) {
        TRY(db.execute(kSetSetting, {key, value}));
    }
    return {};
}

}  // namespace

// Merges switches, values and approvals by connector id. The map gets an entry at the first
// mention of an id in one of the three, so an id found only in connector_plugins still has a
// state, with its other fields left at their defaults. The map also sorts the result by id.
StoreResult<std::vector<ConnectorState>> SqliteStore::connector_states() {
    auto conn = lock_store_for_owner();
    std::map<std::string, ConnectorState> states;
    auto state = [&](const std::string& id) -> ConnectorState& {
        auto [it, added] = states.try_emplace(id);
        if (added) it->second.id = id;
        return it->second;
    };

    auto switches = TRY(conn->query(kConnectorSwitches));
    for (const Row& row : switches) {
        std::string id;
        bool enabled = false;
        id = TRY(col_text(row, 0));
        enabled = TRY(col_bool(row, 1));
        state(id).enabled = enabled;
    }
    auto values = conn->query(kAllValues);
    if (!values) return std::unexpected(values.error());
    for (const Row& row : *values) {
        std::string id;
        ConnectorValue value;
        id = TRY(col_text(row, 0));
        value = TRY(connector_value(row, 1));
        state(id).values.push_back(std::move(value));
    }
    auto approvals = TRY(conn->query(kApprovals));
    for (const Row& row : approvals) {
        std::string id;
        std::string hash;
        id = TRY(col_text(row, 0));
        hash = TRY(col_text(row, 1));
        state(id).approval = std::move(hash);
    }

    std::vector<ConnectorState> out;
    out.reserve(states.size());
    for (auto& [id, s] : states) out.push_back(std::move(s));
    return out;
}

// An empty list stands for a connector without values, a failed query and an unreadable row alike;
// a partial list is never returned.
std::vector<ConnectorValue> SqliteStore::connector_values(const std::string& connector) {
    auto rows = lock_store_for_owner()->query(kValuesOf, {connector});
    if (!rows) return {};
    std::vector<ConnectorValue> out;
    out.reserve(rows->size());
    for (const Row& row : *rows) {
        auto value = connector_value(row, 0);
        if (!value) return {};
        out.push_back(std::move(*value));
    }
    return out;
}

// Adds or overwrites the given keys; stored keys absent from `values` stay. The connector row and
// the values are committed together, and a failure part way rolls back through tx. An empty list
// still creates the connector row or renews its updated_at.
StoreResult<void> SqliteStore::set_connector_values(const std::string& connector,
                                                    const std::vector<ConnectorValue>& values) {
    // Declared before tx and so destroyed after it: a rollback in tx's destructor still runs under
    // the lock.
    auto conn = lock_store_for_owner();
    auto tx = TRY(RollbackUnlessDone::begin(*conn));
    TRY(conn->execute(kTouchConnector, {connector, now_secs()}));
    for (const ConnectorValue& v : values) {
        TRY(conn->execute(kSaveValue, {connector, v.key, v.value, v.secret}));
    }
    return tx.commit();
}

// Nullopt covers three cases: the query failed, no row exists, or the column does not read as an
// integer.
std::optional<bool> SqliteStore::connector_enabled(const std::string& connector) {
    auto row = lock_store_for_owner()->query_opt(kEnabled, {connector});
    if (!row || !*row) return std::nullopt;
    auto enabled = col_bool(**row, 0);
    if (!enabled) return std::nullopt;
    return *enabled;
}

// An UPDATE without an insert: a connector that has no row stays without one, and neither that nor
// a failed statement is reported.
void SqliteStore::set_connector_enabled(const std::string& connector, bool enabled) {
    (void)lock_store_for_owner()->execute(kSetEnabled, {connector, enabled, now_secs()});
}

// Both deletes of a connector happen together or not at all.
void SqliteStore::delete_connector(const std::string& connector) {
    auto conn = lock_store_for_owner();
    auto tx = RollbackUnlessDone::begin(*conn);
    if (!tx) return;
    if (!conn->execute(kDeleteConnector, {connector})) return;
    // A return here also undoes the connector delete above, since tx rolls back when it is
    // destroyed uncommitted.
    if (!conn->execute(kDeleteApproval, {connector})) return;
    (void)tx->commit();
}

void SqliteStore::delete_all_connectors() {
    auto conn = lock_store_for_owner();
    auto tx = RollbackUnlessDone::begin(*conn);
    if (!tx) return;
    if (!conn->execute(kDeleteAllValues)) return;
    if (!conn->execute(kDeleteAllConnectors)) return;
    (void)tx->commit();
}

// A failed query gives the same nullopt as a missing row, so it reads as not approved.
std::optional<std::string> SqliteStore::plugin_approval(const std::string& plugin) {
    auto row = lock_store_for_owner()->query_opt(kApproval, {plugin});
    if (!row || !*row) return std::nullopt;
    auto hash = col_text(**row, 0);
    if (!hash) return std::nullopt;
    return std::move(*hash);
}

void SqliteStore::set_plugin_approval(const std::string& plugin, const std::string& hash) {
    (void)lock_store_for_owner()->execute(kSetApproval, {plugin, hash, now_secs()});
}

StoreResult<std::vector<SecretRow>> SqliteStore::secret_rows() {
    // The temporary lock lives until the end of this full expression, so it covers the whole read.
    return read_secrets(*lock_store_for_owner());
}

// The new values were made before this lock was taken, so each row brings the old value it was
// made from. If one stored value no longer matches, the call fails and the rows already rewritten
// are rolled back.
StoreResult<void> SqliteStore::apply_reseal(const std::vector<ResealRow>& rows,
                                            const std::vector<SettingEntry>& settings) {
    auto conn = lock_store_for_owner();
    auto tx = TRY(RollbackUnlessDone::begin(*conn));
    for (const ResealRow& r : rows) {
        auto n = TRY(conn->execute(kApplyReseal, {r.connector, r.key, r.old_value, r.new_value}));
        if (n == 0) return std::unexpected(StoreError::msg(std::string(kSecretChangedText)));
    }
    if (auto ok = write_settings(*conn, settings); !ok) return ok;
    return tx.commit();
}

// Unlike apply_reseal, this calls `fn` under the lock and so needs no old-value check. Other
// writers are held up for as long as `fn` takes over all the secrets.
std::expected<void, std::string> SqliteStore::reseal(const ResealFn& fn,
                                                     const std::vector<SettingEntry>& settings) {
    const auto fail = [](const StoreError& e) { return std::unexpected(e.text()); };
    // The lock and the immediate transaction last from the first read to the commit, so no writer of this or
    // another process changes a secret in between.
    auto conn = lock_store_for_owner();
    auto tx = RollbackUnlessDone::begin(*conn);
    if (!tx) return fail(tx.error());
    auto secrets = read_secrets(*conn);
    if (!secrets) return fail(secrets.error());
    for (const SecretRow& s : *secrets) {
        // The first argument names the secret: connector `mail` with key `token` gives
        // `mail/token`. If `fn` fails, the values already rewritten are rolled back.
        auto resealed = TRY(fn(s.connector + "/" + s.key, s.value));
        if (auto ok = conn->execute(kResealValue, {s.connector, s.key, std::move(resealed)}); !ok)
            return fail(ok.error());
    }
    if (auto ok = write_settings(*conn, settings); !ok) return fail(ok.error());
    if (auto ok = tx->commit(); !ok) return fail(ok.error());
    return {};
}

}  // namespace brelin
