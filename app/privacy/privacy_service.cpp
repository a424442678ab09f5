/*
 * Connects the program's state to the privacy functions of the core: text is scrubbed or revealed,
 * query results are masked, and operations that would touch a guarded database file are refused.
 * The store of placeholders lives in the state behind one privacy lock; methods either take that
 * lock here or hand the lockable state to a core function. A connector works through a session
 * instead, which keeps the lock from its creation to its end. For system operations,
 * `operation_file_uses` turns an operation into file uses, which the guard checks for a refusal
 * and the note function then describes. `install_privacy` puts both services into the state they
 * refer to.
 */
#include "app/privacy/privacy_service.hpp"

#include <nlohmann/json.hpp>

#include "app/connectors/registry.hpp"
#include "app/state/privacy_vault.hpp"
#include "app/state/state.hpp"
#include "app/tools/sysop/named_paths.hpp"
#include "core/clarifier/client.hpp"
#include "core/connectors/sql_guard.hpp"
#include "core/privacy/connection_privacy.hpp"
#include "core/privacy/detectors.hpp"
#include "core/privacy/file_guard.hpp"
#include "core/privacy/page_reveal.hpp"
#include "core/privacy/privacy_log.hpp"
#include "core/privacy/privacy_store.hpp"
#include "core/privacy/result_masking.hpp"
#include "core/privacy/scrubbing.hpp"
#include "core/prompts/environment.hpp"

namespace brelin {
namespace {

// Holds a reference to the state, so the state must outlive it. `connectors_` may be null; the
// file guard and the database note then answer nothing.
class AppPrivacy final : public PrivacyService {
  public:
    AppPrivacy(AppState& state, std::shared_ptr<ConnectorPrivacy> connectors)
        : state_(state), connectors_(std::move(connectors)), sealing_(state.vault) {}

    bool model_privacy_applies(std::string_view endpoint_url) override {
        // The qualified name is needed here and in the methods below: inside the class the bare
        // name would find the member, not the free function.
        return brelin::model_privacy_applies(connectors_.get(), endpoint_url);
    }

    std::expected<std::string, std::string> scrub_text(std::string_view text) override {
        return brelin::scrub_text(state_.privacy, privacy_db_path(), sealing_, text);
    }

    // The path is set before the store is opened and under the same lock, so no other thread can
    // point the state at another database in between.
    std::expected<void, std::string> open_placeholders() override {
        auto held = state_.privacy.lock();
        set_privacy_db_path(held, privacy_db_path());
        auto store = open_privacy_store(held, sealing_);
        if (!store) return std::unexpected(std::move(store.error()));
        return {};
    }

    std::string reveal_in_text(std::string_view text) override {
        return brelin::reveal_in_text(state_.privacy, privacy_db_path(), sealing_, text);
    }

    std::expected<void, std::string> save_placeholders() override {
        auto held = state_.privacy.lock();
        // No open store means no placeholders to write, which counts as success.
        if (!held->store) return {};
        return brelin::save_placeholders(*held->store);
    }

    // The caller owns `held` and passes the same string with each piece of one stream, then to
    // `reveal_stream_end`; the service keeps nothing per stream, so two streams need two strings.
    std::string reveal_stream_piece(std::string& held, std::string_view piece) override {
        return brelin::reveal_stream_piece(state_.privacy, privacy_db_path(), sealing_, held, piece);
    }

    std::string reveal_stream_end(std::string& held) override {
        return brelin::reveal_stream_end(state_.privacy, privacy_db_path(), sealing_, held);
    }

    // The lock is held through the whole masking because the store and `columns_` are both used.
    // `result` is moved in, so on an error the caller has only the message left, not the unmasked
    // rows.
    std::expected<Json, std::string> mask_query_result(std::string_view connector, std::string_view tool,
                                                       const Json& arguments, const PrivacySettings& settings,
                                                       const std::optional<Json>& schema,
                                                       Json result) override {
        auto held = state_.privacy.lock();
        set_privacy_db_path(held, privacy_db_path());
        return brelin::mask_query_result(held, sealing_, columns_, connector, tool, arguments, settings,
                                         schema, std::move(result));
    }

