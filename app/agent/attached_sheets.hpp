#pragma once
// The spreadsheets attached to a request (stored CSV and Excel files) put into one SQLite database that the
// model can query through the SQLite connector, before the turn proper starts.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brelin {

struct AppState;

// A spreadsheet's name and bytes.
struct SheetFile {
    std::string name;
    std::string bytes;
};

// What an import made: the database file's name inside the folder (none when nothing was made) and the note
// for the model.
struct SheetImport {
    std::optional<std::string> database;
    std::string note;
};

// Puts spreadsheets into a database. Implemented by stored files (AppServices::sheets). Thread-safe.
class SheetImporter {
  public:
    virtual ~SheetImporter() = default;
    // A CSV or Excel file, by its name.
    virtual bool is_data_file(std::string_view name) = 0;
    // Blocking: imports the files into a new database in `folder`; `failures` are lines for the note.
    virtual std::expected<SheetImport, std::string> import(std::vector<SheetFile> files,
                                                           std::vector<std::string> failures,
                                                           const std::filesystem::path& folder) = 0;
};

// "\n\n(The user attached these spreadsheets, stored with their files, but they could not be put in a
// database: " + names joined with ", " + ". " + reason + ")".
std::string sheets_failure_note(std::span<const std::string> names, std::string_view reason);

// The folder "attached" of the databases folder in the data folder.
std::filesystem::path attached_sheets_dir();

// The note for the model about the request's spreadsheets (stored file ids): reads them from the library,
// imports them on the blocking pool, removes vanished attached databases from the SQLite connector and adds
// the new one. Never fails: what cannot be used becomes part of the note.
asio::awaitable<std::string> attach_sheets(AppState& state, std::vector<std::int64_t> sheets);

}  // namespace brelin
