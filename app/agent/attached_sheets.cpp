/*
 * Turns the spreadsheets attached to a request into one SQLite database and returns a note telling
 * the model what became of them. attach_sheets waits for blocking jobs one after another: read the
 * stored files, import them, drop connector entries whose files are gone, then add the new
 * database. Problems with single files travel as failure lines into the import, while a failed
 * import or a failed addition to the connector becomes the note itself.
 */
#include "app/agent/attached_sheets.hpp"

#include <fmt/format.h>

#include <asio/error.hpp>
#include <asio/system_error.hpp>
#include <system_error>

#include "app/agent/turn_ops.hpp"
#include "app/library/databases.hpp"
#include "app/state/blocking.hpp"
#include "app/state/connector_settings.hpp"
#include "app/state/state.hpp"
#include "core/paths.hpp"
#include "core/tabular.hpp"
#include "store/store.hpp"

namespace brelin {
namespace {

constexpr std::string_view kNoImporter =
    "Spreadsheets cannot be put into a database in this version of Brelin.";
constexpr std::string_view kNoConnector = "The SQLite connector is not available in this version of Brelin.";

struct ReadSheets {
    std::vector<SheetFile> files;
    std::vector<std::string> failures;
};

// Each id lands in exactly one of the two lists, in the order given, so one bad file does not stop
// the others. A deleted record has no name left, so its line carries the id: 7 gives "file 7: It
// no longer exists."
ReadSheets read_sheets(Store& store, SheetImporter* importer, const std::vector<std::int64_t>& ids) {
    ReadSheets read;
    for (std::int64_t id : ids) {
        std::optional<VFile> file = store.vfile_get(id);
        if (!file) {
            read.failures.push_back(fmt::format("file {}: It no longer exists.", id));
            continue;
        }
        std::optional<std::string> bytes = store.vfile_data(id);
        // Without an importer every readable file goes on, and the import's failure names it.
        if (bytes && (!importer || importer->is_data_file(file->name)))
            read.files.push_back({file->name, std::move(*bytes)});
        else
            read.failures.push_back(file->name + ": The file's data is missing.");
    }
    return read;
}

// Compares whole path components, not characters: data/attached/a.db is inside data/attached,
// while data/attached2/a.db is not. The disk is not consulted, so the path of a deleted database
// still matches.
bool inside(const std::filesystem::path& folder, const std::filesystem::path& path) {
    auto [end, _] = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
    return end == folder.end();
}

// Drops databases made from earlier attachments whose files were deleted since.
void forget_vanished_databases(ConnectorSettings& connectors, const std::filesystem::path& folder) {
    for (const std::filesystem::path& path : connectors.sqlite_paths()) {
        std::error_code error;
        if (inside(folder, path) && !std::filesystem::exists(path, error))
            (void)update_sqlite_connector_paths(connectors, path);
    }
}

}  // namespace

std::string sheets_failure_note(std::span<const std::string> names, std::string_view reason) {
    std::string joined;
    for (const std::string& name : names) {
        if (!joined.empty()) joined += ", ";
        joined += name;
    }
    return fmt::format(
        "\n\n(The user attached these spreadsheets, stored with their files, but they could not be put in a "
        "database: {}. {})",
        joined, reason);
}

std::filesystem::path attached_sheets_dir() {
    return app_home_dir() / "databases" / kAttachedFolder;
}

asio::awaitable<std::string> attach_sheets(AppState& state, std::vector<std::int64_t> sheets) {
    const AppServices& services = state.services;
    std::shared_ptr<Store> store = state.store;
    std::shared_ptr<SheetImporter> importer = services.sheets;
    std::shared_ptr<ConnectorSettings> connectors = services.connector_settings;

    // The jobs are named: g++ 12 destroys a temporary with a destructor inside a co_await expression twice.
    auto read_job = [store, importer, ids = std::move(sheets)] {
        return read_sheets(*store, importer.get(), ids);
    };
    ReadSheets read = co_await run_blocking_work(services, std::move(read_job));
    // Taken before the import job moves read.files away; the failure notes below still need the
    // names.
    std::vector<std::string> names;
    for (const SheetFile& file : read.files) names.push_back(file.name);
    const std::filesystem::path folder = attached_sheets_dir();

    std::expected<SheetImport, std::string> imported = std::unexpected(std::string(kNoImporter));
    if (importer) {
        std::string failure;
        try {
            auto import_job = [importer, files = std::move(read.files), failures = std::move(read.failures),
                               folder]() mutable {
                return importer->import(std::move(files), std::move(failures), folder);
            };
            imported = co_await run_blocking_work(services, std::move(import_job));
        } catch (const asio::system_error& e) {
            // An aborted operation means the wait was cancelled, so it must leave the coroutine
            // rather than turn into a note. Other exceptions are kept as text and reported like an
            // import that returned an error.
            if (e.code() == asio::error::operation_aborted) throw;
            failure = e.what();
        } catch (const std::exception& e) {
            failure = e.what();
        }
        if (!failure.empty()) imported = std::unexpected(std::move(failure));
    }

    // Runs whether or not the import worked, and before the new database is added.
    if (connectors) {
        auto clean_job = [connectors, folder] {
            forget_vanished_databases(*connectors, folder);
            return true;
        };
        co_await run_blocking_work(services, std::move(clean_job));
    }

    if (!imported) co_return sheets_failure_note(names, imported.error());
    // An import can succeed without making a database; its note is then the whole answer and
    // nothing is added to the connector.
    if (!imported->database) co_return imported->note;
    const std::filesystem::path database = folder / *imported->database;
    std::expected<void, std::string> added = std::unexpected(std::string(kNoConnector));
    if (connectors) {
        auto add_job = [connectors, database] { return connectors->add_sqlite_database(database); };
        added = co_await run_blocking_work(services, std::move(add_job));
    }
    if (!added)
        co_return sheets_failure_note(
            names, "The database could not be added to the SQLite connector: " + added.error());
    co_return imported->note;
}

}  // namespace brelin