    bool needs_schema(std::string_view connector, std::string_view tool, const Json& arguments,
                      const PrivacySettings& settings) override {
        // Settled before the lock is taken: with privacy off nothing is masked, and a tool whose
        // name ends in "_schema" must not ask for a schema first. A tool named "read_schema" gives
        // false here, while "query" goes on to the cache.
        if (settings.mode == PrivacyMode::off || tool.ends_with("_schema")) return false;
        auto held = state_.privacy.lock();
        // True only while the connection of this call has no cached columns, so the caller can
        // skip fetching a schema that is already known.
        return !column_cache_has(held, columns_, connection_of_call(connector, arguments, settings));
    }

    std::optional<std::string> guard_private_database_files(const FileUse& use) override {
        if (!connectors_ || (!use.read_path && !use.command && !use.write_path)) return std::nullopt;
        // A written path is decided alone: a use that also had a read path or a command would not
        // have those checked. `operation_file_uses` fills just one of the three per use, so
        // nothing is lost.
        if (use.write_path) return guard_database_write(*use.write_path, guarded_databases());
        return guard_database_files(use.read_path, use.command, guarded_databases(), use.command_folder);
    }

    // For the card of a command the guard let through: what it may still reach.
    std::optional<std::string> database_note(const FileUse& use) {
        if (!connectors_ || !use.command) return std::nullopt;
        return database_command_note(*use.command, guarded_databases(), use.command_folder);
    }

    void restore_in_event(OrderedJson& payload) override {
        restore_event_placeholders(state_.privacy, privacy_db_path(), sealing_, payload);
    }

    std::optional<std::string> reveal_values_script(std::string_view html) override {
        return brelin::reveal_values_script(state_.privacy, privacy_db_path(), sealing_, html);
    }

    void log_model_call(std::uint64_t task, std::string_view kind, std::string_view source,
                        std::string_view model, std::string_view sent) override {
        write_privacy_log(state_.privacy, privacy_db_path(), sealing_, task, kind, source, model, sent);
    }

  private:
    // Dereferences `connectors_`, so callers check it for null first. The callbacks capture
    // `this`; the result must not outlive the service, and is built anew for each check so that
    // changed settings count at once.
    GuardedDatabases guarded_databases() {
        GuardedDatabases databases;
        databases.privacy_on = [this](std::string_view connector) {
            return connectors_->connector_privacy_on(connector);
        };
        databases.display = [this](std::string_view connector) {
            ConnectorRef found = state_.services.connectors->find(connector);
            // A connector the registry does not know is shown by the identifier it was asked for.
            return found ? std::string(found->name()) : std::string(connector);
        };
        // The files matter only to the SQLite connector's guard.
        if (connectors_->connector_privacy_on("sqlite"))
            databases.sqlite_files = sqlite_connector_paths(state_);
        return databases;
    }

    AppState& state_;
    std::shared_ptr<ConnectorPrivacy> connectors_;
    VaultSealingService sealing_;
    // The process's classified schemas, used under the privacy lock.
    ColumnCache columns_;
};

// The placeholder guard's session: the privacy lock for its whole life.
class AppPlaceholderSession final : public PlaceholderSession {
  public:
    // The lock is taken before the path is set and released only when the session ends. Until
    // then, other threads wait in methods that need it, so a session should be short and its
    // thread should not call those methods meanwhile.
    AppPlaceholderSession(AppState& state, const std::filesystem::path& path)
        : held_(state.privacy.lock()), sealing_(state.vault) {
        set_privacy_db_path(held_, path);
    }

    // Reports just the first placeholder, as its start and end in `text`. It reads only the text,
    // so it works before `open_store`.
    std::optional<std::pair<std::size_t, std::size_t>> find_placeholder(
        std::string_view text) const override {
        const std::vector<TextSpan> spans = find_placeholders(text);
        if (spans.empty()) return std::nullopt;
        return std::pair{spans.front().start, spans.front().end};
    }

    std::expected<void, std::string> open_store() override {
        auto store = open_privacy_store(held_, sealing_);
        if (!store) return std::unexpected(std::move(store.error()));
        return {};
    }

