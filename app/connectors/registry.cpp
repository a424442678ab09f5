/*
 * Joins the connector registry, the library's stored records and the vault to decide what settings
 * a connector has and whether it may be used. Reads go from the cache, filled by
 * load_connector_records, to a record, then through open_connector_values, which unseals secrets
 * under a hold of the vault. usable_connector_settings adds the approval, switch and
 * required-field checks, while resolve_connector_values leaves them out for callers that only need
 * the stored values. Saving runs the other way: check, seal, write the values, write the switch,
 * then drop the cache, which must follow each write or readers would keep the old record.
 */
#include "app/connectors/registry.hpp"

#include "app/connectors/apps.hpp"
#include "app/state/state.hpp"
#include "app/vault/vault.hpp"
#include "core/connectors/builtins.hpp"
#include "core/connectors/email.hpp"
#include "core/connectors/postgres.hpp"
#include "core/connectors/sql_guard.hpp"
#include "core/connectors/sqlite.hpp"
#include "core/connectors/sqlserver_connector.hpp"
#include "store/store.hpp"

namespace brelin {

namespace {

// One connector at a time, for a library server that does not offer the list.
ConnectorRecords records_one_by_one(const ConnectorRegistry& connectors, Store& store) {
    // Gives the same map as the list would, at the price of several store calls for each
    // connector. Approval is read for plugins only; a built-in keeps it empty, which
    // check_plugin_approval never looks at because it returns before that.
    ConnectorRecords records;
    for (const ConnectorRef& connector : connectors.all()) {
        ConnectorState record;
        record.id = std::string(connector->id());
        record.enabled = store.connector_enabled(record.id);
        record.values = store.connector_values(record.id);
        if (connector->plugin_info()) record.approval = store.plugin_approval(record.id);
        records.insert_or_assign(record.id, std::move(record));
    }
    return records;
}

// The returned function refers to the state and does not copy it, so it must not be kept longer
// than the state lives.
LoadConnectorRecords loader(AppState& state) {
    return [&state] { return load_connector_records(state); };
}

}  // namespace

std::vector<ConnectorRef> builtin_connectors(Runtime* runtime) {
    std::vector<ConnectorRef> list = mail_and_sql_stand_ins();
    for (ConnectorRef& connector : list)
        if (connector->id() == kEmailConnector) {
            connector = std::make_shared<EmailConnector>();
        } else if (connector->id() == kSqliteConnector) {
            connector = std::make_shared<SqliteConnector>(runtime);
        } else if (connector->id() == kPostgresConnector) {
            connector = std::make_shared<PostgresConnector>();
        } else if (connector->id() == kSqlServerConnector) {
            connector = std::make_shared<SqlServerConnector>();
        }
    list.push_back(std::make_shared<AppLibraryConnector>());
    return list;
}

std::expected<ConnectorRecords, std::string> load_connector_records(AppState& state) {
    auto states = state.store->connector_states();
    if (!states) {
        const std::string text = states.error().text();
        // The fallback is chosen by the error's text. Any other failure is returned, so a library
        // that cannot be read is not mistaken for one without records.
        if (text.find("unknown method") != std::string::npos)
            return records_one_by_one(*state.services.connectors, *state.store);
        return std::unexpected(settings_read_error(text));
    }
    ConnectorRecords records;
    for (ConnectorState& record : *states) {
        // The id is copied out because the record that holds it is moved from in the same call.
        // Should an id come twice, the later record wins.
        std::string id = record.id;
        records.insert_or_assign(std::move(id), std::move(record));
    }
    return records;
}

std::expected<ConnectorState, std::string> connector_record(AppState& state, std::string_view id) {
    return state.connector_cache.record(id, loader(state));
}

std::expected<ConnectorRecords, std::string> reload_connector_records(AppState& state) {
    return state.connector_cache.reload(loader(state));
}

void invalidate_connector_settings_cache(AppState& state) {
    state.connector_cache.invalidate();
}

// An empty result is the permission, so a record that fails to load must give a text: otherwise a
// read error would let a plugin run. Approval is tied to the plugin's content: if the stored
// approval is "a1" and the plugin's hash is now "b2", it is refused as changed until approved
// anew.
std::optional<std::string> check_plugin_approval(AppState& state, const Connector& connector) {
    const std::optional<PluginInfo> info = connector.plugin_info();
    if (!info) return std::nullopt;
    auto record = connector_record(state, connector.id());
    if (!record) return record.error();
    if (!record->approval) return not_approved_text(connector.name());
    if (*record->approval != info->hash) return changed_since_approval_text(connector.name());
    return std::nullopt;
}

std::expected<OpenedValues, std::string> open_connector_values(AppState& state, const Connector& connector,
                                                               const std::vector<ConnectorValue>& stored) {
    // Without a secret among the stored values the vault's state is not asked for at all.
    const bool any_secret = std::ranges::any_of(stored, &ConnectorValue::secret);
    // Asked before the re-key lock is held: the answer may read the library.
    const bool locked = any_secret && vault_state(state).locked;
    // The hold lasts until open_values has returned, so all secrets of the connector are opened
    // under the same vault key. The locked flag read above goes along with each failure, which
    // lets the receiver tell a locked vault from a value that does not open.
    VaultUse held(state.vault);
    return open_values(
        connector, stored,
        [&](std::string_view purpose, std::string_view sealed) -> std::expected<std::string, OpenFailure> {
            auto plain = open_sealed_value(state.vault, held, purpose, sealed);
            if (plain) return std::move(*plain);
            return std::unexpected(OpenFailure{std::move(plain.error()), locked});
        });
}

std::expected<OpenedValues, std::string> load_connector_values(AppState& state, const Connector& connector) {
    auto record = connector_record(state, connector.id());
    if (!record) return std::unexpected(std::move(record.error()));
    return open_connector_values(state, connector, record->values);
}

// Leaves out approval, switch and required fields, so it also serves a connector that is turned
// off or only half filled in. Use usable_connector_settings before calling a connector.
std::expected<ConnectorValues, std::string> resolve_connector_values(AppState& state,
                                                                     const Connector& connector) {
    auto opened = load_connector_values(state, connector);
    if (!opened) return std::unexpected(std::move(opened.error()));
    return std::move(opened->values);
}

// The order of the checks decides which one text is given when several apply: approval, set up,
// turned on, values opened, required fields. Secrets are therefore not unsealed for a connector
// that is unapproved or off.
std::expected<ConnectorValues, std::string> usable_connector_settings(AppState& state,
                                                                      const Connector& connector) {
    if (auto refused = check_plugin_approval(state, connector)) return std::unexpected(std::move(*refused));
    auto record = connector_record(state, connector.id());
    if (!record) return std::unexpected(std::move(record.error()));
    // The switch has three states: empty means never set up, false means turned off, true means
    // on. The first test must precede the dereference below.
    if (!record->enabled) return std::unexpected(not_set_up_text(connector.name()));
    if (!*record->enabled) return std::unexpected(turned_off_text(connector.name()));
    auto opened = open_connector_values(state, connector, record->values);
    if (!opened) return std::unexpected(std::move(opened.error()));
    if (auto missing = missing_required_fields(connector, opened->values); !missing.empty())
        return std::unexpected(missing_fields_text(connector.name(), missing));
    return std::move(opened->values);
}

std::expected<ValidatedValues, std::string> validate_connector_values(AppState& state,
                                                                      const Connector& connector,
                                                                      const ConnectorValues& submitted) {
    // The stored values are opened and handed on together with the submitted ones, so if they
    // cannot be loaded the submission is refused rather than checked alone.
    auto current = load_connector_values(state, connector);
    if (!current) return std::unexpected(std::move(current.error()));
    return validate_submitted_values(connector, std::move(*current), submitted);
}

std::expected<void, std::string> save_connector_settings(AppState& state, std::string_view id,
                                                         const ConnectorValues& submitted, bool enabled) {
    ConnectorRef connector = state.services.connectors->find(id);
    if (!connector) return std::unexpected(std::string("Unknown connector."));
    if (auto refused = check_plugin_approval(state, *connector)) return std::unexpected(std::move(*refused));
    // Validation opens the stored values under a vault hold of its own, so it has to finish before
    // the hold below is taken.
    auto validated = validate_connector_values(state, *connector, submitted);
    if (!validated) return std::unexpected(std::move(validated.error()));
    {
        // Sealing and the write share one hold, so a change of the vault key never re-seals around a
        // half-saved secret.
        VaultUse held(state.vault);
        std::vector<ConnectorValue> rows;
        // The marks decide which rows are written and whether each is sealed. A marked key with no
        // merged value is still written, as an empty text, and is sealed too if it is secret.
        for (const auto& [key, secret] : validated->marks) {
            auto found = validated->merged.find(key);
            std::string value = found == validated->merged.end() ? std::string() : found->second;
            if (secret) {
                // The purpose is built from the connector's id and the key, so the sealed text is
                // bound to this one setting. Opening it later needs the same purpose.
                auto sealed = seal_value(state.vault, held, secret_purpose(connector->id(), key), value);
                // Wiped before the result is looked at, so this copy of the plain text is cleared
                // when sealing fails as well.
                wipe(value);
                if (!sealed) return std::unexpected(std::move(sealed.error()));
                value = std::move(*sealed);
            }
            rows.push_back(ConnectorValue{key, std::move(value), secret});
        }
        auto written = state.store->set_connector_values(std::string(connector->id()), rows);
        if (!written) {
            // Even after a failed write the cache is dropped, so the next read asks the library
            // what it really holds.
            invalidate_connector_settings_cache(state);
            return std::unexpected(written.error().text());
        }
    }
    // Written after the values, so a connector is not switched on when its new settings could not
    // be stored.
    state.store->set_connector_enabled(std::string(connector->id()), enabled);
    invalidate_connector_settings_cache(state);
    return {};
}

// Approval is not asked for here: the settings of a plugin that is no longer approved can still be
// removed.
std::expected<void, std::string> clear_connector_settings(AppState& state, std::string_view id) {
    ConnectorRef connector = state.services.connectors->find(id);
    if (!connector) return std::unexpected(std::string("Unknown connector."));
    state.store->delete_connector(std::string(connector->id()));
    invalidate_connector_settings_cache(state);
    return {};
}

// Every refusal becomes an empty result and its reason is lost; a caller that must show the reason
// needs usable_connector_settings instead.
std::optional<std::pair<ConnectorRef, ConnectorValues>> database_connector_with_settings(
    AppState& state, std::string_view id) {
    if (!is_sql_connector_id(id)) return std::nullopt;
    ConnectorRef connector = state.services.connectors->find(id);
    if (!connector) return std::nullopt;
    if (!usable_connector_settings(state, *connector)) return std::nullopt;
    auto values = resolve_connector_values(state, *connector);
    if (!values) return std::nullopt;
    return std::pair{std::move(connector), std::move(*values)};
}

// An unknown connector, unreadable settings and bad paths all give an empty list, so empty does
// not prove that no file is configured.
std::vector<std::filesystem::path> sqlite_connector_paths(AppState& state) {
    ConnectorRef connector = state.services.connectors->find(kSqliteConnector);
    if (!connector) return {};
    auto values = resolve_connector_values(state, *connector);
    if (!values) return {};
    auto databases = configured_db_paths(*values, sqlite_roots().home);
    if (!databases) return {};
    return std::move(databases->files);
}

std::expected<void, std::string> add_sqlite_connector_path(AppState& state,
                                                           const std::filesystem::path& file) {
    ConnectorRef connector = state.services.connectors->find(kSqliteConnector);
    if (!connector) return std::unexpected(std::string("Unknown connector."));
    auto values = resolve_connector_values(state, *connector);
    if (!values) return std::unexpected(std::move(values.error()));
    // Compared with the expanded paths, not the text of the setting. Path equality is by spelling,
    // and nothing here resolves links or ".." in the new file, so another spelling of a listed
    // file is added.
    for (const std::filesystem::path& listed : sqlite_connector_paths(state))
        if (listed == file) return {};
    auto record = connector_record(state, kSqliteConnector);
    if (!record) return std::unexpected(std::move(record.error()));
    std::string paths = setting_text(*values, "paths");
    // The new file is joined to the unexpanded text, which keeps entries as the user wrote them:
    // "a.db" becomes "a.db; /data/b.db", and an empty setting becomes just "/data/b.db".
    if (!paths.empty()) paths += "; ";
    paths += file.string();
    (*values)["paths"] = std::move(paths);
    // Only an explicit false stays off. A switch that was never set counts as on, so adding a file
    // to a connector not yet set up also turns it on.
    return save_connector_settings(state, kSqliteConnector, *values,
                                   record->enabled != std::optional<bool>(false));
}

// A connector that is not usable now gives false, whatever its connections say. The first
// connection with privacy on settles the answer.
bool connector_privacy_on(AppState& state, std::string_view id) {
    auto found = database_connector_with_settings(state, id);
    if (!found) return false;
    const std::shared_ptr<ConnectorPrivacyHooks>& privacy = state.services.connector_privacy;
    // Without privacy in the build no connection can have it on.
    if (!privacy) return false;
    for (const Connection& connection : found->first->connections(found->second))
        if (privacy->connection_privacy_on(connection.values)) return true;
    return false;
}

}  // namespace brelin
