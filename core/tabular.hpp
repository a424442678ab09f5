#pragma once
// Data files (CSV and spreadsheet workbooks) read into tables, and tables written into a new SQLite database.
//
// Tables are held sparse: only non-empty cells are kept, each table's text in one buffer, so a cell far to
// the right costs one cell. One call reads at most 100,000,000 non-empty cells and a workbook's sheets unpack
// to at most 4 GiB of XML; past either the read fails and nothing is written. Everything here blocks (file
// and database work): callers run it on the pool for blocking work. Thread-safe; saves to one destination run
// one at a time.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

namespace brelin {

// One value of a table: null, integer, real or text (a view into its table's buffer).
using CellValue = std::variant<std::monostate, std::int64_t, double, std::string_view>;

// A cell that holds something, in its row's column order.
struct Cell {
    enum class Kind : std::uint8_t { integer, real, text };
    std::uint32_t column = 0;
    Kind kind = Kind::text;
    std::uint32_t text_size = 0;
    std::uint64_t bits = 0;  // the integer, the real's bits, or the text's offset in the table's buffer
};

// One table read from a file. The first row is the header row; rows whose values are all null are never kept.
class Table {
  public:
    Table() = default;
    Table(std::string name, bool typed) : name(std::move(name)), typed(typed) {}

    std::string name;    // the file's stem for CSV, the sheet's name for a workbook
    bool typed = false;  // cells carry their own kinds (workbooks); CSV values are text

    // Building, row by row: the row's cells in rising column order (nulls are passed over), then its width
    // (the number of fields it has, empty ones counted). A row without a cell is dropped.
    void add(std::uint32_t column, CellValue value);
    void end_row(std::uint32_t width);
    // Makes column `first` the first one and every row `width` wide (a sheet's used range).
    void narrow_columns(std::uint32_t first, std::uint32_t width);

    std::size_t row_count() const { return rows_.size(); }
    std::size_t cell_count() const { return cells_.size(); }
    std::uint32_t row_width(std::size_t row) const { return rows_[row].width; }
    std::span<const Cell> row_cells(std::size_t row) const;
    CellValue value(const Cell& cell) const;
    // The value at (row, column), null for an empty cell. Walks the row: for tests and small tables.
    CellValue at(std::size_t row, std::uint32_t column) const;

  private:
    struct RowRef {
        std::uint64_t first = 0;  // index of its first cell
        std::uint32_t width = 0;
    };
    std::string text_;
    std::vector<Cell> cells_;
    std::vector<RowRef> rows_;
    std::uint64_t row_start_ = 0;
};

// What `save_tables` wrote of one table.
struct TableSummary {
    std::string name;  // final name in the database
    std::int64_t columns = 0;
    std::int64_t rows = 0;  // data rows, the header not counted

    friend bool operator==(const TableSummary&, const TableSummary&) = default;
};

// A spreadsheet attached to a request.
struct AttachedSheet {
    std::string name;
    std::string bytes;
};

// What an import of attached spreadsheets made: the database's file name (empty when none) and the note for
// the model.
struct AttachedDatabase {
    std::string database;
    std::string note;
};

// Most non-empty cells one read may hold, and most XML bytes a workbook may unpack to.
inline constexpr std::uint64_t kMaxTableCells = 100'000'000;
inline constexpr std::uint64_t kMaxWorkbookXml = std::uint64_t{4} << 30;
struct ReadLimits {
    std::uint64_t cells = kMaxTableCells;
    std::uint64_t xml_bytes = kMaxWorkbookXml;
};

// The name's extension (after the last "." of its last component, "/" or "\"), ASCII lower-cased, is csv,
// xls, xlsx or xlsm. ".csv" has no extension.
bool is_data_file(std::string_view name);

// The last path component without its last extension ("a.b.csv" gives "a.b"; ".csv" stays).
std::string data_file_stem(std::string_view name);

// Reads a CSV file or a workbook, by the name's extension. Errors: "Only CSV and Excel files can become a
// database.", "The CSV file could not be read: …", "The Excel file could not be read: …", "Sheet {} could
// not be read: {}".
std::expected<std::vector<Table>, std::string> read_tables(std::string_view file_name, std::string_view bytes,
                                                           const ReadLimits& limits = {});

// A CSV file's bytes as one table (BOM dropped, UTF-8 or else ISO 8859-1, delimiter from the first line).
std::expected<Table, std::string> read_csv_table(std::string_view name, std::string_view bytes,
                                                 const ReadLimits& limits = {});

// A workbook's sheets, in workbook order (xlsx, xlsm, xlsb, ods, by content).
std::expected<std::vector<Table>, std::string> read_workbook(std::string_view bytes,
                                                             const ReadLimits& limits = {});

// The number a value stands for: an integer, a real, or null for "not a number". Text counts only when
// `typed` is false.
std::variant<std::monostate, std::int64_t, double> cell_number(const CellValue& value, bool typed);

// Names made unique among themselves, ASCII case-insensitively, in time linear in their number.
class UniqueNames {
  public:
    // The trimmed text (or `fallback` when that is empty), with "_2", "_3", ... added while the name is
    // taken; the result is taken from then on.
    std::string add(std::string_view text, std::string_view fallback);

  private:
    std::unordered_set<std::string> taken_;  // in ASCII lower case
    std::unordered_map<std::string, std::uint64_t> next_counter_;
};

// Writes the tables (those with rows) into a new SQLite database at `destination`, replacing a file there
// only when everything succeeded. Errors: "The file has no data.", SQLite's and the system's texts, "Could
// not save {}: {}".
std::expected<std::vector<TableSummary>, std::string> save_tables(const std::vector<Table>& tables,
                                                                  const std::filesystem::path& destination);

// The folder of attached databases inside the databases folder.
inline constexpr std::string_view kAttachedFolder = "attached";

// Removes the hidden temporary files that saves cut short (a crash, a kill) left in the databases folder
// `folder` and in its folder of attached databases, whatever their age. For the start, when no save can be
// running yet.
void remove_unfinished_saves(const std::filesystem::path& folder);

// Puts every attached spreadsheet into one fresh database "attached-{id}.sqlite" in `folder` (files there
// older than seven days are removed first) and writes the note for the model. Never fails.
AttachedDatabase import_attached_sheets(std::vector<AttachedSheet> sheets, std::vector<std::string> problems,
                                        const std::filesystem::path& folder);

}  // namespace brelin