    std::optional<Json> lookup(std::string_view placeholder) override {
        // None means either that no store is open or that the placeholder is unknown; call
        // `open_store` first to tell them apart.
        if (!held_->store) return std::nullopt;
        auto found = held_->store->by_token.find(std::string(placeholder));
        if (found == held_->store->by_token.end()) return std::nullopt;
        return found->second;
    }

    std::string replace_placeholders(std::string_view text) override {
        // Without an open store the text comes back unchanged, placeholders included.
        if (!held_->store) return std::string(text);
        // The database is asked for the value it holds, not for the person's spelling of it.
        return reveal_with_store(*held_->store, text, Spelling::as_stored);
    }

    std::expected<void, std::string> save_placeholders() override {
        if (!held_->store) return {};
        return brelin::save_placeholders(*held_->store);
    }

  private:
    // Declared first, so it is destroyed last: the lock outlasts the sealing service.
    PrivacyGuard held_;
    VaultSealingService sealing_;
};

class AppConnectorPrivacy final : public ConnectorPrivacyHooks {
  public:
    explicit AppConnectorPrivacy(AppState& state) : state_(state) {}

    // The session uses the store path given by the caller, where `AppPrivacy` uses
    // `privacy_db_path()`.
    std::unique_ptr<PlaceholderSession> begin_placeholders(const std::filesystem::path& store_path) override {
        return std::make_unique<AppPlaceholderSession>(state_, store_path);
    }

    bool connection_privacy_on(const ConnectorValues& connection) override { return privacy_on(connection); }

    std::optional<std::string> connection_prompt_note(const ConnectorValues& connection) override {
        return privacy_prompt_note(connection);
    }

  private:
    AppState& state_;
};

}  // namespace

std::shared_ptr<PrivacyService> make_privacy_service(AppState& state,
                                                     std::shared_ptr<ConnectorPrivacy> connectors) {
    return std::make_shared<AppPrivacy>(state, std::move(connectors));
}

void install_privacy(AppState& state, std::shared_ptr<ConnectorPrivacy> connectors) {
    state.services.privacy = make_privacy_service(state, std::move(connectors));
    state.services.connector_privacy = std::make_shared<AppConnectorPrivacy>(state);
}

// A command gives one use with its text and folder. Other operations give one use per named path:
// reading a and writing b yields two, the first with only `read_path` a, the second with only
// `write_path` b.
std::vector<FileUse> operation_file_uses(const SysOp& op) {
    std::vector<FileUse> uses;
    if (const auto* command = std::get_if<sysop::RunCommand>(&op)) {
        uses.push_back(
            FileUse{std::nullopt, command->command,
                    command->cwd ? *command->cwd : std::filesystem::path(prompts::profile_dir_or_dot())});
        return uses;
    }
    for (NamedPath& named : named_paths(op)) {
        if (named.written) {
            uses.push_back(FileUse{std::nullopt, std::nullopt, std::nullopt, std::move(named.path)});
        } else {
            uses.push_back(FileUse{std::move(named.path), std::nullopt, std::nullopt});
        }
    }
    return uses;
}

// Returns the first refusal and leaves later uses unchecked; none means no use was refused, or
// that there is no privacy service.
std::optional<std::string> guard_operation_files(PrivacyService* privacy, const SysOp& op) {
    if (!privacy) return std::nullopt;
    for (const FileUse& use : operation_file_uses(op))
        if (std::optional<std::string> refused = privacy->guard_private_database_files(use)) return refused;
    return std::nullopt;
}

std::optional<std::string> operation_privacy_note(PrivacyService* privacy, const SysOp& op) {
    // Only the program's own service knows the connectors' files; another one has nothing to say.
    auto* own = dynamic_cast<AppPrivacy*>(privacy);
    // Also covers a null `privacy`, since the cast of a null pointer is null.
    if (!own) return std::nullopt;
    for (const FileUse& use : operation_file_uses(op))
        if (std::optional<std::string> note = own->database_note(use)) return note;
    // Reached by operations other than commands too, as `database_note` speaks only of a use that
    // has a command.
    return std::nullopt;
}

}  // namespace brelin
